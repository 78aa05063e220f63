#pragma once

// The send half of a stream: a write hands over as much as flow control and the send window
// take now and parks only when they take nothing. Releasing the half unfinished finishes it
// (the peer gets every byte written and the FIN), or answers the peer's STOP_SENDING with a
// RESET_STREAM of the same code; nothing once the connection ended.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "hallet/connection/park.hpp"

#include "hallet/connection/shared.hpp"
#include "hallet_proto/connection/streams/errors.hpp"

namespace hallet::send_stream {

using connection::ConnectionError;
using connection::StreamId;
using connection::VarInt;
using StreamClosed = hallet_proto::connection::streams::errors::ClosedStream;

struct WriteError {
    enum class Kind : std::uint8_t { Stopped, ConnectionLost, ClosedStream, ZeroRttRejected };
    Kind kind = Kind::ClosedStream;
    VarInt code{};                              // Stopped: the peer's code
    std::optional<ConnectionError> connection;  // ConnectionLost: why
    friend bool operator==(const WriteError&, const WriteError&) = default;
};

class SendStream {
public:
    using WriteResult = std::expected<std::size_t, WriteError>;

    SendStream() = default;
    // Takes a reference counted under the lock, whose outcome record exists.
    SendStream(connection::ConnectionRef ref, StreamId id, bool zero_rtt)
        : ref_(std::move(ref)), id_(id), zero_rtt_(zero_rtt) {}
    SendStream(SendStream&& other) noexcept = default;
    SendStream& operator=(SendStream&& other) noexcept;
    ~SendStream() { release(); }

    // The count accepted, possibly fewer than given.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, WriteError>> write(
        std::span<const std::uint8_t> data);
    // As `write` without waiting: none when the stream takes nothing now (nothing was taken).
    [[nodiscard]] std::optional<WriteResult> try_write(std::span<const std::uint8_t> data);
    // As `write`, as a plain asynchronous operation: (error_code, optional<WriteResult>),
    // operation_aborted and none once cancelled (nothing taken then). The stream and `data`
    // must outlive the operation.
    template <class Token>
    auto async_write(std::span<const std::uint8_t> data, Token&& token) {
        using R = WriteResult;
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<R>)>(
            [](auto handler, SendStream* self, std::span<const std::uint8_t> bytes) {
                if (!self->ref_) {
                    auto executor = boost::asio::get_associated_executor(handler);
                    boost::asio::post(executor, [handler = std::move(handler)]() mutable {
                        std::move(handler)(boost::system::error_code{},
                                           std::optional<R>(std::unexpected(closed_stream())));
                    });
                    return;
                }
                auto owner = self->ref_.shared();
                auto fallback = owner->runtime->executor();
                auto attempt = [self, bytes](connection::ConnectionShared::Deferred& deferred) {
                    return self->try_write_locked(bytes, deferred);
                };
                connection::async_attempt<R>(std::move(owner), std::move(fallback), std::move(attempt),
                                             std::move(handler));
            },
            token, this, data);
    }
    // Every byte, in as many writes as it takes.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, WriteError>> write_all(std::span<const std::uint8_t> data);
    // Queues the FIN; success also when the peer stopped the stream.
    std::expected<void, StreamClosed> finish();
    // RESET_STREAM with `code`; unsent data is dropped.
    std::expected<void, StreamClosed> reset(VarInt code);
    // Completes once the peer acknowledged every byte and the FIN; `Stopped` with the peer's
    // code, `ConnectionLost`, or `ClosedStream` after a local reset.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, WriteError>> acknowledged();
    // What the peer has still to acknowledge: the bytes written and not acknowledged, the FIN
    // counting as one; 0 once everything was. None when nothing more will be acknowledged
    // (the stream was stopped or reset, the connection ended, the half was released). A
    // caller that waits for `acknowledged` reads it to tell a slow peer from a silent one.
    [[nodiscard]] std::optional<std::uint64_t> unacknowledged() const;

    [[nodiscard]] StreamId id() const noexcept { return id_; }

private:
    // One try of a write, under the lock.
    [[nodiscard]] connection::Attempt<WriteResult> try_write_locked(std::span<const std::uint8_t> data,
                                                                    connection::ConnectionShared::Deferred& deferred);
    [[nodiscard]] static WriteError closed_stream() { return WriteError{WriteError::Kind::ClosedStream, VarInt{}, {}}; }
    void release();

    connection::ConnectionRef ref_;
    StreamId id_{};
    bool zero_rtt_ = false;
};

}  // namespace hallet::send_stream

// "sending stopped by peer: error 3", "connection lost", "closed stream", "0-RTT rejected".
template <>
struct fmt::formatter<hallet::send_stream::WriteError> : fmt::formatter<std::string_view> {
    auto format(const hallet::send_stream::WriteError& e, fmt::format_context& ctx) const -> decltype(ctx.out());
};

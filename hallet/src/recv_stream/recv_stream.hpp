#pragma once

// The receive half of a stream: reads copy straight from the protocol's reassembly buffer
// into the caller's buffer under one lock per try; a read that finds nothing parks until the
// driver reports the stream readable or the connection ends. Releasing the half before the
// end of the stream tells the peer with STOP_SENDING 0 (nothing once the connection ended).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "hallet/connection/park.hpp"

#include "hallet/connection/shared.hpp"
#include "hallet_proto/connection/streams/errors.hpp"

namespace hallet::recv_stream {

using connection::ConnectionError;
using connection::StreamId;
using connection::VarInt;
using StreamClosed = hallet_proto::connection::streams::errors::ClosedStream;

struct ReadError {
    enum class Kind : std::uint8_t { Reset, ConnectionLost, ClosedStream, IllegalOrderedRead, ZeroRttRejected };
    Kind kind = Kind::ClosedStream;
    VarInt code{};                              // Reset: the peer's code
    std::optional<ConnectionError> connection;  // ConnectionLost: why
    friend bool operator==(const ReadError&, const ReadError&) = default;
};

struct ReadExactError {
    // Set: the stream ended after this many bytes. Else `read` tells.
    std::optional<std::size_t> finished_early;
    ReadError read{};
    friend bool operator==(const ReadExactError&, const ReadExactError&) = default;
};

// Where a lent read copies to: a buffer asked for only once there are bytes to copy, under
// the connection's lock (on whichever thread tries the read), so that a read that waits
// holds no buffer. `size` is what a lent buffer holds; `lend` is asked at most once per read.
class BufferLender {
public:
    [[nodiscard]] virtual std::size_t size() const = 0;
    [[nodiscard]] virtual std::span<std::uint8_t> lend() = 0;

protected:
    BufferLender() = default;
    BufferLender(const BufferLender&) = default;
    BufferLender& operator=(const BufferLender&) = default;
    ~BufferLender() = default;
};

// A lent read's answer, with the lender that lent its storage (see RecvStream::async_read_lent).
template <class Lender>
struct LentRead {
    std::expected<std::optional<std::size_t>, ReadError> read;
    Lender lender;
};

class RecvStream {
public:
    using ReadResult = std::expected<std::optional<std::size_t>, ReadError>;

    RecvStream() = default;
    // Takes a reference counted under the lock.
    RecvStream(connection::ConnectionRef ref, StreamId id, bool zero_rtt)
        : ref_(std::move(ref)), id_(id), zero_rtt_(zero_rtt) {}
    RecvStream(RecvStream&& other) noexcept = default;
    RecvStream& operator=(RecvStream&& other) noexcept;
    ~RecvStream() { release(); }

    // The count placed at the start of `buffer`; none at the end of the stream (only when
    // nothing was read and the buffer had room).
    [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> read(
        std::span<std::uint8_t> buffer);
    // As `read`, into the buffer `lender` lends once there are bytes: the count placed at its
    // start, or none at the end of the stream (nothing is lent then).
    [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> read_lent(
        BufferLender& lender);
    // As `read_lent` without waiting: none when the read would wait (it took nothing then).
    [[nodiscard]] std::optional<ReadResult> try_read_lent(BufferLender& lender);
    // As `read_lent`, as a plain asynchronous operation that owns `lender` (a BufferLender)
    // until it completes, so that a caller parked on a quiet stream holds no frame of its own:
    // (error_code, optional<LentRead<Lender>>), the read and the lender with what it lent;
    // operation_aborted and none once cancelled, nothing taken then. The stream must outlive
    // the operation.
    template <class Lender, class Token>
    auto async_read_lent(Lender lender, Token&& token) {
        using R = LentRead<Lender>;
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<R>)>(
            [](auto handler, RecvStream* self, Lender owned) {
                if (!self->ref_) {
                    auto executor = boost::asio::get_associated_executor(handler);
                    boost::asio::post(executor, [handler = std::move(handler), owned = std::move(owned)]() mutable {
                        std::move(handler)(boost::system::error_code{},
                                           std::optional<R>(R{std::unexpected(closed_stream()), std::move(owned)}));
                    });
                    return;
                }
                auto owner = self->ref_.shared();
                auto fallback = owner->runtime->executor();
                auto attempt = [self, kept = std::move(owned)](
                                   connection::ConnectionShared::Deferred& deferred) mutable -> connection::Attempt<R> {
                    Target target{{}, &kept};
                    auto tried = self->try_read_into(target, deferred);
                    if (!tried.result) return connection::Attempt<R>::wait(*tried.park_on);
                    return connection::Attempt<R>::done(R{std::move(*tried.result), std::move(kept)});
                };
                connection::async_attempt<R>(std::move(owner), std::move(fallback), std::move(attempt),
                                             std::move(handler));
            },
            token, this, std::move(lender));
    }
    // Fills `buffer` whole.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, ReadExactError>> read_exact(
        std::span<std::uint8_t> buffer);
    // STOP_SENDING with `code`; held data is dropped.
    std::expected<void, StreamClosed> stop(VarInt code);

    [[nodiscard]] StreamId id() const noexcept { return id_; }

private:
    // A receive step's answer: how much of the buffer is filled now (unchanged at the end of
    // the stream).
    struct Step {
        std::size_t filled = 0;
    };
    // What a step reads into: `buffer`, or, while that is empty and `lender` is set, the
    // buffer it lends at the first byte.
    struct Target {
        std::span<std::uint8_t> buffer;
        BufferLender* lender = nullptr;
        [[nodiscard]] std::size_t capacity() const {
            return buffer.empty() && lender != nullptr ? lender->size() : buffer.size();
        }
    };
    // One try of the receive step, under the lock: appends to the target from `filled` on.
    [[nodiscard]] connection::Attempt<std::expected<Step, ReadError>> try_read(Target& target, std::size_t filled,
                                                                               connection::ConnectionShared::Deferred&);
    [[nodiscard]] boost::asio::awaitable<std::expected<Step, ReadError>> step(Target& target, std::size_t filled);
    // `read` and `read_lent`: one step from the start of `target`.
    [[nodiscard]] boost::asio::awaitable<ReadResult> read_into(Target target);
    // One try of a whole read into `target`, under the lock: what `read_into` answers.
    [[nodiscard]] connection::Attempt<ReadResult> try_read_into(Target& target,
                                                                connection::ConnectionShared::Deferred& deferred);
    [[nodiscard]] static ReadError closed_stream() { return ReadError{ReadError::Kind::ClosedStream, VarInt{}, {}}; }
    void release();

    connection::ConnectionRef ref_;
    StreamId id_{};
    bool zero_rtt_ = false;
    bool all_read_ = false;
    bool stopped_ = false;
    std::optional<VarInt> stored_reset_;
};

}  // namespace hallet::recv_stream

// "stream reset by peer: error 7", "connection lost", "closed stream", ...
template <>
struct fmt::formatter<hallet::recv_stream::ReadError> : fmt::formatter<std::string_view> {
    auto format(const hallet::recv_stream::ReadError& e, fmt::format_context& ctx) const -> decltype(ctx.out());
};
// "stream finished early (5 bytes read)", or the read error's own text.
template <>
struct fmt::formatter<hallet::recv_stream::ReadExactError> : fmt::formatter<std::string_view> {
    auto format(const hallet::recv_stream::ReadExactError& e, fmt::format_context& ctx) const -> decltype(ctx.out());
};

#pragma once

// The application's handles on one connection: `Connecting` while the handshake runs,
// `Connection` afterwards. Both hold a counted reference to the shared object
// (connection/shared.hpp); releasing the last user handle (stream halves included) closes
// the connection with code 0 and an empty reason, and its driver goes on until it drained.
// Operations that wait park under the connection lock and are woken by the driver;
// abandoning one (per-operation cancellation) loses nothing.
//
// An empty `Connection` (made empty, or moved from) is the handle of a connection closed
// here: every operation answers as on one, without any shared state to touch. Waits and
// sends fail with LocallyClosed, `close_reason` is LocallyClosed, `close` and the switches
// do nothing, `force_key_update` is false, `remote_address` the unspecified IPv4 address
// with port 0, `stats` all zeros, and there is neither a PROXY v2 header nor a handle.

#include <any>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "hallet/connection/shared.hpp"
#include "hallet/recv_stream/recv_stream.hpp"
#include "hallet/send_stream/send_stream.hpp"
#include "hallet_proto/connection/stats.hpp"
#include "hallet_proto/token.hpp"
#include "hallet_proto/util/bytes.hpp"

namespace hallet::connection {

using SocketAddress = hallet_proto::token::SocketAddress;

struct SendDatagramError {
    enum class Kind : std::uint8_t { UnsupportedByPeer, Disabled, TooLarge, ConnectionLost };
    Kind kind = Kind::ConnectionLost;
    std::optional<ConnectionError> connection;  // ConnectionLost: why
    friend bool operator==(const SendDatagramError&, const SendDatagramError&) = default;
};

using BiStream = std::pair<send_stream::SendStream, recv_stream::RecvStream>;

class Connection {
public:
    Connection() = default;
    explicit Connection(ConnectionRef ref) : ref_(std::move(ref)) {}

    // A stream of our own, once the peer's limit allows one.
    [[nodiscard]] boost::asio::awaitable<std::expected<BiStream, ConnectionError>> open_bi() const;
    // The next stream the peer opened; streams opened before the connection ended are still
    // handed out.
    [[nodiscard]] boost::asio::awaitable<std::expected<BiStream, ConnectionError>> accept_bi() const;
    // The same for a stream that carries bytes one way only: ours to send on, the peer's to
    // read from.
    [[nodiscard]] boost::asio::awaitable<std::expected<send_stream::SendStream, ConnectionError>> open_uni() const;
    [[nodiscard]] boost::asio::awaitable<std::expected<recv_stream::RecvStream, ConnectionError>> accept_uni() const;
    // The next datagram; those received before the connection ended are still handed out.
    [[nodiscard]] boost::asio::awaitable<std::expected<hallet_proto::util::Bytes, ConnectionError>> read_datagram()
        const;
    // The same without waiting: none while the connection lives and holds no datagram.
    [[nodiscard]] std::optional<std::expected<hallet_proto::util::Bytes, ConnectionError>> try_read_datagram() const;
    // Completes once a datagram is there or the connection ended, as a plain asynchronous
    // operation (error_code, optional<bool>): it takes nothing, so a wait that another event
    // of a race cut short loses no datagram; operation_aborted once cancelled.
    template <class Token>
    auto async_wait_datagram(Token&& token) const {
        return async_wait_until(std::forward<Token>(token), [](ConnectionShared& shared) -> WaiterList* {
            return shared.inner->datagrams_handle().has_received() ? nullptr : &shared.datagram_arrived;
        });
    }
    // The next stream the peer opened without waiting: none while the connection lives and
    // no such stream waits to be accepted.
    [[nodiscard]] std::optional<std::expected<BiStream, ConnectionError>> try_accept_bi() const;
    // Completes once a stream the peer opened waits to be accepted or the connection ended,
    // taking nothing, as async_wait_datagram does: an idle relay waits for its client's
    // further streams this way, beside its other waits, with no task of its own.
    template <class Token>
    auto async_wait_incoming_bi(Token&& token) const {
        return async_wait_until(std::forward<Token>(token), [](ConnectionShared& shared) -> WaiterList* {
            constexpr auto kBi = hallet_proto::Dir::Bi;
            return shared.inner->streams_handle().has_unaccepted(kBi) ? nullptr
                                                                      : &shared.stream_arrived[dir_index(kBi)];
        });
    }
    // Never waits: a full send buffer drops its oldest datagrams.
    std::expected<void, SendDatagramError> send_datagram(hallet_proto::util::Bytes data) const;
    // CONNECTION_CLOSE with this application code and reason; later operations fail with
    // LocallyClosed.
    void close(VarInt code, std::span<const std::uint8_t> reason) const;
    // Completes once the driver handed that CONNECTION_CLOSE to the socket, or ended without
    // sending it; at once when no close of ours is waiting to go. The driver's run is posted,
    // so a process that stops its threads right after a close would lose the close without it.
    [[nodiscard]] boost::asio::awaitable<void> close_sent() const;

    // Moves to the next generation of 1-RTT keys now; false (nothing done) until the
    // handshake is confirmed and the last update answered and settled.
    bool force_key_update() const;

    [[nodiscard]] SocketAddress remote_address() const;
    [[nodiscard]] hallet_proto::connection::ConnectionStats stats() const;
    // Counts from the next transmit; the driver is not woken.
    void set_ignore_cc_on_dgram_egress(bool value) const;
    // A copy of the PROXY v2 header that came before the connection's first datagram.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> copy_ppv2_header() const;
    // Why the connection ended; none while it lives.
    [[nodiscard]] std::optional<ConnectionError> close_reason() const;
    // The endpoint's handle of the connection; none on an empty handle.
    [[nodiscard]] std::optional<ConnectionHandle> handle() const;
    // The shared state, for tests that look inside.
    [[nodiscard]] const std::shared_ptr<ConnectionShared>& shared() const noexcept { return ref_.shared(); }

private:
    // A plain wait (error_code, optional<bool>) that takes nothing: it completes once the
    // connection ended or `parked_on(shared)`, asked under the lock, names no list to park on.
    // An empty handle has nothing to wait for: the try that follows fails.
    template <class Token, class ParkedOn>
    auto async_wait_until(Token&& token, ParkedOn parked_on) const {
        std::shared_ptr<ConnectionShared> shared = ref_ ? ref_.shared() : nullptr;
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<bool>)>(
            [](auto handler, std::shared_ptr<ConnectionShared> owner, ParkedOn op_parked_on) {
                if (!owner) {
                    auto executor = boost::asio::get_associated_executor(handler);
                    boost::asio::post(executor, [handler = std::move(handler)]() mutable {
                        std::move(handler)(boost::system::error_code{}, std::optional<bool>(true));
                    });
                    return;
                }
                auto fallback = owner->runtime->executor();
                auto attempt = [owner, op_parked_on](ConnectionShared::Deferred& /*deferred*/) -> Attempt<bool> {
                    if (owner->error) return Attempt<bool>::done(true);
                    if (WaiterList* list = op_parked_on(*owner)) return Attempt<bool>::wait(*list);
                    return Attempt<bool>::done(true);
                };
                async_attempt<bool>(std::move(owner), std::move(fallback), std::move(attempt), std::move(handler));
            },
            token, std::move(shared), std::move(parked_on));
    }

    ConnectionRef ref_;
};

// The handshake in progress.
class Connecting {
public:
    explicit Connecting(ConnectionRef ref) : ref_(std::move(ref)) {}

    // The established connection, or why the handshake failed. Afterwards this object is
    // spent (only `established` again, which fails the same way, is allowed).
    [[nodiscard]] boost::asio::awaitable<std::expected<Connection, ConnectionError>> established();
    // The TLS session's handshake data (a `HandshakeData` of the TLS binding) once ready.
    [[nodiscard]] boost::asio::awaitable<std::expected<std::any, ConnectionError>> handshake_data();
    // Asking after `established` completed is a broken invariant.
    [[nodiscard]] SocketAddress remote_address() const;
    // The shared state, for tests that look inside.
    [[nodiscard]] const std::shared_ptr<ConnectionShared>& shared() const noexcept { return ref_.shared(); }

private:
    ConnectionRef ref_;
    std::optional<ConnectionError> failed_;
};

}  // namespace hallet::connection

// "datagrams not supported by peer", "datagram support disabled", "datagram too large",
// "connection lost".
template <>
struct fmt::formatter<hallet::connection::SendDatagramError> : fmt::formatter<std::string_view> {
    auto format(const hallet::connection::SendDatagramError& e, fmt::format_context& ctx) const -> decltype(ctx.out());
};

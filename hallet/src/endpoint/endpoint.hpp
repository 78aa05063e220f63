#pragma once

// The asynchronous face of one QUIC endpoint: one UDP socket, the protocol endpoint that
// routes its datagrams, and the endpoint driver that receives them, forwards each to its
// connection's inbox, sends the stateless answers, queues new attempts for `accept` and
// applies what connections tell the endpoint.
//
// The driver is a coalesced kick on a strand. Receiving fills a buffer with no lock held
// (recvmmsg, up to 32 messages); then the endpoint lock is taken to hand the batch to the
// protocol endpoint; stateless answers go out once the lock is released. A run receives
// for about 50 microseconds (the work limiter) and applies at most 160 endpoint events, then
// kicks itself again instead of looping. Once no user handle is left, attempts still queued
// are refused (nobody can take them any more) and connections that only drain end at once.
// The driver ends once no user handle is left and
// every connection drained, when the runtime's execution context shuts down (see
// runtime/drivers.hpp), or when waiting for the socket fails ("I/O error: ..."); then
// accepts yield nothing, `connect` fails with "endpoint stopping", and every connection's
// inbox closes ("endpoint driver future was dropped").

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "hallet/connection/connection.hpp"
#include "hallet/connection/park.hpp"
#include "hallet/connection/shared.hpp"
#include "hallet/endpoint/events.hpp"
#include "hallet/runtime/drivers.hpp"
#include "hallet/runtime/runtime.hpp"
#include "hallet/runtime/udp_state.hpp"
#include "hallet/work_limiter/work_limiter.hpp"
#include "hallet_proto/config.hpp"
#include "hallet_proto/endpoint/endpoint.hpp"
#include "hallet_proto/util/bytes.hpp"

namespace hallet::incoming {
class Incoming;
}  // namespace hallet::incoming

namespace hallet::endpoint {

using SocketAddress = hallet_proto::token::SocketAddress;
using ConnectError = hallet_proto::endpoint::ConnectError;

// Endpoint events one driver run applies before it yields.
inline constexpr std::size_t kEventsPerRun = 160;
// The time a driver run spends receiving, about.
inline constexpr std::chrono::microseconds kReceiveCycle{50};

struct EndpointStats {
    std::uint64_t accepted_handshakes = 0;
    std::uint64_t outgoing_handshakes = 0;
    std::uint64_t refused_handshakes = 0;
    std::uint64_t ignored_handshakes = 0;
    // Datagrams the kernel dropped before this endpoint could read them (its socket's full
    // receive buffer): to the peer, each is a loss.
    std::uint64_t receive_buffer_drops = 0;
};

// Creating an endpoint failed: a system error, or a text of its own ("no async runtime found").
struct IoError {
    std::error_code code;
    std::string text;
    [[nodiscard]] std::string message() const { return text.empty() ? code.message() : text; }
};

// The connections' inboxes by handle, and the sender of the endpoint-event channel that each
// new connection gets a copy of.
struct ConnectionSet {
    std::unordered_map<std::size_t, std::unique_ptr<connection::ConnectionEventSender>> senders;
    std::shared_ptr<EndpointEventQueue> sender;

    // Under the endpoint lock: registers the connection and starts its driver.
    [[nodiscard]] connection::Connecting insert(ConnectionHandle handle,
                                                std::unique_ptr<hallet_proto::connection::Connection> connection,
                                                const std::shared_ptr<runtime::AsyncUdpSocket>& socket,
                                                const std::shared_ptr<runtime::Runtime>& runtime);
};

class EndpointInner final : public std::enable_shared_from_this<EndpointInner>, public runtime::Driver {
public:
    // A stateless answer, sent once the lock is released.
    struct Response {
        hallet_proto::Transmit transmit;
        hallet_proto::util::BytesMut buffer;
    };
    struct Deferred {
        connection::Wakeups wakeups;
        std::vector<Response> responses;
        bool kick = false;
    };

    EndpointInner(std::shared_ptr<runtime::AsyncUdpSocket> socket,
                  std::unique_ptr<hallet_proto::endpoint::Endpoint> endpoint, bool ipv6, std::size_t slot_size,
                  std::shared_ptr<runtime::Runtime> runtime);
    EndpointInner(const EndpointInner&) = delete;
    EndpointInner& operator=(const EndpointInner&) = delete;
    ~EndpointInner();

    void start_driver();
    void kick();
    void after_unlock(Deferred&& deferred);
    // The runtime shut down: the driver ends without waking anyone; waiting accepts are
    // dropped unresumed.
    void abandon(std::vector<std::shared_ptr<void>>& keep) override;

    // ---- under `mutex` ----
    [[nodiscard]] std::expected<connection::Connecting, hallet_proto::connection::ConnectionError> accept(
        hallet_proto::endpoint::Incoming attempt, Deferred& deferred);
    void refuse(hallet_proto::endpoint::Incoming attempt, Deferred& deferred);
    // Refuses every attempt still queued for `accept`.
    void refuse_queued(Deferred& deferred);
    [[nodiscard]] std::optional<hallet_proto::endpoint::Incoming> retry(hallet_proto::endpoint::Incoming attempt,
                                                                        Deferred& deferred);
    // Releases one user reference; the last one wakes the driver.
    void release_locked(Deferred& deferred);

    std::mutex mutex;
    const std::shared_ptr<runtime::AsyncUdpSocket> socket;
    std::unique_ptr<hallet_proto::endpoint::Endpoint> inner;
    // A list, not a deque: a client endpoint (one per server leg) never queues an attempt, and
    // a deque would hold a block for it all the same.
    std::list<hallet_proto::endpoint::Incoming> incoming;
    ConnectionSet connections;
    const bool ipv6;
    std::uint64_t ref_count = 0;  // Endpoint copies and undecided attempts
    bool driver_lost = false;
    EndpointStats stats;
    connection::WaiterList accept_waiters;
    const std::shared_ptr<runtime::Runtime> runtime;

    // The endpoint-event channel (its sender is `connections.sender`).
    [[nodiscard]] const std::shared_ptr<EndpointEventQueue>& events() const { return connections.sender; }

private:
    void drive();
    // Under the lock: one received datagram.
    void handle_datagram(hallet_proto::util::Instant now, const runtime::RecvMeta& meta,
                         std::span<const std::uint8_t> bytes, Deferred& deferred);
    void end_driver(std::optional<std::error_code> io_error);

    connection::DriverKick kick_;
    // Driver-owned (or the runtime's shutdown's, once no thread runs the driver).
    runtime::DriverRegistry* registry_ = nullptr;
    std::shared_ptr<EndpointInner> driver_self_;
    bool driver_done_ = false;
    bool unused_announced_ = false;  // the connections heard that no user handle is left
    std::shared_ptr<runtime::Waker> waker_;
    // The bytes one receive slot holds; the slots themselves are lent by the thread for the
    // length of a driver run (ReceiveBatch in endpoint.cpp).
    std::size_t slot_size_;
    work_limiter::WorkLimiter limiter_;
};

class Endpoint {
public:
    // A client-only endpoint on a new socket bound to `local`, on the registered runtime.
    [[nodiscard]] static std::expected<Endpoint, IoError> client(const SocketAddress& local);
    // Over a bound UDP socket (the descriptor becomes the endpoint's, closed on failure).
    [[nodiscard]] static std::expected<Endpoint, IoError> create(
        std::shared_ptr<const hallet_proto::config::EndpointConfig> config,
        std::shared_ptr<const hallet_proto::config::ServerConfig> server_config, int bound_fd,
        std::shared_ptr<runtime::Runtime> runtime);
    [[nodiscard]] static std::expected<Endpoint, IoError> with_socket(
        std::shared_ptr<const hallet_proto::config::EndpointConfig> config,
        std::shared_ptr<const hallet_proto::config::ServerConfig> server_config,
        std::shared_ptr<runtime::AsyncUdpSocket> socket, std::shared_ptr<runtime::Runtime> runtime);

    Endpoint(const Endpoint& other);
    Endpoint& operator=(const Endpoint& other);
    Endpoint(Endpoint&& other) noexcept = default;
    Endpoint& operator=(Endpoint&& other) noexcept;
    ~Endpoint();

    // The next connection attempt; none once the driver ended.
    [[nodiscard]] boost::asio::awaitable<std::optional<incoming::Incoming>> accept() const;
    [[nodiscard]] std::expected<connection::Connecting, ConnectError> connect(const SocketAddress& remote,
                                                                              std::string_view server_name) const;
    [[nodiscard]] std::expected<connection::Connecting, ConnectError> connect_with(
        const hallet_proto::config::ClientConfig& config, const SocketAddress& remote,
        std::string_view server_name) const;
    // This handle's own default for `connect`; other copies keep theirs.
    void set_default_client_config(hallet_proto::config::ClientConfig config);
    void set_server_config(std::shared_ptr<const hallet_proto::config::ServerConfig> server_config) const;
    [[nodiscard]] std::expected<SocketAddress, std::error_code> local_addr() const;
    [[nodiscard]] std::size_t open_connections() const;
    [[nodiscard]] EndpointStats stats() const;
    // The shared state, for tests that look inside.
    [[nodiscard]] const std::shared_ptr<EndpointInner>& shared() const noexcept { return inner_; }

private:
    explicit Endpoint(std::shared_ptr<EndpointInner> inner) : inner_(std::move(inner)) {}
    void release();

    std::shared_ptr<EndpointInner> inner_;
    std::optional<hallet_proto::config::ClientConfig> default_client_config_;
};

}  // namespace hallet::endpoint

#pragma once

// The QUIC listener below the QUIC gateway service: one hallet server endpoint per listen
// socket, the server configuration they share (TLS identity and ALPN list, transport
// settings, congestion controller, migration, PROXY v2 prefixes), and the accept policy of
// each endpoint: over its connection limit an attempt is refused, an unvalidated address is
// asked to retry (when Retry is on), anything else is accepted and handed out as a
// HalletConnecting. An attempt is decided only when a caller takes it, so attempts still
// waiting when the acceptor goes are refused. A reload swaps a new server configuration into every endpoint for the
// attempts that follow; sockets, limits and the Retry switch stay as they started.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/config/config.hpp"
#include "common/gateway_errors/gateway_error.hpp"
#include "common/os/file_reading.hpp"
#include "hallet/connection/connection.hpp"
#include "hallet/endpoint/endpoint.hpp"
#include "hallet/incoming/incoming.hpp"
#include "hallet/runtime/runtime.hpp"
#include "hallet_proto/config.hpp"
#include "quic/hallet_binding/adapters.hpp"
#include "quic/transport/interfaces.hpp"

namespace kestrune::quic::hallet_binding {

using UdpSocketFd = common::os::UniqueFd;

// The ALPN ids of `list`, in its order, duplicates kept.
[[nodiscard]] std::vector<std::string> alpn_protocols(std::span<const common::config::QuicZukAlpn> list);

// A connection attempt, accepted by the listener or started by the connector, until its
// handshake completes. The remote address is read when the attempt is made, so asking for
// it takes no lock; `zuk_alpn` holds the attempt's asynchronous lock while it waits for the
// handshake data.
class HalletConnecting {
public:
    using Connection = HalletConnection;

    HalletConnecting(boost::asio::any_io_executor executor, boost::asio::ip::udp::endpoint local_address,
                     ::hallet::connection::Connecting connecting, Leg leg);
    HalletConnecting(HalletConnecting&&) noexcept;
    HalletConnecting& operator=(HalletConnecting&&) noexcept;
    ~HalletConnecting();

    // The local address of the endpoint the attempt belongs to.
    [[nodiscard]] const boost::asio::ip::udp::endpoint& local_address() const { return local_address_; }
    [[nodiscard]] boost::asio::ip::udp::endpoint remote_address() const { return remote_address_; }
    // The ALPN the TLS handshake agreed on, as soon as the client's first flight was read;
    // none when the client offered none. Failures: the attempt ended first (Timeout, or
    // BadInput(QuicConnectionError)), "Invalid TLS backend", "Unsupported ALPN for ZUK".
    boost::asio::awaitable<transport::Outcome<std::optional<common::config::QuicZukAlpn>>> zuk_alpn();
    // Consumes the attempt: the established connection, or the mapped failure marked as
    // during handshake, under "Cannot complete handshake".
    boost::asio::awaitable<transport::Outcome<HalletConnection>> handshake() &&;

private:
    struct State;

    boost::asio::ip::udp::endpoint local_address_;
    boost::asio::ip::udp::endpoint remote_address_;
    Leg leg_;
    std::unique_ptr<State> state_;  // stays put while a zuk_alpn is pending on a moved attempt
};

// One listen socket's endpoint and its accept policy.
class HalletServerEndpoint {
public:
    using Accepted = std::pair<::hallet::connection::Connecting, boost::asio::ip::udp::endpoint>;

    HalletServerEndpoint(::hallet::endpoint::Endpoint endpoint, std::uint32_t max_connections, bool use_retry)
        : endpoint_(std::move(endpoint)), max_connections_(max_connections), use_retry_(use_retry) {}

    // The next attempt as it arrives, still undecided; an error once the endpoint stopped.
    // Abandoned while it waits, it has taken nothing. The wait holds no reference to this
    // object: it may be awaited after this object is gone.
    boost::asio::awaitable<transport::Outcome<::hallet::incoming::Incoming>> next_attempt() const;
    // The accept policy for one attempt: accepted, with the endpoint's local address, or none
    // when it was refused, asked to retry or failed to accept (each handled here).
    [[nodiscard]] std::optional<transport::Outcome<Accepted>> decide(::hallet::incoming::Incoming incoming) const;

    [[nodiscard]] const ::hallet::endpoint::Endpoint& endpoint() const { return endpoint_; }
    [[nodiscard]] std::uint32_t max_connections() const { return max_connections_; }
    [[nodiscard]] bool use_retry() const { return use_retry_; }

private:
    ::hallet::endpoint::Endpoint endpoint_;
    std::uint32_t max_connections_;
    bool use_retry_;
};

class HalletAcceptor {
public:
    using Connecting = HalletConnecting;

    // A bound UDP socket on `address`: close-on-exec, IPv6-only for an IPv6 address,
    // nothing else set (blocking mode, default buffers). A failing step gives an
    // internal gateway error with its context over the system's error.
    static std::expected<UdpSocketFd, common::gateway_errors::GatewayError> build_udp_socket(
        const common::config::SocketAddress& address);

    // The server configuration of the gateway section.
    [[nodiscard]] static transport::Outcome<std::shared_ptr<const hallet_proto::config::ServerConfig>> build_config(
        const common::config::Config& config);

    // One endpoint per socket, in order, on `runtime` (the process's registered one when
    // null). None for an empty list, after the configuration was built and checked. On a
    // failure every socket not yet taken over is closed.
    [[nodiscard]] static transport::Outcome<std::optional<HalletAcceptor>> create(
        const common::config::Config& config, std::vector<UdpSocketFd> sockets,
        std::shared_ptr<::hallet::runtime::Runtime> runtime = nullptr);

    // The next accepted attempt of any endpoint; when several are ready together, the
    // earliest endpoint's comes first and the others' follow on the next calls.
    boost::asio::awaitable<transport::Outcome<HalletConnecting>> accept();

    // Installs a new server configuration for the attempts that arrive afterwards; on a
    // failure every endpoint keeps the configuration it had.
    [[nodiscard]] transport::Outcome<void> reload_config(const common::config::Config& config);

    [[nodiscard]] transport::Outcome<std::vector<boost::asio::ip::udp::endpoint>> local_addresses() const;

    [[nodiscard]] const std::vector<HalletServerEndpoint>& endpoints() const { return endpoints_; }

    HalletAcceptor(HalletAcceptor&&) noexcept = default;
    HalletAcceptor& operator=(HalletAcceptor&& other) noexcept;
    // An accept still waiting finds the acceptor gone when it wakes and ends with an error;
    // the attempts queued here are refused.
    ~HalletAcceptor();

private:
    // An attempt taken from endpoint `endpoint` and not yet decided, or that endpoint's failure.
    struct Ready {
        std::size_t endpoint;
        transport::Outcome<::hallet::incoming::Incoming> attempt;
    };
    // What a waiting accept touches once it wakes: it may outlive the acceptor.
    struct Queue {
        // Attempts that arrived in the same wake-up as the one decided last, for the next
        // calls. They stay undecided, so an acceptor that goes refuses them (a dropped
        // attempt is).
        std::deque<Ready> ready;
        bool closed = false;
    };

    explicit HalletAcceptor(std::vector<HalletServerEndpoint> endpoints)
        : endpoints_(std::move(endpoints)), queue_(std::make_shared<Queue>()) {}

    void close();
    // Waits until at least one endpoint has an attempt (or failed) and queues what came.
    // Every wait is started before the first suspension; after it only `queue` is touched.
    static boost::asio::awaitable<void> take_attempts(std::shared_ptr<Queue> queue,
                                                      const std::vector<HalletServerEndpoint>& endpoints);

    std::vector<HalletServerEndpoint> endpoints_;
    std::shared_ptr<Queue> queue_;
};

static_assert(transport::QuicConnecting<HalletConnecting>);
static_assert(transport::QuicAcceptor<HalletAcceptor>);

}  // namespace kestrune::quic::hallet_binding

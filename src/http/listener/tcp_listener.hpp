#pragma once

// The TCP front door: one accept task per web listener feeding one loop, which numbers
// each connection and spawns its task, applies reloads and runs the drain after
// `Shutdown`. The connection's task reads its PROXY v2 header (when enabled) under a
// deadline of its own, so a silent client holds up nobody but itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "common/admission/connection_tracker/connection_tracker.hpp"
#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/lifecycle/bus/bus.hpp"
#include "common/lifecycle/lifeguard/lifeguard.hpp"
#include "common/lifecycle/signals/ctrl_message.hpp"
#include "common/lifecycle/signals/next_event.hpp"
#include "common/logging/log.hpp"
#include "common/peer/connection_peer/connection_peer.hpp"
#include "common/sync/clock.hpp"

namespace kestrune::http::listener {

// The trackers that admit plain HTTP requests and WebSocket sessions: one of their own
// when the gateway section has an `http_throttler` / `websocket_throttler` table,
// otherwise both share the default tracker built from the section's TCP keys.
struct Trackers {
    std::shared_ptr<common::connection_tracker::ConnectionTracker> http;
    std::shared_ptr<common::connection_tracker::ConnectionTracker> websocket;
};
common::errors::Result<Trackers> build_trackers(const common::config::Config& config);

// What a connection's task is handed when its peer is known.
struct Connection {
    boost::asio::ip::tcp::socket socket;
    common::lifeguard::LifeSpanWatch watch;
    Trackers trackers;
    common::connection_peer::ConnectionPeer peer;
    common::bus::NamedBus<std::string> close_bus;
    common::logging::Span span;  // "Splicer Connection"
};

// What the loop needs of the HTTP front end. A connection's task keeps its own shared
// reference to the server it started on, so a reload never reaches a running session.
class ConnectionServer {
public:
    virtual ~ConnectionServer() = default;
    // The connection's whole pipeline; ends by itself, reports its own errors, and stops
    // when the watch reports the gateway gone.
    virtual boost::asio::awaitable<void> connection_task(Connection connection) = 0;
    // From now on WebSocket upgrades are refused; plain HTTP is still served.
    virtual void reject_websocket_connections() = 0;
};

// Builds the server of a configuration: at creation and on every reload.
using ServerFactory = std::function<boost::asio::awaitable<common::errors::Result<std::shared_ptr<ConnectionServer>>>(
    std::shared_ptr<const common::config::Config>)>;

// The server of the running program; its static files and name lookups run on
// `blocking_pool`.
ServerFactory http_server_factory(boost::asio::any_io_executor blocking_pool);

// Where the gateway takes its server, its time and runs its connections. The defaults are
// the running program's; tests put a manual clock here.
struct GatewayOptions {
    ServerFactory make_server;
    // The PROXY v2 deadline, the pause after a failed accept and the drain timer.
    common::sync::Clock clock{};
    // The executor of the connection tasks (none: the loop's own).
    std::optional<boost::asio::any_io_executor> connection_executor;
};

// How long a connection may take to send its PROXY v2 header.
inline constexpr std::chrono::seconds kPpv2Deadline{7};

struct Running;
struct ShuttingDown;

template <class State>
class Gateway;

struct AcceptFeed;
struct ControlWaiter;

// The fields are released in the order written by `run`: the lifeguard first, so that
// every connection task learns the gateway is gone, then the server, the configuration,
// the listeners, the control stream and the bus.
struct Running {
    std::optional<common::lifeguard::LifeSpanGuard> lifeguard;
    std::shared_ptr<ConnectionServer> server;
    std::shared_ptr<const common::config::Config> config;
    std::shared_ptr<AcceptFeed> listeners;
    std::optional<common::signals::ControlWatch> ctrl_stream;
    std::optional<common::bus::NamedBus<std::string>> close_connection_bus;
};

// How long the shutdown waits for the connection tasks woken by the lifeguard's release.
inline constexpr std::chrono::seconds kConnectionsShutdownBound{5};

struct ShuttingDown {
    common::errors::Result<void> result;
    // The end of the connection tasks' watches (and so of the tasks).
    std::optional<common::lifeguard::WatchesGone> connections;
    common::sync::Clock clock{};
    common::logging::Span span;
};

template <>
class Gateway<Running> {
public:
    // Builds the server, logs the listening endpoints and builds the trackers.
    static boost::asio::awaitable<common::errors::Result<Gateway>> create(
        std::shared_ptr<const common::config::Config> config, std::vector<boost::asio::ip::tcp::acceptor> listeners,
        common::signals::CtrlMessageStream ctrl_stream, common::bus::NamedBus<std::string> close_bus,
        common::logging::Span span, GatewayOptions options);

    // The accept loop, then the release of the running state and `cleanup`.
    static boost::asio::awaitable<common::errors::Result<void>> run(Gateway gateway);

    // Until the drain timer expires (success) or an accept fails.
    boost::asio::awaitable<common::errors::Result<void>> accept_and_splice();

    // The peer of an accepted socket whose address is `remote`: that address, or with PROXY
    // v2 on, the header read off it within kPpv2Deadline on `clock`.
    static boost::asio::awaitable<common::errors::Result<common::connection_peer::ConnectionPeer>> connection_peer(
        boost::asio::ip::tcp::socket& socket, boost::asio::ip::tcp::endpoint remote, bool tcp_enable_ppv2,
        common::sync::Clock clock);

    // The trackers take the new settings first; then the server is rebuilt, and kept as it
    // was when that fails.
    boost::asio::awaitable<void> handle_config_reload(std::shared_ptr<const common::config::Config> config);

    Gateway(Gateway&&) noexcept = default;
    Gateway& operator=(Gateway&&) noexcept = default;
    ~Gateway();

private:
    Gateway() = default;
    void start_drain(std::chrono::steady_clock::time_point& deadline);
    void spawn_connection(boost::asio::ip::tcp::socket socket);
    boost::asio::awaitable<common::errors::Result<void>> accept_until_drained(ControlWaiter& control);

    Trackers trackers_;
    bool tcp_enable_ppv2_ = false;
    Running state_;
    common::logging::Span span_;
    GatewayOptions options_;
    std::uint64_t connection_id_ = 0;
};

template <>
class Gateway<ShuttingDown> {
public:
    Gateway(Trackers trackers, bool tcp_enable_ppv2, ShuttingDown state)
        : trackers_(std::move(trackers)), tcp_enable_ppv2_(tcp_enable_ppv2), state_(std::move(state)) {}
    // Waits, within kConnectionsShutdownBound, for the connection tasks to finish, then
    // releases the trackers and gives the loop's result.
    boost::asio::awaitable<common::errors::Result<void>> cleanup() &&;

private:
    Trackers trackers_;
    bool tcp_enable_ppv2_;
    ShuttingDown state_;
};

// The HTTP/WebSocket gateway service's body: creates the gateway and runs it until its
// drain after `Shutdown` is over. Blocking work (static files, name lookups) goes to
// `blocking_pool`.
boost::asio::awaitable<common::errors::Result<void>> serve(std::vector<boost::asio::ip::tcp::acceptor> listeners,
                                                           std::shared_ptr<const common::config::Config> config,
                                                           common::signals::CtrlMessageStream ctrl,
                                                           common::bus::NamedBus<std::string> close_bus,
                                                           common::logging::Span span,
                                                           boost::asio::any_io_executor blocking_pool);

}  // namespace kestrune::http::listener

#pragma once

// The HTTP server state shared by every TCP connection of the gateway's web listener:
// the server TLS context, the proxied-HTTP handler, the CORS lists, the static-file
// settings and the three connection time-outs. One `Server` is built at start-up and
// again at every reload; each connection copies what it needs when it starts, so a
// replaced server lives on in the connections that began with it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/admission/connection_tracker/connection_tracker.hpp"
#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/lifecycle/bus/bus.hpp"
#include "common/lifecycle/lifeguard/lifeguard.hpp"
#include "common/logging/log.hpp"
#include "common/peer/connection_peer/connection_peer.hpp"
#include "common/sync/clock.hpp"
#include "http/proxy/http_resources/http_resources_handler.hpp"
#include "http/server/cors.hpp"
#include "http/server/filter_tree.hpp"
#include "http/server/static_files.hpp"

namespace kestrune::http::server {

struct ConnectionTimeouts {
    std::chrono::steady_clock::duration tls_acceptor;       // first byte, then the handshake, each
    std::chrono::steady_clock::duration tcp_idle;           // the idle stream; later request heads
    std::chrono::steady_clock::duration request_reception;  // until a request reaches a route
};

class Server {
public:
    // Errors, by the step that failed: "TLS acceptor configuration failed", "HTTP handler
    // initialization failed", "URL processor initialization failed", "WebSocket connector
    // initialization failed", "Resolver initialization failed". Logs the CORS lists.
    // Static files and the connector's name lookups run on `blocking_pool`.
    static boost::asio::awaitable<common::errors::Result<std::shared_ptr<Server>>> create(
        std::shared_ptr<const common::config::Config> config, boost::asio::any_io_executor blocking_pool);

    struct Parts {
        std::shared_ptr<boost::asio::ssl::context> tls;
        std::shared_ptr<const http_resources::HttpResourcesHandler> http_handler;
        // The WebSocket route of connections accepted now (none: upgrades are plain requests).
        std::shared_ptr<const UpgradeRoute> websocket;
        std::shared_ptr<const CorsSettings> cors;
        std::shared_ptr<const StaticSettings> statics;
        ConnectionTimeouts timeouts;
        boost::asio::any_io_executor blocking_pool;
        // The clock of the first-byte, handshake, reception and later requests' deadlines.
        common::sync::Clock clock{};
        bool enable_json_log = false;
    };
    explicit Server(Parts parts) : parts_(std::move(parts)) {}

    [[nodiscard]] boost::asio::ssl::context& tls() const { return *parts_.tls; }
    [[nodiscard]] const Parts& parts() const { return parts_; }

    // The task of one accepted socket: TLS, HTTP/1.1 with the filter tree, until the client
    // leaves, a WebSocket upgrade takes the connection over, or no request reaches a route
    // within the reception time-out (counted from this call). It never fails; what ends a
    // connection is logged. `span` is the connection's: an upgraded session logs inside it.
    [[nodiscard]] boost::asio::awaitable<void> connection_task(
        boost::asio::ip::tcp::socket socket, common::lifeguard::LifeSpanWatch lifeguard,
        std::shared_ptr<common::connection_tracker::ConnectionTracker> websocket_tracker,
        std::shared_ptr<common::connection_tracker::ConnectionTracker> http_tracker,
        common::connection_peer::ConnectionPeer peer, common::bus::NamedBus<std::string> close_bus,
        common::logging::Span span) const;

    // Connections accepted from now on refuse WebSocket upgrades (503); earlier ones still
    // upgrade.
    void reject_websocket_connections();

private:
    Parts parts_;
};

}  // namespace kestrune::http::server

#pragma once

// The WebSocket branch of an HTTP connection: admission through the WebSocket connection
// tracker, refusal while the gateway shuts down, then the forwarder's upgrade.

#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "common/admission/connection_tracker/connection_tracker.hpp"
#include "http/server/filter_tree.hpp"
#include "http/websocket/websocket_forwarder.hpp"
#include "http/websocket_protocol/handshake.hpp"

namespace kestrune::http::server {

// What the route needs of the connection it serves.
struct WebSocketRouteInputs {
    // The connection's request-ready signal (none: nobody waits for it).
    RequestReadyChannel* ready = nullptr;
    std::shared_ptr<common::connection_tracker::ConnectionTracker> tracker;
    // Absent once the server rejects WebSocket connections.
    std::optional<websocket::WebSocketHandler> handler;
    websocket::ConnectionContext context;
    bool enable_json_log = false;
};

// A plain answer with an empty body (429, 500, 503), or the forwarder's result.
[[nodiscard]] std::variant<websocket::NotHandled, websocket::UpgradeReply> websocket_route(
    const common::logging::Span& span, const WebSocketRouteInputs& inputs, std::string_view full_path,
    const websocket_protocol::UpgradeRequest& request);

// The filter tree's WebSocket slot around `handler`; without one, every upgrade request
// is refused (503) as the gateway shuts down.
[[nodiscard]] std::shared_ptr<const UpgradeRoute> make_upgrade_route(std::optional<websocket::WebSocketHandler> handler,
                                                                     bool enable_json_log);

}  // namespace kestrune::http::server

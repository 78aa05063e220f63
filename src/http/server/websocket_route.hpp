#pragma once

// The WebSocket branch of an HTTP connection: admission through the WebSocket connection
// tracker, refusal while the gateway shuts down, then the forwarder's upgrade.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/connection_tracker/connection_tracker.hpp"
#include "http/websocket/websocket_forwarder.hpp"
#include "http/websocket_protocol/handshake.hpp"

namespace kestrune::http::server {

// What the route needs of the connection it serves.
struct WebSocketRouteInputs {
    // Tells the connection's task that a request has arrived; the error's text when the
    // signal could not be given.
    std::function<std::optional<std::string>()> request_ready;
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

}  // namespace kestrune::http::server

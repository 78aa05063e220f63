#pragma once

// The work of one upgraded client WebSocket, from its connection request to the end of the
// connection: initiation, the outcome reports, the TCP statistics of both sockets, the
// target-host health monitor, the relay, which the gateway's shutdown and a close request
// for the session end early, and the connection-end event. One forwarder serves
// every WebSocket connection of an HTTP server and never changes; a connection keeps a
// reference to the one it started with.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/admission/connection_tracker/connection_tracker.hpp"
#include "common/lifecycle/bus/bus.hpp"
#include "common/lifecycle/lifeguard/lifeguard.hpp"
#include "common/logging/log.hpp"
#include "common/peer/connection_peer/connection_peer.hpp"
#include "common/resolver/resolver.hpp"
#include "common/sync/clock.hpp"
#include "http/url_processor/url_processor.hpp"
#include "http/websocket/connector/connector.hpp"
#include "http/websocket/outcomes.hpp"
#include "http/websocket/splicer/splicer.hpp"
#include "http/websocket_messages/message/message_stream.hpp"
#include "http/websocket_protocol/handshake.hpp"

namespace kestrune::http::websocket {

using common::gateway_errors::GatewayError;

// The relay of an initiated splice: until a peer ends, a connection fails, an outside wait
// ends it or the relay is cancelled. The splice stays with its owner.
using Relay = std::function<boost::asio::awaitable<SpliceResult>(
    common::logging::Span, splicer::Splicer<splicer::ServerConnected>&, splicer::OutsideEnds*)>;

// The gateway's relay: `Splicer<ServerConnected>::splice`.
boost::asio::awaitable<SpliceResult> relay_splice(common::logging::Span span,
                                                  splicer::Splicer<splicer::ServerConnected>& splice,
                                                  splicer::OutsideEnds* outside);

struct ForwarderSettings {
    splicer::RelaySettings relay;
    std::optional<std::chrono::steady_clock::duration> client_stats_period;
    std::optional<std::chrono::steady_clock::duration> server_stats_period;
};

// What a connection brings to the forwarder: fixed for the TCP connection, shared by its requests.
struct ConnectionContext {
    common::connection_peer::ConnectionPeer peer;
    int descriptor = -1;  // the client's TCP socket, for its statistics
    common::lifeguard::LifeSpanWatch lifeguard;
    common::bus::NamedBus<std::string> close_bus;
};

// Not handled: the request goes on to the filter tree's other branches.
struct NotHandled {};

// The answer to an upgrade request; for a 101, the connection's work once the answer is
// written and the stream upgraded, with the message limit the stream starts with.
struct UpgradeReply {
    websocket_protocol::UpgradeResponse response;
    std::size_t max_message_size = 0;
    std::function<boost::asio::awaitable<void>(std::unique_ptr<message::MessageStream>)> on_upgraded;
};

class WebSocketForwarder : public std::enable_shared_from_this<WebSocketForwarder> {
public:
    struct Parts {
        url_processor::UrlProcessor url_processor;
        std::shared_ptr<const common::resolver::Resolver> resolver;
        std::shared_ptr<const connector::Connector> connector;
        ForwarderSettings settings;
        Relay relay = relay_splice;
        // The clock of the request's wait, the connection series and the notification's
        // bound.
        common::sync::Clock clock{};
    };

    explicit WebSocketForwarder(Parts parts) : parts_(std::move(parts)) {}

    // Accepts an upgrade on the relative path "ws" (a 101 copying the request's first
    // Sec-WebSocket-Protocol), answers 500 when the path has no relative part, and leaves
    // any other path to the other branches.
    [[nodiscard]] std::variant<NotHandled, UpgradeReply> handle(
        const common::logging::Span& span, ConnectionContext context, std::string_view full_path,
        const websocket_protocol::UpgradeRequest& request,
        std::shared_ptr<common::connection_tracker::ConnectionGuard> guard) const;

    [[nodiscard]] const Parts& parts() const { return parts_; }

private:
    Parts parts_;
};

using WebSocketHandler = std::shared_ptr<const WebSocketForwarder>;

// The closing side of the connection-end event: the side that closed, "gateway" for a
// session the resolver did not know, none otherwise.
[[nodiscard]] std::optional<std::string_view> closing_side(const SpliceResult& result);

}  // namespace kestrune::http::websocket

#pragma once

// The splice of one upgraded client WebSocket with the remote-display server its session
// lives on. The state is part of the type: `Splicer<ClientConnected>` knows only the
// client; initiation turns it into `Splicer<ServerConnected>`, which alone can be relayed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/admission/connection_tracker/connection_tracker.hpp"
#include "common/gateway_errors/gateway_error.hpp"
#include "common/logging/log.hpp"
#include "common/observability/metrics/gauge_guard.hpp"
#include "common/orbel/orbel_proto/connection_request.hpp"
#include "common/peer/connection_peer/connection_peer.hpp"
#include "common/resolver/resolver.hpp"
#include "common/sync/oneshot.hpp"
#include "http/websocket/connector/connector.hpp"
#include "http/websocket/splicer/relay.hpp"
#include "http/websocket/splicer/server_attempts.hpp"
#include "http/websocket_messages/message/message_stream.hpp"

namespace kestrune::http::splicer {

using common::gateway_errors::GatewayError;

// The client is upgraded and has asked for a session; the server is not known yet.
struct ClientConnected {};

// Both connections are open and the server's answer went to the client.
struct ServerConnected {
    std::unique_ptr<message::MessageStream> server;
    // The login notification of a main channel, which the relay waits for.
    std::optional<common::sync::oneshot::Receiver<common::errors::Result<void>>> notification;
    // The request as the server got it; its requested session id is the client's.
    common::orbel_proto::ConnectionRequest forwarded;
    // Live main-channel clients, overall and by tenant: main channel only.
    struct ClientGauges {
        common::metrics::GaugeIncrementGuard clients;
        common::metrics::GaugeIncrementGuardDynamicDimensions clients_by_tenant;
    };
    std::optional<ClientGauges> client_gauges;
    common::metrics::GaugeIncrementGuard network_connections{common::metrics::Metric::CurrentNetworkConnections,
                                                             common::metrics::ProtocolType::WebSocket};
    int server_descriptor = -1;
    std::optional<boost::asio::ip::tcp::endpoint> health_check_address;
};

// What initiation uses besides the request; shared by every connection of a server.
struct InitiationServices {
    std::shared_ptr<const common::resolver::Resolver> resolver;
    ConnectAttempt attempt;  // one attempt through the connector, or a test's script
    // The clock of the connection series (its window and pauses) and of the notification's
    // bound.
    common::sync::Clock clock{};
};

// How long a client has, once upgraded, to send its connection request.
inline constexpr std::chrono::seconds kConnectionRequestTimeout{5};

template <class State>
class Splicer;

template <>
class Splicer<ClientConnected> {
public:
    Splicer(std::unique_ptr<message::MessageStream> client, common::connection_peer::ConnectionPeer peer,
            RelaySettings settings, int client_descriptor)
        : client_(std::move(client)),
          peer_(std::move(peer)),
          settings_(settings),
          client_descriptor_(client_descriptor) {}

    // Resolves the session, reaches its server, forwards the request and hands the
    // server's answer to the client. `relative_path` is the upgrade's path below the
    // gateway's root ("ws"). The splicer is consumed: on failure the client stream goes
    // with it. `is_mainchannel` learns the request's channel before the route is asked for.
    static boost::asio::awaitable<std::expected<Splicer<ServerConnected>, GatewayError>> initiate_connection(
        common::logging::Span span, Splicer self, common::orbel_proto::ConnectionRequest request,
        std::string relative_path, InitiationServices services,
        common::connection_tracker::ConnectionThrottleResult throttle,
        std::optional<common::sync::oneshot::Sender<bool>> is_mainchannel);

    // The client's first message as a connection request, within kConnectionRequestTimeout
    // on `clock`. Every failure is the client's (ClientSide): the time-out
    // (ConnectionClosed(Timeout), counted), the reader's error, or a message that is no
    // connection request (BadInput(ConnectionRequestParse)).
    boost::asio::awaitable<std::expected<common::orbel_proto::ConnectionRequest, GatewayError>>
    read_client_connection_request(common::logging::Span span, common::sync::Clock clock);

    [[nodiscard]] message::MessageStream& client() { return *client_; }

private:
    std::unique_ptr<message::MessageStream> client_;
    common::connection_peer::ConnectionPeer peer_;
    ClientConnected state_;
    RelaySettings settings_;
    int client_descriptor_;
};

template <>
class Splicer<ServerConnected> {
public:
    // The client's address stays behind with initiation, the one phase that reports it: a
    // relayed session idles for hours and holds only what the relay uses.
    Splicer(std::unique_ptr<message::MessageStream> client, ServerConnected state, RelaySettings settings,
            int client_descriptor)
        : client_(std::move(client)),
          state_(std::move(state)),
          settings_(settings),
          client_descriptor_(client_descriptor) {}

    [[nodiscard]] message::MessageStream& client() { return *client_; }
    [[nodiscard]] ServerConnected& state() { return state_; }
    [[nodiscard]] const ServerConnected& state() const { return state_; }
    [[nodiscard]] const RelaySettings& settings() const { return settings_; }
    [[nodiscard]] int client_descriptor() const { return client_descriptor_; }

    // Relays both connections until both ends are done, one fails or an outside wait of
    // `outside` (none: no outside end) ends the relay, then waits for the main channel's login
    // notification unless an outside end came. The span and `outside` must outlive the call.
    boost::asio::awaitable<RelayResult> splice(common::logging::Span span, OutsideEnds* outside);

private:
    // Released in this order: the client's connection first, then the server's.
    std::unique_ptr<message::MessageStream> client_;
    ServerConnected state_;
    RelaySettings settings_;
    int client_descriptor_;
};

}  // namespace kestrune::http::splicer

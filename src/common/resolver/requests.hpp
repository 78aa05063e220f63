#pragma once

// The pieces of the resolver's requests that need no network: the session lookup's JSON
// body and query, the control-conduit query, and the text of an unreachable resolver.
//
// Values that come from the client (the session id, extension data, the conduit id and
// token) are percent-encoded so that they stay one query value whatever they hold; the
// gateway's own values (transport, addresses, flags) go in as they are.

#include <optional>
#include <string>
#include <string_view>

#include "common/errors/runtime_errors.hpp"
#include "common/metric_catalogue/protocol_type.hpp"
#include "common/peer/connection_peer/connection_peer.hpp"
#include "common/resolver/reply.hpp"

namespace kestrune::common::resolver {

// QUIC for QUIC; HTTP for HTTP and WebSocket.
[[nodiscard]] TransportProtocol transport_of(metrics::ProtocolType protocol) noexcept;

// The body of resolveSession.
struct ResolveSessionRequest {
    std::string session_id;
    TransportProtocol transport = TransportProtocol::Http;
    std::optional<std::string> client_ip_address;  // the socket's peer; none without a peer
    std::optional<std::string> forwarded_for;      // the PROXY header's source
    std::optional<bool> is_mainchannel;
    std::optional<std::string> extension_data;

    // Built from what the caller passed; `send_is_mainchannel` decides whether the flag goes out.
    [[nodiscard]] static ResolveSessionRequest make(const std::optional<connection_peer::ConnectionPeer>& peer,
                                                    std::string_view session_id, metrics::ProtocolType protocol,
                                                    std::optional<bool> is_mainchannel, bool send_is_mainchannel,
                                                    const std::optional<std::string>& extension_data);

    // Compact, six members always present and in order, absent values as null.
    [[nodiscard]] std::string to_json_text() const;
    // "resolveSession?sessionId=…&transport=…[&clientIpAddress=…][&isMainchannel=…][&extensionData=…]"
    [[nodiscard]] std::string query_reference() const;
};

// "resolveControlConduit?conduitId=…&conduitAuthToken=…", both values encoded.
[[nodiscard]] std::string conduit_query_reference(std::string_view conduit_id, std::string_view conduit_auth_token);

// The cause text of RoutingError::ResolverUnreachable: "Unable to reach service" over the
// client's failure, in the four-line structure
//   Error {
//       context: "Unable to reach service",
//       source: <the failure's debug form>,
//   }
[[nodiscard]] std::string unreachable_text(const errors::HttpClientError& failure);

}  // namespace kestrune::common::resolver

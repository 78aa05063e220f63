/*
 * Renders the resolver's requests as text and performs no I/O. A session lookup first fills a
 * ResolveSessionRequest through make, then takes both the JSON body and the query from that one
 * object, so the two agree on the values they share. They treat absence differently: the body
 * writes null, the query leaves the parameter out. The forwarded address appears only in the body.
 */
#include "common/resolver/requests.hpp"

#include <fmt/format.h>

#include "common/logging/json_writer.hpp"
#include "common/text_utils/ip_text.hpp"
#include "common/text_utils/url_text.hpp"

namespace kestrune::common::resolver {
namespace {

// Writes the key even without a value, which keeps the body's member set the same for each
// request.
void optional_string(logging::JsonWriter& writer, std::string_view key, const std::optional<std::string>& value) {
    writer.key(key);
    if (value) {
        writer.string(*value);
    } else {
        writer.null();
    }
}

}  // namespace

// The lookup later compares the reply's transport with this value, so a WebSocket session needs a
// reply that says HTTP.
TransportProtocol transport_of(metrics::ProtocolType protocol) noexcept {
    return protocol == metrics::ProtocolType::Quic ? TransportProtocol::Quic : TransportProtocol::Http;
}

ResolveSessionRequest ResolveSessionRequest::make(const std::optional<connection_peer::ConnectionPeer>& peer,
                                                  std::string_view session_id, metrics::ProtocolType protocol,
                                                  std::optional<bool> is_mainchannel, bool send_is_mainchannel,
                                                  const std::optional<std::string>& extension_data) {
    ResolveSessionRequest request;
    request.session_id = std::string(session_id);
    request.transport = transport_of(protocol);
    if (peer) {
        request.client_ip_address = text_utils::format_ip(peer->tcp_peer_address().address);
        if (const auto forwarded = peer->forwarded_address())
            request.forwarded_for = text_utils::format_ip(forwarded->address);
    }
    // With sending switched off the caller's flag is dropped here, so the body shows null and the
    // query has no isMainchannel.
    if (send_is_mainchannel) request.is_mainchannel = is_mainchannel;
    request.extension_data = extension_data;
    return request;
}

std::string ResolveSessionRequest::to_json_text() const {
    fmt::memory_buffer out;
    logging::JsonWriter writer(out);
    writer.begin_object();
    writer.key("sessionId");
    writer.string(session_id);
    writer.key("transport");
    writer.string(to_text(transport));
    optional_string(writer, "clientIpAddress", client_ip_address);
    optional_string(writer, "forwardedFor", forwarded_for);
    writer.key("isMainchannel");
    if (is_mainchannel) {
        writer.boolean(*is_mainchannel);
    } else {
        writer.null();
    }
    optional_string(writer, "extensionData", extension_data);
    writer.end_object();
    return fmt::to_string(out);
}

// For session "a/b" over QUIC with no peer, flag false and no extension data this gives
// "resolveSession?sessionId=a%2Fb&transport=QUIC&isMainchannel=false". A false flag is still sent;
// only an unset one is omitted.
std::string ResolveSessionRequest::query_reference() const {
    std::string query = fmt::format("resolveSession?sessionId={}&transport={}",
                                    text_utils::percent_encode_unreserved(session_id), to_text(transport));
    if (client_ip_address) query += "&clientIpAddress=" + *client_ip_address;
    if (is_mainchannel) query += *is_mainchannel ? "&isMainchannel=true" : "&isMainchannel=false";
    if (extension_data) query += "&extensionData=" + text_utils::percent_encode_unreserved(*extension_data);
    return query;
}

// The result carries the token in clear, so code that logs or reports a URL made from it has to
// drop the query.
std::string conduit_query_reference(std::string_view conduit_id, std::string_view conduit_auth_token) {
    return fmt::format("resolveControlConduit?conduitId={}&conduitAuthToken={}",
                       text_utils::percent_encode_unreserved(conduit_id),
                       text_utils::percent_encode_unreserved(conduit_auth_token));
}

std::string unreachable_text(const errors::HttpClientError& failure) {
    // Doubled braces are fmt's escape for literal ones. The failure's debug form goes in as it is,
    // without further indentation.
    return fmt::format("Error {{\n    context: \"Unable to reach service\",\n    source: {},\n}}", failure.debug());
}

}  // namespace kestrune::common::resolver

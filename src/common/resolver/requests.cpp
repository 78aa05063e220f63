#include "common/resolver/requests.hpp"

#include <fmt/format.h>

#include "common/logging/json_writer.hpp"

namespace kestrune::common::resolver {
namespace {

// The address as the resolver reads it: no port, no brackets.
std::string ip_text(const boost::asio::ip::address& address) { return address.to_string(); }

// Every byte but RFC 3986's unreserved characters as %XX.
std::string encode_value(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

void optional_string(logging::JsonWriter& writer, std::string_view key, const std::optional<std::string>& value) {
    writer.key(key);
    if (value) {
        writer.string(*value);
    } else {
        writer.null();
    }
}

}  // namespace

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
        request.client_ip_address = ip_text(peer->tcp_peer_address().address);
        if (const auto forwarded = peer->forwarded_address()) request.forwarded_for = ip_text(forwarded->address);
    }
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

std::string ResolveSessionRequest::query_reference() const {
    std::string query = fmt::format("resolveSession?sessionId={}&transport={}", encode_value(session_id),
                                    to_text(transport));
    if (client_ip_address) query += "&clientIpAddress=" + *client_ip_address;
    if (is_mainchannel) query += *is_mainchannel ? "&isMainchannel=true" : "&isMainchannel=false";
    if (extension_data) query += "&extensionData=" + encode_value(*extension_data);
    return query;
}

std::string conduit_query_reference(std::string_view conduit_id, std::string_view conduit_auth_token) {
    return fmt::format("resolveControlConduit?conduitId={}&conduitAuthToken={}", encode_value(conduit_id),
                       encode_value(conduit_auth_token));
}

std::string unreachable_text(const errors::HttpClientError& failure) {
    return fmt::format("Error {{\n    context: \"Unable to reach service\",\n    source: {},\n}}", failure.debug());
}

}  // namespace kestrune::common::resolver

#pragma once

// What the session resolver answers: the reply records of a session lookup and of a
// control-conduit lookup, their strict binding from JSON, and the routes the gateway makes
// of them. The binder accepts each record as an object (members in any order, unknown
// members skipped) or as an array of all its values in declaration order; its error texts
// follow the configuration reader's ("missing field `Port`", "invalid type: string \"8443\",
// expected u16").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json_fwd.hpp>

#include "common/errors/error.hpp"
#include "common/features/features.hpp"
#include "common/observability/log_tags/log_tags.hpp"

namespace kestrune::common::logging {
class Span;
}

namespace kestrune::common::resolver {

// The target of the session resolver's lines: its lookups, its notifications and the
// replies it could not bind.
inline constexpr std::string_view kLogTarget = "kestrune_lib::common::resolver";

using log_tags::LogTag;
using log_tags::LogTags;

// The transport over which the client reached the gateway, as the resolver sees it.
enum class TransportProtocol : std::uint8_t { Http, Quic };

// "HTTP" or "QUIC": the wire text and the display form.
[[nodiscard]] std::string_view to_text(TransportProtocol transport) noexcept;
// "Http" or "Quic".
[[nodiscard]] std::string_view debug_text(TransportProtocol transport) noexcept;
// The string form or the object form ({"QUIC":null}) of a reply value.
[[nodiscard]] errors::Result<TransportProtocol> transport_protocol_from_json(const nlohmann::json& value);

// ["b", "c"]: a host list as its debug form shows it.
[[nodiscard]] std::string debug_hosts(const std::vector<std::string>& hosts);
// None or Some(["b", "c"]): a reply's optional host list as its debug form shows it.
[[nodiscard]] std::string debug_hosts(const std::optional<std::vector<std::string>>& hosts);

// LogTags([LogTag { key: "k", value: "v" }, …])
[[nodiscard]] std::string debug_log_tags(const LogTags& tags);
[[nodiscard]] errors::Result<LogTags> log_tags_from_json(const nlohmann::json& value);

// The reply of resolveSession, fields in declaration order.
struct ResolverServiceResponse {
    std::string session_id;
    TransportProtocol transport_protocol = TransportProtocol::Http;
    std::string orbel_server_endpoint;
    std::optional<std::vector<std::string>> secondary_orbel_endpoints;
    std::uint16_t port = 0;
    std::optional<std::string> web_url_path;
    std::optional<std::string> extension_data;
    std::optional<LogTags> log_tags;
    std::optional<features::GatewayFeatures> gateway_features;
    std::optional<features::ProtocolFeatures> protocol_features;
    std::optional<bool> first_time_session_resolved;
    std::optional<std::string> health_check_address;

    [[nodiscard]] static errors::Result<ResolverServiceResponse> from_json(const nlohmann::json& value);
    // The strict reader first (duplicates at any depth, nesting, trailing text), then the binder.
    [[nodiscard]] static errors::Result<ResolverServiceResponse> from_json_text(std::string_view text);

    [[nodiscard]] std::string debug() const;

    friend bool operator==(const ResolverServiceResponse&, const ResolverServiceResponse&) = default;
};

// The reply of resolveControlConduit, fields in declaration order.
struct ControlConduitResolverServiceResponse {
    std::string endpoint;
    std::optional<std::vector<std::string>> secondary_endpoints;
    std::uint16_t port = 0;
    std::optional<LogTags> log_tags;
    std::optional<std::string> path;

    [[nodiscard]] static errors::Result<ControlConduitResolverServiceResponse> from_json(const nlohmann::json& value);
    [[nodiscard]] static errors::Result<ControlConduitResolverServiceResponse> from_json_text(std::string_view text);

    [[nodiscard]] std::string debug() const;

    friend bool operator==(const ControlConduitResolverServiceResponse&,
                           const ControlConduitResolverServiceResponse&) = default;
};

// Where a session lives.
struct Route {
    std::vector<std::string> hosts;  // primary first, then the secondary ones, as the reply gave them
    std::uint16_t port = 0;
    std::optional<std::string> web_url_path;  // always ends in "/" when present
    std::string session_id;                   // the reply's id, not the one asked for
    std::optional<std::string> extension_data;
    std::optional<LogTags> log_tags;
    std::optional<features::GatewayFeatures> gateway_features;
    std::optional<features::ProtocolFeatures> protocol_features;
    bool first_time_session_resolved = false;
    std::optional<boost::asio::ip::tcp::endpoint> health_check_address;  // what the target-host probes take

    // Never fails: an unparsable health-check address is logged at WARN (in `span`, the
    // caller's lookup) and left out.
    [[nodiscard]] static Route from_reply(ResolverServiceResponse reply, const logging::Span& span);
    [[nodiscard]] static Route from_reply(ResolverServiceResponse reply);

    [[nodiscard]] std::string debug() const;

    friend bool operator==(const Route&, const Route&) = default;
};

// Where a control conduit lives.
struct ControlConduitRoute {
    std::vector<std::string> hosts;
    std::uint16_t port = 0;
    std::optional<std::string> path;
    std::optional<LogTags> log_tags;

    [[nodiscard]] static ControlConduitRoute from_reply(ControlConduitResolverServiceResponse reply);

    [[nodiscard]] std::string debug() const;

    friend bool operator==(const ControlConduitRoute&, const ControlConduitRoute&) = default;
};

}  // namespace kestrune::common::resolver

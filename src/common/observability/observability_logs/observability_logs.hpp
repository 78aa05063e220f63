#pragma once

// The milestones of a client connection as structured events of the JSON log: target
// "json", level INFO, no message, fixed fields in a fixed order ending with
// `observability_event`. An optional field without a value is left out. Every function
// takes the connection's span first and emits at most one event.
//
// The types of the connection paths arrive here as small plain records: the caller
// fills them from its route, request, response or error.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/gateway_errors/gateway_error.hpp"
#include "common/logging/log.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "common/metric_catalogue/protocol_type.hpp"
#include "common/observability/log_tags/log_tags.hpp"
#include "common/orbel/proto/setup.hpp"

namespace kestrune::common::observability_logs {

// A session's route as the resolver found it.
struct SessionRoute {
    std::vector<std::string> hosts;  // primary endpoint first
    std::uint16_t port = 0;
    std::optional<log_tags::LogTags> log_tags;
    bool first_time_session_resolved = false;
};

// A control conduit's route as the resolver found it.
struct ConduitRoute {
    std::vector<std::string> hosts;
    std::uint16_t port = 0;
    std::optional<log_tags::LogTags> log_tags;
};

// The error of a proxied web request: the display text of its kind and the target it
// was for, when known.
struct HttpProxyErrorView {
    std::string_view kind_display;
    std::optional<metrics::HttpTargetType> target_type;
};
// "HttpProxyError[error_kind=(<kind>), http_target_type=(<target>)]", the second part
// only with a target type.
[[nodiscard]] std::string display(const HttpProxyErrorView& error);

// One header value of a request or response. Credentials (Authorization,
// Proxy-Authorization, Cookie, Set-Cookie, in any case) are always sensitive.
struct HeaderEntry {
    std::string_view name;
    std::string_view value;
    bool sensitive = false;
};

struct HttpRequestView {
    std::string_view method;  // as sent: "GET", or an extension method's text
    std::string_view uri;     // absolute ("https://host/path?q") or origin form ("/path?q")
    std::span<const HeaderEntry> headers;
};

struct HttpResponseView {
    std::uint16_t status = 0;
    std::span<const HeaderEntry> headers;
};

// The header list as one line: {"name": "value", "name": Sensitive}; names lower-cased
// in the order of their first appearance, the values of one name together, texts in
// their escaped debug form.
[[nodiscard]] std::string header_map_text(std::span<const HeaderEntry> headers);

// "client" or "server": the side that closed or caused the end.
[[nodiscard]] std::string_view closing_side_name(gateway_errors::Side side);
// The closing side of a connection that ended in `error`: "gateway" when no route was
// found, otherwise the error's side, or none when it names no side.
[[nodiscard]] std::optional<std::string_view> closing_side_of(const gateway_errors::GatewayError& error);

// ConnectionAttempt: transport_protocol, then client_name, client_version (only with a
// version), client_os, client_arch, client_hostname when the client described itself,
// and connection_metadata when given.
void connection_attempt_event(const logging::Span& span, metrics::ProtocolType transport_protocol,
                              std::optional<std::string_view> connection_metadata,
                              const proto::setup::SoftwareInfo* client_info);

// SessionResolution of a session lookup: the error's log form, or the route's fields.
void session_resolution_event(const logging::Span& span, metrics::ProtocolType transport_protocol,
                              const gateway_errors::GatewayError& error);
void session_resolution_event(const logging::Span& span, metrics::ProtocolType transport_protocol,
                              const SessionRoute& route);

// SessionResolution of a control-conduit lookup: the error's display form, or the
// route's fields without first_time_session_resolved.
void conduit_session_resolution_event(const logging::Span& span, metrics::ProtocolType transport_protocol,
                                      const HttpProxyErrorView& error);
void conduit_session_resolution_event(const logging::Span& span, metrics::ProtocolType transport_protocol,
                                      const ConduitRoute& route);

// SessionResolution of a found route. The tags workspaceId, customerFrellAccount and
// preSessionTargetHealth become fields of their own (the last of each wins); the other
// tags make up resolver_tags.
void log_route_info(const logging::Span& span, metrics::ProtocolType transport_protocol,
                    std::optional<std::string_view> host, std::uint16_t port,
                    const std::optional<log_tags::LogTags>& log_tags, std::optional<bool> first_time_session_resolved);

void successful_connection_event(const logging::Span& span, metrics::ProtocolType transport_protocol);
void host_unreachable_event(const logging::Span& span, metrics::ProtocolType transport_protocol);
void gateway_retry_event(const logging::Span& span, metrics::ProtocolType transport_protocol);

// ConnectionEnd: transport_protocol, the error's log form when there is one (`error`
// may be null), closing_side when known.
void connection_end_event(const logging::Span& span, metrics::ProtocolType transport_protocol,
                          std::optional<std::string_view> closing_side, const gateway_errors::GatewayError* error);

// HttpRequest: target_type, request_host (when the URI has an authority), request_path,
// request_method, request_headers.
void http_request_event(const logging::Span& span, metrics::HttpTargetType target_type, const HttpRequestView& request);

// HttpResponse: target_type with status_code ("200 OK") and response_headers, or with
// the error's display form.
void http_response_event(const logging::Span& span, metrics::HttpTargetType target_type,
                         const HttpResponseView& response);
void http_response_event(const logging::Span& span, metrics::HttpTargetType target_type,
                         const HttpProxyErrorView& error);

// "1.2.3": the client's version in decimal; none when it sent no version.
[[nodiscard]] std::optional<std::string> client_version_text(const proto::setup::SoftwareInfo& client_info);

}  // namespace kestrune::common::observability_logs

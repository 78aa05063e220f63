/*
 * Turns the milestones of a client connection into structured events that go out through one
 * shared log call site. Fields are collected in an EventFields object, whose emit appends the
 * event name and hands the list to the logger. The fields hold views, so a function keeps the
 * texts it builds in locals, or in call arguments, until emit has returned. Found routes of
 * sessions and conduits meet in log_route_info, failed lookups in failed_resolution_event. Header
 * lists are first reduced to one line with credential values masked, and request URIs to host and
 * path.
 */
#include "common/observability/observability_logs/observability_logs.hpp"

#include <array>
#include <cctype>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "common/logging/text_escape.hpp"
#include "common/text_forms/text_forms.hpp"

namespace kestrune::common::observability_logs {

namespace {

using logging::Field;
using logging::Level;

// The one call site of every event here. Events whose fields take work to build (header
// maps, error texts) ask it first, so that a gateway without the JSON log skips that work.
logging::CallSite& json_event_site() {
    // A function-local static is built once, on the first call, even with several threads, so the
    // enabled check and the emission ask the same site.
    static logging::CallSite site(Level::Info, "json");
    return site;
}

bool json_events_enabled() { return json_event_site().enabled(); }

// The fields of one event in the order they are added; values borrow texts that the
// caller keeps alive until `emit`.
class EventFields {
public:
    // Room for 12 covers the largest event here without a reallocation: a found route has up to 8
    // fields of its own, and emit adds the name as the ninth.
    EventFields() { fields_.reserve(12); }
    void add(std::string_view name, logging::FieldValue value) { fields_.push_back({name, value}); }
    // The field refers to the text inside the optional, so an optional that owns a string must be
    // a variable that outlives emit, not a temporary.
    template <class T>
    void add_if(std::string_view name, const std::optional<T>& value) {
        if (value) add(name, *value);
    }
    void emit(const logging::Span& span, std::string_view observability_event) {
        // This check serves the event functions that build nothing costly and so do not ask
        // themselves. The name is appended to the list itself, so a second emit on the same object
        // would carry it twice.
        if (!json_events_enabled()) return;
        add("observability_event", observability_event);
        logging::emit_event(json_event_site(), span, std::span<const Field>(fields_));
    }

private:
    std::vector<Field> fields_;
};

// The three tags that the JSON log shows as fields of their own.
constexpr std::string_view kWorkspaceIdTag = "workspaceId";
constexpr std::string_view kCustomerAccountTag = "customerFrellAccount";
constexpr std::string_view kTargetHealthTag = "preSessionTargetHealth";

// Compares whole names, so "Cookie" matches and "x-cookie" does not. A match makes header_map_text
// hide the value even when the caller has not marked the entry sensitive.
bool is_credential_header(std::string_view name) {
    static constexpr std::array<std::string_view, 4> kCredentials = {"authorization", "proxy-authorization", "cookie",
                                                                     "set-cookie"};
    for (const auto credential : kCredentials) {
        if (logging::equals_ignoring_ascii_case(name, credential)) return true;
    }
    return false;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a byte above 127 has where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The host and path of a request URI as the HttpRequest event shows them.
struct UriParts {
    std::optional<std::string> host;
    std::string path;
};

UriParts uri_parts(std::string_view uri) {
    UriParts parts;
    const auto parsed = boost::urls::parse_uri_reference(uri);
    // "/a b?x=1" fails to parse because of the space and gives the path "/a b". Without a '?',
    // find returns npos and the whole text is kept. The host stays unset either way.
    if (!parsed) {
        // Not a URI the HTTP layer would send; show what stands before the query.
        parts.path = std::string(uri.substr(0, uri.find('?')));
        return parts;
    }
    const auto& url = *parsed;
    if (url.has_authority()) parts.host = std::string(url.encoded_host());
    parts.path = std::string(url.encoded_path());
    const bool has_path_and_query = !url.encoded_path().empty() || url.has_query();
    if (parts.path.empty() && (url.has_scheme() || has_path_and_query)) parts.path.push_back('/');
    return parts;
}

}  // namespace

std::string display(const HttpProxyErrorView& error) {
    std::string out = fmt::format("HttpProxyError[error_kind=({})", error.kind_display);
    if (error.target_type) out += fmt::format(", http_target_type=({})", metrics::debug_text(*error.target_type));
    out += ']';
    return out;
}

std::string header_map_text(std::span<const HeaderEntry> headers) {
    // Names in the order of their first appearance, each with all its values.
    std::vector<std::string> names;
    // Runs parallel to names: values[i] holds the entries of names[i], as pointers into the
    // caller's list, so both vectors must grow together.
    std::vector<std::vector<const HeaderEntry*>> values;
    for (const auto& header : headers) {
        std::string name = lower(header.name);
        std::size_t index = 0;
        while (index < names.size() && names[index] != name) ++index;
        if (index == names.size()) {
            names.push_back(std::move(name));
            values.emplace_back();
        }
        values[index].push_back(&header);
    }
    fmt::memory_buffer out;
    out.push_back('{');
    bool first = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The name is written again for each of its values: entries A=1, B=2, a=3 come out as
        // {"a": "1", "a": "3", "b": "2"}. An empty list gives {}.
        for (const HeaderEntry* header : values[i]) {
            if (!first) out.append(std::string_view(", "));
            first = false;
            logging::append_debug_string(out, names[i]);
            out.append(std::string_view(": "));
            // The marker is written without quotes, which tells it apart from a header whose value
            // is the word Sensitive, since shown values go through the quoted debug form.
            if (header->sensitive || is_credential_header(header->name)) {
                out.append(std::string_view("Sensitive"));
            } else {
                logging::append_debug_string(out, header->value);
            }
        }
    }
    out.push_back('}');
    return fmt::to_string(out);
}

std::string_view closing_side_name(gateway_errors::Side side) {
    return side == gateway_errors::Side::ClientSide ? "client" : "server";
}

std::optional<std::string_view> closing_side_of(const gateway_errors::GatewayError& error) {
    // Must come before the look at error.side(): a connection terminated for want of a route
    // counts as closed by the gateway, whatever side the error names. The null test guards the
    // access to reason, as get_if returns null for other kinds.
    if (const auto* terminated = std::get_if<gateway_errors::ConnectionTerminated>(&error.kind());
        terminated != nullptr && std::holds_alternative<gateway_errors::RouteNotFound>(terminated->reason)) {
        return "gateway";
    }
    if (error.side()) return closing_side_name(*error.side());
    return std::nullopt;
}

std::optional<std::string> client_version_text(const proto::setup::SoftwareInfo& client_info) {
    // Without this test, a client that sent no version would be shown as 0.0.0, since an unset
    // protobuf message reads as its defaults.
    if (!client_info.has_version()) return std::nullopt;
    const auto& version = client_info.version();
    return fmt::format("{}.{}.{}", version.major(), version.minor(), version.revision());
}

void connection_attempt_event(const logging::Span& span, metrics::ProtocolType transport_protocol,
                              std::optional<std::string_view> connection_metadata,
                              const proto::setup::SoftwareInfo* client_info) {
    EventFields fields;
    fields.add("transport_protocol", metrics::label_value(transport_protocol));
    std::optional<std::string> version;
    if (client_info != nullptr) {
        version = client_version_text(*client_info);
        fields.add("client_name", client_info->name());
        fields.add_if("client_version", version);
        fields.add("client_os", client_info->os());
        fields.add("client_arch", client_info->arch());
        fields.add("client_hostname", client_info->hostname());
    }
    fields.add_if("connection_metadata", connection_metadata);
    fields.emit(span, "ConnectionAttempt");
}

namespace {

// SessionResolution of a failed lookup.
void failed_resolution_event(const logging::Span& span, metrics::ProtocolType transport_protocol,
                             std::string_view error_text) {
    EventFields fields;
    fields.add("error", error_text);
    fields.add("transport_protocol", metrics::label_value(transport_protocol));
    fields.emit(span, "SessionResolution");
}

}  // namespace

void session_resolution_event(const logging::Span& span, metrics::ProtocolType transport_protocol,
                              const gateway_errors::GatewayError& error) {
    if (!json_events_enabled()) return;
    failed_resolution_event(span, transport_protocol, error.log_form());
}

void session_resolution_event(const logging::Span& span, metrics::ProtocolType transport_protocol,
                              const SessionRoute& route) {
    // Only the first host is logged. Calling front() on an empty vector is undefined, so a route
    // without hosts yields no value and the host field is left out.
    const auto host = route.hosts.empty() ? std::nullopt : std::optional<std::string_view>(route.hosts.front());
    log_route_info(span, transport_protocol, host, route.port, route.log_tags, route.first_time_session_resolved);
}

void conduit_session_resolution_event(const logging::Span& span, metrics::ProtocolType transport_protocol,
                                      const HttpProxyErrorView& error) {
    if (!json_events_enabled()) return;
    failed_resolution_event(span, transport_protocol, display(error));
}

void conduit_session_resolution_event(const logging::Span& span, metrics::ProtocolType transport_protocol,
                                      const ConduitRoute& route) {
    const auto host = route.hosts.empty() ? std::nullopt : std::optional<std::string_view>(route.hosts.front());
    log_route_info(span, transport_protocol, host, route.port, route.log_tags, std::nullopt);
}

void log_route_info(const logging::Span& span, metrics::ProtocolType transport_protocol,
                    std::optional<std::string_view> host, std::uint16_t port,
                    const std::optional<log_tags::LogTags>& log_tags, std::optional<bool> first_time_session_resolved) {
    std::optional<std::string_view> workspace_id;
    std::optional<std::string_view> customer_account;
    std::optional<std::string_view> target_health;
    std::optional<std::string> resolver_tags;
    // Without tags, all four tag fields are left out. With tags present, resolver_tags is added
    // even when no others remain, holding the display of an empty list.
    if (log_tags) {
        std::vector<log_tags::LogTag> others;
        for (const auto& tag : log_tags->tags()) {
            if (tag.key == kWorkspaceIdTag) {
                workspace_id = tag.value;
            } else if (tag.key == kCustomerAccountTag) {
                customer_account = tag.value;
            } else if (tag.key == kTargetHealthTag) {
                target_health = tag.value;
            } else {
                // Copied, because the caller's tags are const while the LogTags below is given a
                // vector of its own. For workspaceId=a, region=x, workspaceId=b, only region lands
                // here and workspace_id ends as b.
                others.push_back(tag);
            }
        }
        resolver_tags = log_tags::LogTags(std::move(others)).display();
    }
    EventFields fields;
    fields.add_if("host", host);
    fields.add("port", port);
    fields.add_if("first_time_session_resolved", first_time_session_resolved);
    fields.add("transport_protocol", metrics::label_value(transport_protocol));
    fields.add_if("workspace_id", workspace_id);
    fields.add_if("customer_frell_account", customer_account);
    fields.add_if("presession_target_health", target_health);
    fields.add_if("resolver_tags", resolver_tags);
    fields.emit(span, "SessionResolution");
}

void successful_connection_event(const logging::Span& span, metrics::ProtocolType transport_protocol) {
    EventFields fields;
    fields.add("transport_protocol", metrics::label_value(transport_protocol));
    fields.emit(span, "SuccessfulConnection");
}

void host_unreachable_event(const logging::Span& span, metrics::ProtocolType transport_protocol) {
    EventFields fields;
    fields.add("transport_protocol", metrics::label_value(transport_protocol));
    fields.emit(span, "HostUnreachable");
}

void gateway_retry_event(const logging::Span& span, metrics::ProtocolType transport_protocol) {
    EventFields fields;
    fields.add("transport_protocol", metrics::label_value(transport_protocol));
    fields.emit(span, "GatewayRetry");
}

void connection_end_event(const logging::Span& span, metrics::ProtocolType transport_protocol,
                          std::optional<std::string_view> closing_side, const gateway_errors::GatewayError* error) {
    if (!json_events_enabled()) return;
    // A null error gives no value here, and so no error field in the event.
    const std::optional<std::string> error_text = error != nullptr ? std::optional(error->log_form()) : std::nullopt;
    EventFields fields;
    fields.add("transport_protocol", metrics::label_value(transport_protocol));
    fields.add_if("error", error_text);
    fields.add_if("closing_side", closing_side);
    fields.emit(span, "ConnectionEnd");
}

void http_request_event(const logging::Span& span, metrics::HttpTargetType target_type,
                        const HttpRequestView& request) {
    if (!json_events_enabled()) return;
    const UriParts uri = uri_parts(request.uri);
    const std::string headers = header_map_text(request.headers);
    EventFields fields;
    fields.add("target_type", metrics::debug_text(target_type));
    fields.add_if("request_host", uri.host);
    fields.add("request_path", uri.path);
    fields.add("request_method", request.method);
    fields.add("request_headers", headers);
    fields.emit(span, "HttpRequest");
}

void http_response_event(const logging::Span& span, metrics::HttpTargetType target_type,
                         const HttpResponseView& response) {
    if (!json_events_enabled()) return;
    const std::string status = text_forms::status_with_reason(response.status);
    const std::string headers = header_map_text(response.headers);
    EventFields fields;
    fields.add("target_type", metrics::debug_text(target_type));
    fields.add("status_code", status);
    fields.add("response_headers", headers);
    fields.emit(span, "HttpResponse");
}

// Uses the same event name as the answered case; a record with error in place of status_code and
// response_headers is what marks the failure.
void http_response_event(const logging::Span& span, metrics::HttpTargetType target_type,
                         const HttpProxyErrorView& error) {
    if (!json_events_enabled()) return;
    const std::string error_text = display(error);
    EventFields fields;
    fields.add("target_type", metrics::debug_text(target_type));
    fields.add("error", error_text);
    fields.emit(span, "HttpResponse");
}

}  // namespace kestrune::common::observability_logs

/*
 * Runs the resolver's calls as coroutines. Both lookups take the same path: open a span, resolve a
 * query against the base URL, send one POST through send_counted, sort the answer by status, bind
 * the body of a 200 and turn the reply into a route. A 404 is a successful result holding no
 * route, while failures travel as RoutingError values. Notifications share the URL and client
 * handling but record no metrics. The operations only read parts_, and the two clients in it
 * differ in whether errors show the URL's query.
 */
#include "common/resolver/resolver.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "common/http_client/http_client.hpp"
#include "common/observability/metrics/emit.hpp"
#include "common/resolver/requests.hpp"
#include "common/text_forms/text_forms.hpp"
#include "common/text_utils/tenant.hpp"
#include "common/tls/tls_builders.hpp"

namespace kestrune::common::resolver {
namespace {

using errors::Error;
using errors::RoutingError;
using http_client::ClientRequest;
using http_client::ClientResponse;
using logging::Level;
using metrics::Metric;

constexpr std::string_view kJson = "application/json";

// Returns std::unexpected rather than a full result, so one helper serves each RoutingResult type
// here, whatever its value type.
std::unexpected<RoutingError> general(Error error) {
    return std::unexpected(RoutingError(RoutingError::General{std::move(error)}));
}

// The endpoint's reference resolved against the base URL, whose path ends in "/": the base
// path gains the endpoint, the base's own query and fragment are dropped.
errors::Result<boost::urls::url> resolve_reference(const boost::urls::url& base, std::string_view reference) {
    // Parsing fails on characters a reference may not hold, such as a raw space, which is why
    // client values must be encoded before they get here.
    const auto relative = boost::urls::parse_relative_ref(reference);
    if (!relative) return errors::fail(std::error_code(relative.error()));
    boost::urls::url out;
    // Standard resolution replaces everything after the last "/" of the base path. With base path
    // "/api/" the reference "notifyEvent" gives "/api/notifyEvent"; with "/api" it would give
    // "/notifyEvent" and lose the base path.
    const auto resolved = boost::urls::resolve(base, *relative, out);
    if (!resolved) return errors::fail(std::error_code(resolved.error()));
    return out;
}

// Metrics of one call, all with the caller's protocol label.
class Meter {
public:
    explicit Meter(metrics::ProtocolType protocol) : label_{metrics::protocol_label(protocol)} {}
    void count(Metric metric) const { metrics::increment_counter(metric, labels()); }
    void response_time(Metric metric, std::chrono::steady_clock::time_point start) const {
        // Milliseconds as a double keep the fraction, so 1500 microseconds are recorded as 1.5.
        // The steady clock keeps wall-clock adjustments out of the sample.
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
        metrics::record_histogram(metric, labels(), elapsed.count());
    }

private:
    [[nodiscard]] metrics::Labels labels() const { return metrics::Labels(&label_, 1); }
    metrics::Label label_;
};

// Sends the request once. No response counts `connection_error` and gives
// ResolverUnreachable; a response records the time to its head in `response_time`.
boost::asio::awaitable<RoutingResult<ClientResponse>> send_counted(const http_client::HttpClient& client,
                                                                   ClientRequest request, const Meter& meter,
                                                                   Metric connection_error, Metric response_time) {
    // Taken before the send, so the sample includes any connecting, not just the wait for an
    // answer. A failed send adds no sample.
    const auto start = std::chrono::steady_clock::now();
    auto sent = co_await client.send(std::move(request));
    if (!sent) {
        meter.count(connection_error);
        // The failure is flattened to text here, so whether that text shows the URL's query
        // depends on which client the caller passed in.
        co_return std::unexpected(RoutingError(RoutingError::ResolverUnreachable{unreachable_text(sent.error())}));
    }
    meter.response_time(response_time, start);
    // The response is moved out with its body still unread; the caller checks the status first and
    // reads the body only if it needs it.
    co_return std::move(*sent);
}

// "{prefix}200 OK", "{prefix}599 <unknown status code>".
Error status_error(std::string_view prefix, unsigned status) {
    return Error(fmt::format("{}{}", prefix, text_forms::status_with_reason(static_cast<std::uint16_t>(status))));
}

// The request as the DEBUG lines show it.
std::string request_debug(const ClientRequest& request) {
    std::string headers;
    // Two fields come out as "accept": "application/json", "content-type": "application/json".
    // Names and values are quoted separately, so a comma inside a value can't be taken for a
    // separator.
    for (const auto& field : request.fields) {
        if (!headers.empty()) headers += ", ";
        headers += errors::debug_quote(field.name) + ": " + errors::debug_quote(field.value);
    }
    // The triple braces print one literal pair around the header list. A version that has no text
    // form shows as "HTTP/?" instead of failing the log line.
    return fmt::format("Request {{ method: {}, url: {}, version: {}, headers: {{{}}}, body: {} }}", request.method,
                       errors::debug_quote(request.url.buffer()),
                       http_client::version_text(request.version).value_or("HTTP/?"), headers,
                       errors::debug_quote(request.body));
}

// The response's debug form with its URL shown without the query (the conduit's token
// travels there).
std::string debug_without_query(const ClientResponse& response) {
    // Works on the finished debug text: each occurrence of the full URL is replaced by the same
    // URL cut before "?", so "/resolveControlConduit?conduitId=c1" becomes
    // "/resolveControlConduit".
    std::string text = response.debug();
    const std::string full(response.url().buffer());
    boost::urls::url bare = response.url();
    bare.remove_query();
    const std::string shown(bare.buffer());
    // The search resumes behind the inserted text. For a URL without a query the replacement
    // equals the match, and searching again from the same place would never end. The empty check
    // is needed for the same reason, since an empty string is found everywhere.
    for (auto at = text.find(full); !full.empty() && at != std::string::npos; at = text.find(full, at + shown.size())) {
        text.replace(at, full.size(), shown);
    }
    return text;
}

}  // namespace

// Only the TLS step reports a failure. Both clients come from one builder and therefore share
// timeouts and TLS settings.
RoutingResult<std::shared_ptr<Resolver>> Resolver::create(const config::ResolverConfig& config) {
    const auto tls_source = config::tls_client_config(config);
    auto tls = tls::ClientTlsConfigBuilder(tls_source).build();
    if (!tls) return general(std::move(tls.error()).context("Unable to build http request"));

    http_client::HttpClientBuilder builder;
    builder.connect_timeout(config::to_steady(config.http_establish_timeout))
        .request_timeout(config::to_steady(config.max_request_duration))
        .hide_url_in_errors(false);
    Parts parts;
    parts.url = config.url;
    parts.client = builder.build(*tls);
    // Changes the builder that made the first client, so the order matters: this has to come after
    // the build of the client that shows URLs.
    parts.hiding_client = builder.hide_url_in_errors(true).build(*tls);
    parts.send_is_mainchannel = config.send_is_mainchannel;
    parts.send_login_notifications = config.send_login_notifications;
    parts.extension_data_required = config.extension_data_required;
    return std::make_shared<Resolver>(std::move(parts));
}

// The arguments are taken by value because the coroutine suspends while it waits on the network,
// and its frame must own them until then. The frame holds only a pointer to the Resolver itself,
// so the caller must keep its shared_ptr until the call has finished.
boost::asio::awaitable<RoutingResult<std::optional<Route>>> Resolver::lookup(
    logging::Span parent, std::optional<connection_peer::ConnectionPeer> connection_peer, std::string session_id,
    metrics::ProtocolType protocol_type, std::optional<bool> is_mainchannel,
    std::optional<std::string> extension_data) const {
    // These texts are named locals because the span's fields are given as string_views into them.
    const std::string peer_text = connection_peer ? "Some(" + connection_peer->debug() + ")" : "None";
    const std::string flag_text = is_mainchannel ? fmt::format("Some({})", *is_mainchannel) : "None";
    const std::string extension_text = extension_data ? "Some(" + errors::debug_quote(*extension_data) + ")"
                                                      : std::string("None");
    const auto span = logging::Span::create(Level::Info, kLogTarget, "Resolver lookup",
                                            {{"connection_peer", std::string_view(peer_text)},
                                             {"session_id", std::string_view(session_id)},
                                             {"protocol_type", metrics::debug_text(protocol_type)},
                                             {"is_mainchannel", std::string_view(flag_text)},
                                             {"extension_data", std::string_view(extension_text)}},
                                            parent);

    // Checked before anything is sent or counted, so a refused request leaves no trace in the
    // metrics. Only absence is refused: extension data that is present but empty passes.
    if (parts_.extension_data_required && !extension_data) {
        co_return std::unexpected(RoutingError(RoutingError::ORBELExtensionDataNotPresentInRequest{}));
    }
    const auto body = ResolveSessionRequest::make(connection_peer, session_id, protocol_type, is_mainchannel,
                                                  parts_.send_is_mainchannel, extension_data);
    // Kept for the comparison with the reply's transport further down.
    const TransportProtocol transport = body.transport;
    auto url = resolve_reference(parts_.url, body.query_reference());
    if (!url) co_return general(std::move(url.error()).context("Unable to create query"));

    // The session's values travel twice, in the query and in the JSON body, both rendered from the
    // same object.
    ClientRequest request{"POST",
                          std::move(*url),
                          11,
                          {{"accept", std::string(kJson)}, {"content-type", std::string(kJson)}},
                          body.to_json_text()};
    const Meter meter(protocol_type);
    auto sent = co_await send_counted(*parts_.client, std::move(request), meter,
                                      Metric::SessionResolverConnectionErrorCount, Metric::SessionResolverResponseTime);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    ClientResponse& response = *sent;
    KLOG_INFO(span, "HTTP Response: {}", response.debug());

    // After a response has arrived, each return from here on has counted exactly one of forbidden,
    // not found, invalid or success. Other 2xx codes are not accepted either: a 204 ends as
    // "Unexpected status code: 204 No Content".
    switch (response.status()) {
        case 200: break;
        case 403:
            meter.count(Metric::SessionResolverClientForbidden);
            co_return std::unexpected(RoutingError(RoutingError::ClientForbidden{}));
        case 404: meter.count(Metric::SessionResolverNotFoundCount); co_return std::nullopt;
        default:
            meter.count(Metric::SessionResolverInvalidResponseCount);
            co_return general(status_error("Unexpected status code: ", response.status()));
    }

    auto text = co_await response.read_all();
    // A body that can't be read and a body that can't be bound join here, so both count as an
    // invalid response and carry the same context.
    errors::Result<ResolverServiceResponse> reply = text ? ResolverServiceResponse::from_json_text(*text)
                                                         : std::unexpected(std::move(text.error()));
    if (!reply) {
        meter.count(Metric::SessionResolverInvalidResponseCount);
        co_return general(std::move(reply.error()).context("Unable to parse response"));
    }
    // Rendered once for both log lines, and before the reply is moved into the route.
    const std::string reply_debug = reply->debug();
    KLOG_INFO(span, "Resolver response: {}", reply_debug);
    const std::string secondary = debug_hosts(reply->secondary_orbel_endpoints);
    // The two branches differ in one field. When the reply leaves out first_time_session_resolved
    // the line omits it too, so a logged false means the resolver really said false.
    if (reply->first_time_session_resolved) {
        KLOG_AT(Level::Debug, "json", span,
                {{"transport_protocol", to_text(reply->transport_protocol)},
                 {"orbel_server_endpoint", std::string_view(reply->orbel_server_endpoint)},
                 {"secondary_orbel_endpoints", std::string_view(secondary)},
                 {"port", reply->port},
                 {"first_time_session_resolved", *reply->first_time_session_resolved},
                 {"resolver_response_session_id", std::string_view(reply->session_id)}},
                "Resolver response: {}", reply_debug);
    } else {
        KLOG_AT(Level::Debug, "json", span,
                {{"transport_protocol", to_text(reply->transport_protocol)},
                 {"orbel_server_endpoint", std::string_view(reply->orbel_server_endpoint)},
                 {"secondary_orbel_endpoints", std::string_view(secondary)},
                 {"port", reply->port},
                 {"resolver_response_session_id", std::string_view(reply->session_id)}},
                "Resolver response: {}", reply_debug);
    }
    // Comes after the logging, so a mismatched reply can still be seen in full. A QUIC lookup
    // answered with HTTP fails with "Transports don't match: expected QUIC, received HTTP" and
    // counts as an invalid response.
    if (reply->transport_protocol != transport) {
        meter.count(Metric::SessionResolverInvalidResponseCount);
        co_return general(Error(fmt::format("Transports don't match: expected {}, received {}", to_text(transport),
                                            to_text(reply->transport_protocol))));
    }

    meter.count(Metric::SessionResolverSuccessCount);
    // An absent flag is treated like false.
    if (reply->first_time_session_resolved.value_or(false)) {
        KLOG_INFO(span, "Session {} resolved for the first time.", session_id);
        // The tenant is derived from the session id that was asked for, not from the one in the
        // reply, which may differ.
        const metrics::Label labels[] = {metrics::protocol_label(protocol_type),
                                         {metrics::kTenantLabel, text_utils::tenant(session_id)}};
        metrics::increment_counter(Metric::SessionFirstTimeResolvedCount, labels);
    }
    // The span goes along so that a warning about the health-check address is logged under this
    // lookup. The reply is moved from here and must not be used afterwards.
    co_return Route::from_reply(std::move(*reply), span);
}

// Follows the session lookup with fewer cases: 403 has no error of its own and falls under
// unexpected statuses, and there is no transport to compare. The token is kept out of logs and
// errors at each step, so a new log line here must not print the request or the response's plain
// debug form.
boost::asio::awaitable<RoutingResult<std::optional<ControlConduitRoute>>> Resolver::control_conduit_lookup(
    logging::Span parent, std::string conduit_id, std::string conduit_auth_token) const {
    const auto span = logging::Span::create(
        Level::Info, kLogTarget, "Resolver control conduit lookup",
        {{"conduit_id", std::string_view(conduit_id)}, {"conduit_auth_token", std::string_view("[redacted]")}}, parent);

    auto url = resolve_reference(parts_.url, conduit_query_reference(conduit_id, conduit_auth_token));
    // The parser's error names what it refused, never the text: the token stays out.
    if (!url) co_return general(std::move(url.error()).context("Unable to create query"));

    // The parameters are all in the query, so the body is empty and no content type is sent.
    ClientRequest request{"POST", std::move(*url), 11, {{"accept", std::string(kJson)}}, {}};
    // No protocol is passed in for a conduit, so its metrics are labelled as HTTP.
    const Meter meter(metrics::ProtocolType::Http);
    // The hiding client is required here: send_counted copies the failure's debug form into the
    // error, and with the other client that could include the query and its token.
    auto sent = co_await send_counted(*parts_.hiding_client, std::move(request), meter,
                                      Metric::ControlConduitResolverConnectionErrorCount,
                                      Metric::ControlConduitResolverResponseTime);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    ClientResponse& response = *sent;
    // The response's own debug form contains the request URL, hence the version without the query.
    KLOG_INFO(span, "HTTP Response: {}", debug_without_query(response));

    switch (response.status()) {
        case 200: break;
        case 404: meter.count(Metric::ControlConduitResolverNotFoundCount); co_return std::nullopt;
        default:
            meter.count(Metric::ControlConduitResolverInvalidResponseCount);
            co_return general(status_error("Unexpected status code: ", response.status()));
    }

    auto text = co_await response.read_all();
    errors::Result<ControlConduitResolverServiceResponse> reply =
        text ? ControlConduitResolverServiceResponse::from_json_text(*text) : std::unexpected(std::move(text.error()));
    // As in the session lookup, read failures and binding failures are counted and reported alike.
    if (!reply) {
        meter.count(Metric::ControlConduitResolverInvalidResponseCount);
        co_return general(std::move(reply.error()).context("Unable to parse control conduit resolver response"));
    }
    const std::string reply_debug = reply->debug();
    KLOG_INFO(span, "Control Conduit resolver response: {}", reply_debug);
    KLOG_AT(Level::Debug, "json", span, {{"endpoint", std::string_view(reply->endpoint)}, {"port", reply->port}},
            "Control conduit resolver response: {}", reply_debug);
    meter.count(Metric::ControlConduitResolverSuccessCount);
    co_return ControlConduitRoute::from_reply(std::move(*reply));
}

// Reports failure to the caller as a General error and leaves it to the caller whether a lost
// notification matters. No metric is recorded on any path.
boost::asio::awaitable<RoutingResult<void>> Resolver::send_notification_event(
    logging::Span parent, notification_events::LoginAttempt event) const {
    const auto span = logging::Span::create(Level::Debug, kLogTarget, "Resolver notifications",
                                            {{"EventType", event.event_type_text()}}, parent);
    // Tested before the URL is built or the event rendered, so a disabled setting costs little
    // more than the span and one debug line.
    if (!parts_.send_login_notifications) {
        KLOG_DEBUG(span, "Sending notification is disabled");
        co_return RoutingResult<void>{};
    }
    auto url = resolve_reference(parts_.url, "notifyEvent");
    if (!url) co_return general(std::move(url.error()).context("Cannot create url for notification event"));
    // This JSON value only supplies log fields; the body that is sent comes from to_json_text.
    const nlohmann::json value = event.to_json_value();
    ClientRequest request{"POST",
                          std::move(*url),
                          11,
                          {{"accept", std::string(kJson)}, {"content-type", std::string(kJson)}},
                          event.to_json_text()};

    // A member that is missing or not a string gives the not-available text, so the log line can
    // be written for an event lacking either field.
    const auto member = [&value](const char* key) -> std::string {
        const auto it = value.find(key);
        return it != value.end() && it->is_string() ? it->get<std::string>() : std::string(text_forms::kNotAvailable);
    };
    // Must be rendered before the send, which moves the request away.
    const std::string request_text = request_debug(request);
    const std::string session_id = member("SessionId");
    const std::string client_ip_address = member("ClientIpAddress");
    KLOG_DEBUG(span, "Sending notification event: {}", request_text);
    KLOG_AT(Level::Debug, "json", span,
            {{"session_id", std::string_view(session_id)}, {"client_ip_address", std::string_view(client_ip_address)}},
            "Sending notification event: {}", request_text);

    // Calls the client directly instead of send_counted, so an unreachable service gives General
    // here and not ResolverUnreachable.
    auto sent = co_await parts_.client->send(std::move(request));
    if (!sent) co_return general(sent.error().to_error().context("Cannot reach notification event service"));
    KLOG_DEBUG(span, "Received notification response: {}", sent->debug());
    const unsigned status = sent->status();
    // The full 2xx range counts as delivered, unlike the lookups, which need exactly 200. A 204
    // succeeds, while a 302 or a 404 fails with its code in the text. The response body is not
    // read, as nothing depends on it.
    if (status < 200 || status > 299) {
        co_return general(status_error("Notification event failure with code: ", status));
    }
    co_return RoutingResult<void>{};
}

}  // namespace kestrune::common::resolver

/*
 * Turns a request's path and headers into an ordered list of upstream URLs, or into the error that
 * shapes the reply. A first, synchronous step classifies the path and either finishes or names the
 * lookup still needed; a second, awaited step runs that lookup and builds one URL for each host of
 * the route it gets back. Session and static URLs pass through the same two-stage join, while
 * control conduit URLs are put together from host, port and path directly. The routing methods are
 * const and work from the parts set at construction.
 */
#include "http/proxy/httprouter/http_request_router.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "common/config/validate/helpers.hpp"
#include "common/logging/text_escape.hpp"
#include "common/observability/observability_logs/observability_logs.hpp"
#include "common/pem/pem.hpp"
#include "common/text_utils/url_text.hpp"
#include "common/url/path_rules.hpp"
#include "http/proxy/httprouter/base64.hpp"
#include "http/proxy/httprouter/header_text.hpp"

// g++ 12 at -O2 inlines the coroutine-frame allocation of Asio (aligned_alloc, behind the
// frame's operator new) into some coroutines of this file but not the frame's operator
// delete, which frees the frame through the same allocator, and warns of a mismatched
// delete: a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::http::httprouter {

namespace {

constexpr std::string_view kLogTarget = "kestrune_lib::http::httprouter";

namespace errs = common::errors;
using common::metrics::HttpTargetType;
using errors::HttpProxyErrorKind;

// Has no leading slash because from_str steps over an optional one before comparing.
constexpr std::string_view kResourcePrefix = "resource/";
// Compared with the full request path, not with the relative path taken from it.
constexpr std::string_view kManagementPath = "/management";
constexpr std::string_view kForwardRefused = "Invalid request, cannot build forward url";
// Declined keeps a view of this text, which is valid for as long as the program runs because the
// literal has static storage.
constexpr std::string_view kNoStaticServer =
    "Cannot route request to static server if no web-resources endpoint defined";

// The result is a view into the caller's text, so it lives no longer than that text. Blank or
// empty input gives an empty view.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

HttpProxyError bad_request(std::string text) { return HttpProxyError(HttpProxyErrorKind::BadRequest{std::move(text)}); }

HttpProxyError general(std::string message) { return HttpProxyError::general(errs::Error(std::move(message))); }

// The cause becomes the innermost error and the context is wrapped around it.
HttpProxyError general_over(std::string context, std::string cause) {
    return HttpProxyError::general(errs::Error(std::move(cause)).context(std::move(context)));
}

// Adds the target type to a failure and passes a success through unchanged. join_base_url serves
// both session and static targets and so cannot name the type itself; its callers add it here.
template <class T>
ProxyResult<T> labelled(ProxyResult<T> result, HttpTargetType type) {
    if (!result) return std::unexpected(std::move(result.error()).with_target_type(type));
    return result;
}

}  // namespace

// ---- Resource paths ----------------------------------------------------------------

errs::Result<std::optional<ParsedOrbelRelativePath>> ParsedOrbelRelativePath::from_str(std::string_view relative_path) {
    // "^([/]?resource/[^/]*/)([^/]+)(/.+)$", where "." takes anything but a line feed.
    std::size_t at = relative_path.starts_with('/') ? 1 : 0;
    // Skipping the optional slash leaves `at` at 0 or 1, and it is 1 only when that character
    // exists, so substr cannot throw on a short or empty path.
    if (relative_path.substr(at, kResourcePrefix.size()) != kResourcePrefix) return std::nullopt;
    at += kResourcePrefix.size();
    // Finds the slash that closes the free segment. With "resource/a/czE=/x", `at` is 9,
    // prefix_end is 10 and session_end is 15, which gives the prefix "resource/a/", the segment
    // "czE=" and the suffix "/x". The free segment may be empty, the session segment may not.
    const auto prefix_end = relative_path.find('/', at);
    if (prefix_end == std::string_view::npos) return std::nullopt;
    const auto session_end = relative_path.find('/', prefix_end + 1);
    if (session_end == std::string_view::npos || session_end == prefix_end + 1) return std::nullopt;
    const std::string_view suffix = relative_path.substr(session_end);
    // A lone "/" after the session segment is not enough; at least one more character must follow.
    // The line feed rule applies to the suffix alone.
    if (suffix.size() < 2 || suffix.find('\n') != std::string_view::npos) return std::nullopt;

    // From here on the path has the resource form, so a bad session segment is an error and no
    // longer "none". The caller turns that into a bad request instead of trying the other routes.
    const std::string_view encoded = relative_path.substr(prefix_end + 1, session_end - prefix_end - 1);
    std::vector<std::uint8_t> decoded;
    KESTRUNE_TRY_ASSIGN(decoded, decode_base64_strict(encoded));
    std::string session_id(decoded.begin(), decoded.end());
    // Decoded bytes can hold any value, while the id is later recorded in the span and put into
    // messages as text, so it must be valid UTF-8. "czE=" decodes to "s1" and passes.
    if (const auto invalid = common::logging::first_invalid_utf8(session_id)) {
        return errs::fail(fmt::format("invalid utf-8 sequence of 1 bytes from index {}", *invalid));
    }
    return ParsedOrbelRelativePath{std::string(relative_path.substr(0, prefix_end + 1)), std::move(session_id),
                                   std::string(suffix)};
}

// Encodes whatever session_id holds now, not the segment first parsed. orbel_targets relies on
// this: it swaps the id and then asks for the text.
std::string ParsedOrbelRelativePath::text() const {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(session_id.data());
    return prefix + common::tls::encode_base64({bytes, session_id.size()}) + suffix;
}

HttpProxyError Declined::error() const {
    return {HttpProxyErrorKind::Rejection{std::string(reason)}, HttpTargetType::StaticWebServer};
}

// ---- Construction ------------------------------------------------------------------

HttpRequestRouter::HttpRequestRouter(Parts parts)
    : parts_(std::move(parts)), base_url_(boost::urls::parse_absolute_uri(kBaseUrl).value()) {}

errs::Result<boost::urls::url> HttpRequestRouter::normalise_web_resources_url(const boost::urls::url& url) {
    std::string_view text = url.buffer();
    while (text.ends_with('/')) text.remove_suffix(1);
    const std::string normalised = std::string(text) + "/";
    const auto parsed = boost::urls::parse_absolute_uri(normalised);
    if (!parsed) return errs::fail(parsed.error().message());
    // The parse result is only a view into the local string, so an owning copy has to be made
    // before returning.
    return boost::urls::url(*parsed);
}

// Builds the URL processor, then the resolver, then the static URL, and stops at the first
// failure, so a caller gets either a complete router or an error.
errs::Result<std::shared_ptr<HttpRequestRouter>> HttpRequestRouter::create(const common::config::Config& config) {
    auto processor = url_processor::UrlProcessor::with_web_url_path_regex_and_allowed_paths(
        config.gateway.web_url_path_regex.pattern(), config.web_resources.allowed_paths);
    KESTRUNE_TRY_CONTEXT(processor, "Url Processor initialization failed");
    auto resolver = common::resolver::Resolver::create(config.resolver);
    if (!resolver) return std::unexpected(resolver.error().to_error().context("Resolver initialization failed"));
    Parts parts{.resolver = std::move(*resolver),
                .url_processor = std::move(*processor),
                .web_resources_url = std::nullopt,
                .control_conduit_enabled = false};
    // A missing URL is a valid setup: sessions and the control conduit still route, and allowed
    // paths that reach the static branch are declined.
    if (config.web_resources.url) {
        KESTRUNE_TRY_ASSIGN(parts.web_resources_url, normalise_web_resources_url(*config.web_resources.url));
        KLOG_INFO("Unauthenticated resources forward url {}.", parts.web_resources_url->buffer());
    } else {
        KLOG_INFO("No unauthenticated resources forward url defined");
    }
    parts.control_conduit_enabled = config.control_conduit.enabled;
    return std::make_shared<HttpRequestRouter>(std::move(parts));
}

// ---- Routing -----------------------------------------------------------------------

boost::asio::awaitable<ProxyResult<std::vector<HttpTarget>>> HttpRequestRouter::route_request(
    common::logging::Span span, const RouteRequest& request) const {
    // The first step borrows the span, so it has to run before the span is moved into the second.
    auto step = route_without_lookup(span, request.view());
    co_return co_await route_with_lookup(std::move(span), request, std::move(step));
}

// Tries the outcomes in a fixed order: redirect, session, control conduit, forbidden, declined,
// static server. The order matters, since a resource path becomes a session lookup without passing
// the allowed-path check, and so does a management path while the conduit is enabled.
RoutingStep HttpRequestRouter::route_without_lookup(const common::logging::Span& span, const RouteView& request) const {
    using Routed = ProxyResult<std::vector<HttpTarget>>;
    const std::string_view path = request.path;
    // Only the extraction sees the trimmed path; the redirect, management and allowed-path checks
    // below use the path as received.
    auto relative = parts_.url_processor.extract_relative_path(trim(path));
    if (!relative) {
        return Routed(std::unexpected(
            HttpProxyError::general(std::move(relative.error()).context("Failed to extract relative path"))));
    }
    KLOG_DEBUG(span, "Extracted relative_path={} from full path={}", *relative, path);
    // All leading slashes go, so "//a" and "/a" are treated alike, and the prefix parsed from this
    // text starts with "resource/" and no slash.
    std::string_view sanitised = *relative;
    while (sanitised.starts_with('/')) sanitised.remove_prefix(1);
    KLOG_DEBUG(span, "Extracted sanitized relative_path={}", sanitised);

    // The root was asked for without its final slash. A browser would resolve the page's relative
    // links against the parent path, so the client is sent to the slashed form: "/web" with query
    // "a=1" becomes "/web/?a=1". A query that is present but empty still keeps its "?".
    if (sanitised.empty() && !path.ends_with('/')) {
        std::string location = request.query ? fmt::format("{}/?{}", path, *request.query) : fmt::format("{}/", path);
        // The location repeats text from the request and will be sent as a header value, so it is
        // checked before the redirect is made.
        if (!common::config::validate::is_valid_http_header_value(location))
            return Routed(std::unexpected(general_over("failed to parse URI header", "failed to parse header value")));
        return Routed(std::unexpected(HttpProxyError(HttpProxyErrorKind::Redirect{std::move(location)})));
    }

    auto parsed = ParsedOrbelRelativePath::from_str(sanitised);
    if (!parsed)
        return Routed(std::unexpected(bad_request("Unable to extract session-id: " + parsed.error().display())));
    if (*parsed) {
        span.record("session_id", (*parsed)->session_id);
        std::optional<std::string> extension_data;
        // The header value is a view into the request, so it is copied; the step may outlive the
        // headers it was read from. An unreadable value counts as absent and does not fail the
        // request.
        if (const auto value = header_text(request.headers, "ORBEL-Extension-Data")) extension_data.emplace(*value);
        return SessionLookup{std::move(**parsed), std::move(extension_data)};
    }

    // Matches "/management" itself and anything below "/management/", but not "/managementx". With
    // the conduit disabled such a path gets no special treatment and goes on to the allowed-path
    // check.
    const bool management = path.starts_with(kManagementPath) &&
                            (path.size() == kManagementPath.size() || path[kManagementPath.size()] == '/');
    if (management && parts_.control_conduit_enabled) return ConduitLookup{};

    if (!parts_.url_processor.is_allowed(path)) {
        return Routed(std::unexpect, HttpProxyErrorKind::Forbidden{std::string(path)}, HttpTargetType::StaticWebServer);
    }
    // Without a web-resources URL, every request that comes this far (every 404) ends here.
    if (!parts_.web_resources_url) return Declined{kNoStaticServer};
    auto url = labelled(join_base_url(*parts_.web_resources_url, sanitised), HttpTargetType::StaticWebServer);
    if (!url) return Routed(std::unexpected(std::move(url.error())));
    return Routed(std::vector<HttpTarget>{{std::move(*url), std::nullopt, HttpTargetType::StaticWebServer}});
}

// Acts on the variant left by the first step. The step and the span are taken by value and so live
// in this coroutine's frame during the wait; the inner coroutines hold references to that span and
// to the request. A finished step is handed back without waiting.
boost::asio::awaitable<ProxyResult<std::vector<HttpTarget>>> HttpRequestRouter::route_with_lookup(
    common::logging::Span span, const RouteRequest& request, RoutingStep step) const {
    if (auto* session = std::get_if<SessionLookup>(&step)) {
        co_return co_await route_to_orbel(span, request.peer, std::move(session->parsed),
                                          std::move(session->extension_data));
    }
    if (std::holds_alternative<ConduitLookup>(step)) co_return co_await route_to_control_conduit(span, request);
    if (const auto* declined = std::get_if<Declined>(&step)) co_return std::unexpected(declined->error());
    co_return std::move(std::get<ProxyResult<std::vector<HttpTarget>>>(step));
}

ProxyResult<boost::urls::url> HttpRequestRouter::join_base_url(const boost::urls::url& target,
                                                               std::string_view relative_path) const {
    using common::url::JoinError;
    auto normalised = common::url::join_under(base_url_, relative_path);
    if (!normalised) {
        if (normalised.error().kind == JoinError::Kind::OutsideBase)
            return std::unexpected(bad_request(std::string(kForwardRefused)));
        return std::unexpected(bad_request(fmt::format("Invalid request, cannot join relative path '{}': {}",
                                                       relative_path, normalised.error().text)));
    }
    // Cutting by length depends on the first join having kept its result under the placeholder; a
    // result outside it has already been refused above.
    const std::string_view rest = normalised->buffer().substr(base_url_.buffer().size());
    auto joined = common::url::join_under(target, rest);
    if (!joined) {
        if (joined.error().kind == JoinError::Kind::OutsideBase)
            return std::unexpected(bad_request(std::string(kForwardRefused)));
        // Any failure of the first join is a bad request. In the second join only leaving the base
        // is one, and other failures are reported as general errors.
        return std::unexpected(general_over("Failed to join relative path", joined.error().text));
    }
    return std::move(*joined);
}

// Returns its errors without a target type, unlike the static branch of route_without_lookup,
// which labels them.
ProxyResult<boost::urls::url> HttpRequestRouter::route_to_static_web_server(std::string_view relative_path) const {
    if (!parts_.web_resources_url) {
        return std::unexpected(HttpProxyError(HttpProxyErrorKind::Rejection{std::string(kNoStaticServer)}));
    }
    return join_base_url(*parts_.web_resources_url, relative_path);
}

// Builds the whole list or fails: one host that cannot be turned into a URL discards the targets
// already made. Hosts are neither sorted nor deduplicated, so the handler sees them in the order
// of the route.
ProxyResult<std::vector<HttpTarget>> HttpRequestRouter::orbel_targets(const common::resolver::Route& route,
                                                                      ParsedOrbelRelativePath parsed) const {
    if (!route.web_url_path)
        return std::unexpected(general("Missing web-url-path in Route").with_target_type(HttpTargetType::Orbel));
    // The id in the client's path served only as the lookup key. The target gets the id named by
    // the route, encoded again into the same place in the path.
    parsed.session_id = route.session_id;
    const std::string relative_path = parsed.text();
    std::vector<HttpTarget> targets;
    for (const auto& host : route.hosts) {
        const std::string text = fmt::format("https://{}:{}", common::text_utils::escape_host_for_url(host),
                                             route.port);
        // The parsed base is a view into `text`, which must therefore stay alive until the web
        // path has been resolved against it.
        const auto base = boost::urls::parse_absolute_uri(text);
        if (!base) {
            return std::unexpected(
                general_over(fmt::format("failed to build target URL from host: '{}' and port: '{}'", host, route.port),
                             base.error().message())
                    .with_target_type(HttpTargetType::Orbel));
        }
        boost::urls::url with_path;
        const auto web_path = boost::urls::parse_uri_reference(*route.web_url_path);
        const auto attached = web_path ? boost::urls::resolve(*base, *web_path, with_path)
                                       : boost::urls::result<void>(web_path.error());
        if (!attached) {
            return std::unexpected(
                general_over(fmt::format("failed to attach web_url_path: '{}' to target URL", *route.web_url_path),
                             attached.error().message())
                    .with_target_type(HttpTargetType::Orbel));
        }
        auto url = labelled(join_base_url(with_path, relative_path), HttpTargetType::Orbel);
        if (!url) return std::unexpected(std::move(url.error()));
        targets.push_back({std::move(*url), route.extension_data, HttpTargetType::Orbel});
    }
    // Reached when the route lists no hosts. Failing here means that a successful result holds at
    // least one target.
    if (targets.empty()) {
        return std::unexpected(general("Failed to construct URL for any host").with_target_type(HttpTargetType::Orbel));
    }
    return targets;
}

ProxyResult<std::vector<HttpTarget>> HttpRequestRouter::conduit_targets(
    const common::resolver::ControlConduitRoute& route, std::string_view request_path) {
    std::string path(request_path);
    // The route's path wins over the request's. A missing leading slash is added, because the path
    // follows the port directly in the URL text: "x/y" becomes "/x/y", and an empty path becomes
    // "/".
    if (route.path) path = route.path->starts_with('/') ? *route.path : "/" + *route.path;
    std::vector<HttpTarget> targets;
    for (const auto& host : route.hosts) {
        const std::string text = fmt::format("https://{}:{}{}", common::text_utils::escape_host_for_url(host),
                                             route.port, path);
        const auto url = boost::urls::parse_absolute_uri(text);
        if (!url) {
            return std::unexpected(
                general_over(fmt::format("failed to build target URL from host: '{}', port: '{}' and path: '{}'", host,
                                         route.port, path),
                             url.error().message())
                    .with_target_type(HttpTargetType::ControlConduit));
        }
        // Copies the parsed view into an owning URL, since `text` ends with this turn of the loop.
        targets.push_back({boost::urls::url(*url), std::nullopt, HttpTargetType::ControlConduit});
    }
    if (targets.empty()) {
        return std::unexpected(
            general("Failed to construct URL for any host").with_target_type(HttpTargetType::ControlConduit));
    }
    return targets;
}

boost::asio::awaitable<ProxyResult<std::vector<HttpTarget>>> HttpRequestRouter::route_to_orbel(
    const common::logging::Span& span, const common::connection_peer::ConnectionPeer& peer,
    ParsedOrbelRelativePath parsed, std::optional<std::string> extension_data) const {
    std::string session_id = parsed.session_id;
    auto looked_up = co_await parts_.resolver->lookup(span, peer, session_id, common::metrics::ProtocolType::Http,
                                                      std::nullopt, std::move(extension_data));
    // Two layers are checked: a failed lookup is a general error, while a lookup that worked but
    // found nothing is RouteNotFound.
    if (!looked_up) {
        co_return std::unexpected(HttpProxyError::general(
            looked_up.error(), fmt::format("Failed to lookup session '{}'", session_id), HttpTargetType::Orbel));
    }
    if (!*looked_up) {
        co_return std::unexpected(HttpProxyError(HttpProxyErrorKind::RouteNotFound{session_id}, HttpTargetType::Orbel));
    }
    const auto& route = **looked_up;
    // A route without a web path is not logged as found, because orbel_targets rejects it straight
    // afterwards.
    if (route.web_url_path) {
        KLOG_INFO(span,
                  "Route found. Target destination addresses: '{}' | port: {} | web_url_path: '{}' | target "
                  "session_id: '{}'",
                  common::resolver::debug_hosts(route.hosts), route.port, *route.web_url_path, route.session_id);
        if (route.log_tags) span.record("tags", route.log_tags->display());
    }
    co_return orbel_targets(route, std::move(parsed));
}

boost::asio::awaitable<ProxyResult<std::vector<HttpTarget>>> HttpRequestRouter::route_to_control_conduit(
    const common::logging::Span& span, const RouteRequest& request) const {
    // A request refused here returns before any lookup and without a resolution event. The pair
    // holds views into the request's headers, and both are copied before the wait.
    auto validated = validate_control_conduit_request(span, request.method, request.headers);
    if (!validated) co_return std::unexpected(std::move(validated.error()));
    std::string conduit_id(validated->first);
    std::string token(validated->second);
    auto looked_up = co_await parts_.resolver->control_conduit_lookup(span, conduit_id, std::move(token));

    // Folds a failed lookup and a missing route into one error, so that both pass through the
    // single place below that reports the failure event.
    ProxyResult<common::resolver::ControlConduitRoute> route =
        [&]() -> ProxyResult<common::resolver::ControlConduitRoute> {
        if (!looked_up) {
            return std::unexpected(HttpProxyError::general(looked_up.error(),
                                                           fmt::format("Failed to lookup conduit '{}'", conduit_id),
                                                           HttpTargetType::ControlConduit));
        }
        if (!*looked_up) {
            return std::unexpected(
                HttpProxyError(HttpProxyErrorKind::RouteNotFound{conduit_id}, HttpTargetType::ControlConduit));
        }
        return std::move(**looked_up);
    }();
    if (!route) {
        const std::string kind = route.error().error_kind.display();
        // The event reads the error, so it has to be reported before the error is moved to the
        // caller.
        common::observability_logs::conduit_session_resolution_event(span, common::metrics::ProtocolType::Http,
                                                                     errors::view(route.error(), kind));
        co_return std::unexpected(std::move(route.error()));
    }
    common::observability_logs::conduit_session_resolution_event(
        span, common::metrics::ProtocolType::Http,
        common::observability_logs::ConduitRoute{route->hosts, route->port, route->log_tags});
    if (route->log_tags) span.record("tags", route->log_tags->display());
    co_return conduit_targets(*route, request.path);
}

// Returns views into `headers`, which must outlive the result. Trimming is used only to detect
// blank values; the id and token are returned with any surrounding spaces they had.
ProxyResult<std::pair<std::string_view, std::string_view>> validate_control_conduit_request(
    const common::logging::Span& span, std::string_view method, const boost::beast::http::fields& headers) {
    auto refused = [](std::string text) {
        return std::unexpected(
            HttpProxyError(HttpProxyErrorKind::BadRequest{std::move(text)}, HttpTargetType::ControlConduit));
    };
    const auto conduit_id = header_text(headers, "Conduit-Id");
    if (!conduit_id) return refused("conduit id absent in request");
    if (trim(*conduit_id).empty()) return refused("conduit id empty in request");
    // Recorded before the method and token checks, so a request refused by either still shows its
    // conduit id in the span.
    span.record("conduit_id", std::string(*conduit_id));
    // The comparison is case-sensitive, as HTTP methods are, so "post" is refused.
    if (method != "POST") {
        return std::unexpected(
            HttpProxyError(HttpProxyErrorKind::Forbidden{"only POST method allowed on control conduit requests"},
                           HttpTargetType::ControlConduit));
    }
    const auto token = header_text(headers, "Conduit-Auth-Token");
    if (!token) return refused("conduit auth token absent in request");
    if (trim(*token).empty()) return refused("conduit auth token empty in request");
    return std::pair{*conduit_id, *token};
}

}  // namespace kestrune::http::httprouter

#pragma GCC diagnostic pop

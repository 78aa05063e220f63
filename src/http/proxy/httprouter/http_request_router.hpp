#pragma once

// Where a proxied web request goes: the session's remote-display server (its web path, as
// the resolver names it for a resource path), the control conduit (a management request),
// or the configured static web server (an allowed path). The answer is the ordered list
// of targets the handler tries, or the error that decides the client's reply.
//
// Built with the web resources handler and shared read-only by its requests.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/url/url.hpp>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/logging/log.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "common/peer/connection_peer/connection_peer.hpp"
#include "common/resolver/reply.hpp"
#include "common/resolver/resolver.hpp"
#include "http/proxy/errors/http_proxy_error.hpp"
#include "http/url_processor/url_processor.hpp"

namespace kestrune::http::httprouter {

using errors::HttpProxyError;

// One target of a proxied request. Its URL carries no query: the handler sets the
// request's own.
struct HttpTarget {
    boost::urls::url url;
    std::optional<std::string> extension_data;  // sent as ORBEL-Extension-Data
    common::metrics::HttpTargetType target_type;

    friend bool operator==(const HttpTarget&, const HttpTarget&) = default;
};

template <class T>
using ProxyResult = std::expected<T, HttpProxyError>;

// A relative path of the resource form "[/]resource/<any>/<base64 session id>/<rest>".
struct ParsedOrbelRelativePath {
    std::string prefix;      // "[/]resource/<any>/"
    std::string session_id;  // decoded
    std::string suffix;      // "/" and at least one character

    // None when `relative_path` is not in the resource form; an error when its session
    // segment is no strict base64 or not UTF-8.
    [[nodiscard]] static common::errors::Result<std::optional<ParsedOrbelRelativePath>> from_str(
        std::string_view relative_path);
    // The prefix, the session id in padded base64, the suffix.
    [[nodiscard]] std::string text() const;
};

// What routing without a lookup reads of a request, lent by whoever holds it.
struct RouteView {
    std::string_view path;                  // the URI path, no query
    std::optional<std::string_view> query;  // present when the URI has one
    const boost::beast::http::fields& headers;
};

// What a request's router is asked.
struct RouteRequest {
    common::connection_peer::ConnectionPeer peer;
    std::string method;
    std::string path;                  // the URI path, no query
    std::optional<std::string> query;  // present when the URI has one
    boost::beast::http::fields headers;

    [[nodiscard]] RouteView view() const {
        return {path, query ? std::optional<std::string_view>(*query) : std::nullopt, headers};
    }
};

// Routing as far as it goes without the resolver: the targets or why there are none, or
// the lookup that decides, a session's or a control conduit's.
struct SessionLookup {
    ParsedOrbelRelativePath parsed;
    std::optional<std::string> extension_data;  // the request's ORBEL-Extension-Data
};
struct ConduitLookup {};
// No target and nothing to look up: the request is not the router's to send anywhere (with
// no web-resources URL, every request that gets this far), and the branches behind take it.
// The same outcome as a Rejection error, told without making one.
struct Declined {
    std::string_view reason;  // a constant text

    // The Rejection the step stands for.
    [[nodiscard]] HttpProxyError error() const;
};
using RoutingStep = std::variant<ProxyResult<std::vector<HttpTarget>>, SessionLookup, ConduitLookup, Declined>;

class HttpRequestRouter {
public:
    // The placeholder that relative paths are normalised against; never contacted.
    static constexpr std::string_view kBaseUrl = "https://base.invalid/";

    // Errors: the URL processor's under "Url Processor initialization failed", the
    // resolver's under "Resolver initialization failed", an unparsable web-resources URL.
    [[nodiscard]] static common::errors::Result<std::shared_ptr<HttpRequestRouter>> create(
        const common::config::Config& config);

    struct Parts {
        std::shared_ptr<const common::resolver::Resolver> resolver;
        url_processor::UrlProcessor url_processor;
        std::optional<boost::urls::url> web_resources_url;  // normalised: ends in exactly one "/"
        bool control_conduit_enabled = false;
    };
    explicit HttpRequestRouter(Parts parts);

    // The targets of one request, or why there are none. `span` is the request's span
    // ("WebResources"), whose session_id, conduit_id and tags fields the router fills.
    // `request` must outlive the wait; the caller keeps it to build what it forwards.
    boost::asio::awaitable<ProxyResult<std::vector<HttpTarget>>> route_request(common::logging::Span span,
                                                                               const RouteRequest& request) const;
    // The same in two steps, for a caller that would only wait when there is something to
    // wait for: what needs no lookup, then the lookup the first step left, if any. The
    // first step keeps nothing of `request`: a caller may lend it the parts of a request
    // it has not yet made into a RouteRequest.
    [[nodiscard]] RoutingStep route_without_lookup(const common::logging::Span& span, const RouteView& request) const;
    boost::asio::awaitable<ProxyResult<std::vector<HttpTarget>>> route_with_lookup(common::logging::Span span,
                                                                                   const RouteRequest& request,
                                                                                   RoutingStep step) const;

    // `relative_path` under `target`: normalised against the placeholder first, then
    // joined; either step leaving its base is a BadRequest.
    [[nodiscard]] ProxyResult<boost::urls::url> join_base_url(const boost::urls::url& target,
                                                              std::string_view relative_path) const;

    [[nodiscard]] ProxyResult<boost::urls::url> route_to_static_web_server(std::string_view relative_path) const;

    // The targets of a resolved session: one per host, in the route's order.
    [[nodiscard]] ProxyResult<std::vector<HttpTarget>> orbel_targets(const common::resolver::Route& route,
                                                                     ParsedOrbelRelativePath parsed) const;
    // The targets of a resolved control conduit; `request_path` is used when the route has no path.
    [[nodiscard]] static ProxyResult<std::vector<HttpTarget>> conduit_targets(
        const common::resolver::ControlConduitRoute& route, std::string_view request_path);

    // The web-resources URL with its path ending in exactly one "/".
    [[nodiscard]] static common::errors::Result<boost::urls::url> normalise_web_resources_url(
        const boost::urls::url& url);

private:
    boost::asio::awaitable<ProxyResult<std::vector<HttpTarget>>> route_to_orbel(
        const common::logging::Span& span, const common::connection_peer::ConnectionPeer& peer,
        ParsedOrbelRelativePath parsed, std::optional<std::string> extension_data) const;
    boost::asio::awaitable<ProxyResult<std::vector<HttpTarget>>> route_to_control_conduit(
        const common::logging::Span& span, const RouteRequest& request) const;

    Parts parts_;
    boost::urls::url base_url_;
};

// The conduit id and token of a management request: "Conduit-Id" first (absent or
// unreadable, then blank), then the method (POST only), then "Conduit-Auth-Token". The
// id is recorded in `span`'s conduit_id field as received.
[[nodiscard]] ProxyResult<std::pair<std::string_view, std::string_view>> validate_control_conduit_request(
    const common::logging::Span& span, std::string_view method, const boost::beast::http::fields& headers);

}  // namespace kestrune::http::httprouter

#pragma once

// The reverse proxy of web requests: one handling routes a request to its ordered
// targets, sends it to each in turn until one answers, and relays that answer with its
// body streamed; or it makes the client's reply from the failure. The handler object
// (router, one outbound client per kind of target) is built with the HTTP server state
// and shared read-only by its requests.
//
// Once a target is connected, `target_idle_timeout` (the gateway's tcp-idle-timeout)
// bounds the wait for its response head and each read of its body: a silent target
// would otherwise hold the client, its admission slot and the gauges forever.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/http_client/http_client.hpp"
#include "common/http_client/http_conversions.hpp"
#include "common/logging/log.hpp"
#include "common/metric_catalogue/key.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "common/metric_catalogue/protocol_type.hpp"
#include "common/peer/connection_peer/connection_peer.hpp"
#include "http/proxy/errors/http_proxy_error.hpp"
#include "http/proxy/httprouter/http_request_router.hpp"

namespace kestrune::http::http_resources {

using errors::HttpProxyError;
using Reply = common::http_client::StreamingResponse;

// A request as its holder lends it: `start` reads the views and the fields, and takes the
// fields and the body only for a handling that goes on.
struct IncomingView {
    std::string_view method;
    std::string_view path;
    std::string_view query;
    boost::beast::http::fields& headers;
    std::span<const std::uint8_t> body;
    // The body already shared by the holder, if it is; else `body` is copied (an empty
    // one is not) for a handling that goes on.
    std::shared_ptr<const std::vector<std::uint8_t>> shared_body{};
    unsigned version = 11;
};

// A request as the HTTP route hands it over, body received whole.
struct IncomingRequest {
    std::string method;  // "GET", or an extension method's text
    std::string path;    // the URI path as received
    std::string query;   // the raw query; empty when the URI has none
    boost::beast::http::fields headers;
    std::shared_ptr<const std::vector<std::uint8_t>> body;
    unsigned version = 11;

    // This request lent; the body is shared.
    [[nodiscard]] IncomingView view() {
        return {method,
                path,
                query,
                headers,
                body ? std::span<const std::uint8_t>(*body) : std::span<const std::uint8_t>(),
                body,
                version};
    }
};

// The labels of a proxied request's metrics: ProtocolType, then HttpTargetType when known.
class DimensionVec {
public:
    DimensionVec(common::metrics::ProtocolType protocol, std::optional<common::metrics::HttpTargetType> target);
    [[nodiscard]] common::metrics::Labels labels() const { return {labels_.data(), count_}; }

private:
    std::array<common::metrics::Label, 2> labels_{};
    std::size_t count_ = 0;
};

class HttpResourcesHandler {
public:
    // Errors: the router's, then "Unable to build client http request for {orbel,
    // webserver, control conduit} target" over the client builder's. All three clients are
    // built whether or not their targets are configured.
    [[nodiscard]] static common::errors::Result<std::shared_ptr<HttpResourcesHandler>> create(
        const common::config::Config& config);

    struct Parts {
        std::shared_ptr<const httprouter::HttpRequestRouter> router;
        // By HttpTargetType: Orbel, StaticWebServer, ControlConduit.
        std::array<std::shared_ptr<const common::http_client::HttpClient>, 3> clients;
        std::chrono::steady_clock::duration target_idle_timeout;
    };
    explicit HttpResourcesHandler(Parts parts) : parts_(std::move(parts)) {}

    // The reply, or none when the request is not this handler's (the filter tree tries its
    // next branch). `span` is the request's "WebResources" span.
    boost::asio::awaitable<std::optional<Reply>> handle(common::logging::Span span, IncomingRequest request,
                                                        common::connection_peer::ConnectionPeer peer) const;

    // `handle` in two steps, for a caller that would only wait when there is something to
    // wait for: `start` does what needs no waiting (the "Serving request" line, the replies
    // made at once, routing that needs no lookup) and gives the outcome when that decided
    // it, else the handling that `finish` completes. Only a handling that goes on takes
    // `request.headers` (and with them the method and target a request head keeps in its
    // fields); an outcome decided at once leaves them where they are and copies nothing.
    struct Handling {
        httprouter::RouteRequest route;
        httprouter::RoutingStep routing;
        std::string target;  // of the request sent on
        unsigned version = 11;
        std::shared_ptr<const std::vector<std::uint8_t>> body;
    };
    using Started = std::variant<std::optional<Reply>, Handling>;
    [[nodiscard]] Started start(const common::logging::Span& span, IncomingView request,
                                const common::connection_peer::ConnectionPeer& peer) const;
    boost::asio::awaitable<std::optional<Reply>> finish(common::logging::Span span, Handling handling) const;

    // Each target in order until one answers (with any status); the last failure when none
    // does. A target URL or request that cannot be made ends the loop at once.
    boost::asio::awaitable<std::expected<std::pair<Reply, common::metrics::HttpTargetType>, HttpProxyError>>
    run_targets(common::logging::Span span, common::http_client::SharedBytesRequest request,
                std::vector<httprouter::HttpTarget> targets, common::connection_peer::ConnectionPeer peer) const;

    // One attempt at one target; the failure carries no target type.
    boost::asio::awaitable<std::expected<Reply, HttpProxyError>> proxy_request(
        common::logging::Span span, common::metrics::HttpTargetType target_type,
        common::http_client::SharedBytesRequest request, common::connection_peer::ConnectionPeer peer,
        std::optional<std::string> extension_data) const;

    // The request whose target is the path and, when not empty, "?" and the query.
    [[nodiscard]] static common::errors::Result<common::http_client::SharedBytesRequest> create_http_request(
        IncomingRequest request);

    // A reply the gateway makes itself, counted as a gateway status: no headers, no body.
    [[nodiscard]] static Reply build_http_reply(std::uint16_t status,
                                                std::optional<common::metrics::HttpTargetType> target_type);

    // The labels of a proxied request's metrics.
    [[nodiscard]] static DimensionVec to_dimension_vec(common::metrics::ProtocolType protocol,
                                                       std::optional<common::metrics::HttpTargetType> target_type) {
        return {protocol, target_type};
    }

    // The reply to a request the HTTP throttler refused (429), with its WARN line and counters.
    [[nodiscard]] static Reply http_throttled(const common::logging::Span& span,
                                              const boost::asio::ip::address& client_ip,
                                              const common::errors::Error& error);

    // The reply, log line and counters of a failure; none for a Rejection.
    [[nodiscard]] static std::optional<Reply> reply_for_failure(const common::logging::Span& span,
                                                                const HttpProxyError& error);

private:
    // The reply, log line and counters of a routing that gave no target.
    [[nodiscard]] static std::optional<Reply> routing_failure(
        const common::logging::Span& span, const httprouter::ProxyResult<std::vector<httprouter::HttpTarget>>& routed);

    Parts parts_;
};

}  // namespace kestrune::http::http_resources

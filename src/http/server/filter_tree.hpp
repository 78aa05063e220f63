#pragma once

// The filter tree of one HTTP connection: what answers each request. Branches, in order:
// the WebSocket route (upgrade requests), the HTTP routes behind the CORS layer (GET,
// DELETE, POST, OPTIONS, each handed to the proxied-HTTP handler), the static-file route;
// a request nobody takes gets 404 (413 when its body was too large). Every reply is
// written to the access log.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/system/error_code.hpp>

#include "common/admission/connection_tracker/connection_tracker.hpp"
#include "common/http_client/http_client.hpp"
#include "common/lifecycle/bus/bus.hpp"
#include "common/lifecycle/lifeguard/lifeguard.hpp"
#include "common/logging/log.hpp"
#include "common/observability/metrics/gauge_guard.hpp"
#include "common/peer/connection_peer/connection_peer.hpp"
#include "http/proxy/http_resources/http_resources_handler.hpp"
#include "http/server/cors.hpp"
#include "http/server/static_files.hpp"
#include "http/websocket_messages/message/message_stream.hpp"

namespace kestrune::http::server {

// Bodies of every method are capped at this many bytes, declared or received.
inline constexpr std::uint64_t kMaxRequestBody = 10240;

using Request = boost::beast::http::request<boost::beast::http::vector_body<std::uint8_t>>;

// What a 101 hands over: once the reply is written, the connection's stream becomes a
// WebSocket (taking messages of at most `max_message_size` bytes, and the bytes the client
// sent behind its request) and `run` takes it in a task of its own; the HTTP serving ends.
struct UpgradeHandover {
    std::size_t max_message_size = 0;
    std::function<boost::asio::awaitable<void>(std::unique_ptr<message::MessageStream>)> run;
};

// A reply of the tree: its head, and a body of none, a proxied stream or a file range.
struct Reply {
    boost::beast::http::response_header<> head;
    std::variant<std::monostate, common::http_client::ResponseBody, StaticBody> body;
    std::optional<UpgradeHandover> upgrade{};  // a 101 that takes the connection over
};

// An empty-bodied reply of `status`; `version` is the request's.
[[nodiscard]] Reply empty_reply(boost::beast::http::status status, unsigned version);

// Whether a reply's body goes chunked.
[[nodiscard]] bool is_chunked(const boost::beast::http::response_header<>& head);
// Marks a reply as keeping its connection open, or closing it.
void set_keep_alive(boost::beast::http::response_header<>& head, bool keep_alive);

// Whether a request asks for a WebSocket upgrade: GET, "Connection" naming "upgrade",
// "Upgrade: websocket", version 13 and a key.
[[nodiscard]] bool is_websocket_upgrade(const boost::beast::http::request_header<>& request);

// The connection's request-ready signal: the routes raise it for each request they take;
// the connection task reads only the first. Room for one unread signal.
using RequestReadyChannel = boost::asio::experimental::channel<void(boost::system::error_code)>;

// Raises the signal without waiting; a full or closed channel is logged (in `span`) and ignored.
void notify_request_ready(RequestReadyChannel& ready, const common::logging::Span& span = {});

// What the connection gives the WebSocket route with each upgrade request.
struct UpgradeConnection {
    RequestReadyChannel& ready;
    const common::logging::Span& span;  // the connection's
    const common::connection_peer::ConnectionPeer& peer;
    int descriptor;  // the client's TCP socket
    const common::lifeguard::LifeSpanWatch& lifeguard;
    const std::shared_ptr<common::connection_tracker::ConnectionTracker>& tracker;
    const common::bus::NamedBus<std::string>& close_bus;
};

// The WebSocket route as the tree sees it: it answers an upgrade request (a refusal, or a
// 101 whose handover takes the connection), or leaves it to the other branches (none).
using UpgradeRoute = std::function<std::optional<Reply>(const Request&, const UpgradeConnection&)>;

// What the tree of one connection is built from.
struct FilterTreeParts {
    std::shared_ptr<const UpgradeRoute> websocket;  // none: upgrades go to the HTTP routes
    // What the WebSocket route takes of the connection besides the peer and the lifeguard.
    std::shared_ptr<common::connection_tracker::ConnectionTracker> websocket_tracker{};
    common::bus::NamedBus<std::string> close_bus{};
    int descriptor = -1;           // the client's TCP socket
    common::logging::Span span{};  // the connection's
    std::shared_ptr<const http_resources::HttpResourcesHandler> http_handler;
    std::shared_ptr<common::connection_tracker::ConnectionTracker> http_tracker;
    common::lifeguard::LifeSpanWatch lifeguard;
    common::connection_peer::ConnectionPeer peer;
    std::shared_ptr<const CorsSettings> cors;
    std::shared_ptr<const StaticSettings> statics;
    boost::asio::any_io_executor blocking_pool;
};

class FilterTree {
public:
    FilterTree(FilterTreeParts parts, RequestReadyChannel& ready)
        : parts_(std::move(parts)), ready_(&ready), shutdown_(parts_.lifeguard, ready.get_executor()) {}

    // The reply to `request`, logged. `body_too_large` marks a request whose body went
    // over kMaxRequestBody (its body was not read): no route takes it.
    boost::asio::awaitable<Reply> dispatch(Request& request, bool body_too_large);

    // Where the static-file route reads files.
    [[nodiscard]] const boost::asio::any_io_executor& blocking_pool() const { return parts_.blocking_pool; }
    // The connection's standing wait on the gateway's shutdown.
    [[nodiscard]] common::lifeguard::LifeSpanListener& shutdown() { return shutdown_; }

private:
    // A proxied request whose handling waits for its target, with what it holds until then:
    // its span, its admission and the raised gauge of current connections.
    struct PendingHttp {
        common::logging::Span span;
        common::connection_tracker::ConnectionGuard admission;
        common::metrics::GaugeIncrementGuard gauge;
        http_resources::HttpResourcesHandler::Handling handling;
    };
    // The routes run without waiting where they can: a coroutine of their own only for what
    // must wait (a proxied request, a file looked up on the pool), none for the rest.
    // The reply when no branch has to wait, else the wait that ends in it.
    using Decided = std::variant<Reply, boost::asio::awaitable<Reply>>;
    Decided decide(Request& request, bool body_too_large);
    // The branches behind the HTTP routes: the static-file route, then 404 (or 413).
    Decided fall_through(const Request& request, bool body_too_large);
    std::optional<Reply> websocket_route(const Request& request);
    // The HTTP routes' outcome when it is decided at once, else the handling to wait for.
    std::variant<std::optional<Reply>, PendingHttp> start_http(Request& request);
    // The handling's reply with the CORS headers, or the branches behind when it declines.
    boost::asio::awaitable<Reply> finish_http(const Request& request, PendingHttp pending, CorsDecision cors);
    // The file's reply, else 404.
    boost::asio::awaitable<Reply> static_route(const Request& request, std::string relative);

    FilterTreeParts parts_;
    RequestReadyChannel* ready_;
    // The gateway's shutdown, raced against each proxied request.
    common::lifeguard::LifeSpanListener shutdown_;
};

// Brings a request head's target to the one form the routes read, before any of them
// sees it. An origin-form target ("/p?q"), and "*" for OPTIONS, stay as they are. An
// absolute-form target ("https://gw.example/p?q") with the scheme http or https (in any
// case) and an authority with a host becomes what follows its authority, "/" first when
// that is empty or starts a query; its authority replaces the Host field, as a client
// that names the host in the target means that host. False for any other target: another
// scheme, no or an empty host, user information, an authority-form target, "*" with
// another method (each answered 400).
[[nodiscard]] bool normalise_target(boost::beast::http::request_header<>& head);

// A request target as the routes take it, once normalised: origin form or, for OPTIONS
// only, "*"; none for anything else.
struct TargetParts {
    std::string path;
    std::string query;  // without "?"; empty when absent
};
[[nodiscard]] std::optional<TargetParts> parse_target(boost::beast::http::verb method, std::string_view target);

// The same split as views into `target` (or into a constant "/"), for readers that keep
// nothing.
struct TargetView {
    std::string_view path;
    std::string_view query;
};
[[nodiscard]] std::optional<TargetView> split_target(boost::beast::http::verb method, std::string_view target);

// The access-log line's text after "Served ": method, path (no query), status with its
// reason, milliseconds, user agent (200 characters at most, then "[redact]"; "na" when
// absent). It formats itself ("{}") straight into the log line.
struct ServedRequest {
    std::string_view method;
    std::string_view path;
    unsigned status = 0;
    std::chrono::milliseconds took{};
    std::optional<std::string_view> user_agent;
};
[[nodiscard]] std::string served_request_text(std::string_view method, std::string_view target, unsigned status,
                                              std::chrono::milliseconds took,
                                              std::optional<std::string_view> user_agent);

}  // namespace kestrune::http::server

template <>
struct fmt::formatter<kestrune::http::server::ServedRequest> {
    constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }
    fmt::format_context::iterator format(const kestrune::http::server::ServedRequest& served,
                                         fmt::format_context& context) const;
};

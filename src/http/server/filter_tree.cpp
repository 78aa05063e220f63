/*
 * Turns each request of one connection into a reply and an access-log line. Control goes from
 * dispatch to decide, which tries the branches in turn and hands back either a finished reply or
 * an awaitable, so dispatch suspends just when there is something to wait for. A proxied request
 * is admitted, counted and started in start_http, then waited for in finish_http, which may still
 * pass it on to fall_through. The steps share the connection's parts, its ready signal and its
 * shutdown listener. The target must have gone through normalise_target before dispatch, because
 * split_target accepts no absolute form.
 */
#include "http/server/filter_tree.hpp"

#include <algorithm>
#include <utility>

#include <fmt/compile.h>
#include <fmt/format.h>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

#include "common/logging/log.hpp"
#include "common/observability/metrics/emit.hpp"
#include "common/observability/metrics/gauge_guard.hpp"
#include "common/observability/metrics/status_code.hpp"
#include "common/sync/race.hpp"
#include "http/server/header_list.hpp"
#include "http/server/log_target.hpp"

namespace kestrune::http::server {

namespace {
// Counted in bytes, not characters; the formatter at the end of the file does the cutting.
constexpr std::size_t kUserAgentShown = 200;

namespace beast_http = boost::beast::http;
namespace metrics = common::metrics;
using common::metrics::Metric;
using common::metrics::ProtocolType;

// Folds ASCII letters alone, whatever the locale, which is what header tokens and schemes need;
// other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The head and the body are separate parts of the message, so moving the head out first leaves the
// body intact. The upgrade stays empty: a proxied reply does not take the connection over.
Reply from_streaming(http_resources::Reply reply) {
    Reply out{std::move(reply.base()), {}, {}};
    out.body = std::move(reply.body());
    return out;
}

}  // namespace

// The explicit zero length tells a client on a kept-open connection that the reply ends with its
// head; without it an HTTP/1.1 client would read on until the connection closes.
Reply empty_reply(beast_http::status status, unsigned version) {
    Reply reply;
    reply.head.version(version);
    reply.head.result(status);
    reply.head.set(beast_http::field::content_length, "0");
    return reply;
}

// Looks through the whole list of codings, so "gzip, chunked" counts as well as "Chunked"; a head
// without the field is not chunked.
bool is_chunked(const beast_http::response_header<>& head) {
    const auto encoding = find_field(head, beast_http::field::transfer_encoding);
    return encoding != head.end() &&
           any_list_item(encoding->value(), [](std::string_view item) { return iequals(item, "chunked"); });
}

// HTTP/1.1 connections persist by default, so keeping one open needs a field for older versions
// alone (10 is below 11). For version 11 a "Connection" field already in the head stays as it is.
void set_keep_alive(beast_http::response_header<>& head, bool keep_alive) {
    if (keep_alive) {
        if (head.version() < 11) head.set(beast_http::field::connection, "keep-alive");
        return;
    }
    head.set(beast_http::field::connection, "close");
}

// "Connection" is searched as a list, so "keep-alive, Upgrade" passes, while "Upgrade" and the
// version are compared as whole values. The key is checked for presence, not for its content.
bool is_websocket_upgrade(const beast_http::request_header<>& request) {
    if (request.method() != beast_http::verb::get) return false;
    const auto connection = find_field(request, beast_http::field::connection);
    if (connection == request.end()) return false;
    if (!any_list_item(connection->value(), [](std::string_view item) { return iequals(item, "upgrade"); })) {
        return false;
    }
    const auto upgrade = find_field(request, beast_http::field::upgrade);
    const auto version = find_field(request, beast_http::field::sec_websocket_version);
    return upgrade != request.end() && iequals(upgrade->value(), "websocket") && version != request.end() &&
           version->value() == "13" && has_field(request, beast_http::field::sec_websocket_key);
}

// try_send returns false instead of waiting when the buffer is full or the channel is closed.
// Either way the caller carries on with its request; is_open merely picks the wording of the
// warning.
void notify_request_ready(RequestReadyChannel& ready, const common::logging::Span& span) {
    if (ready.try_send(boost::system::error_code{})) return;
    KLOG_WARN(span, "Error occurred while notifying for HTTP request ready: {}",
              ready.is_open() ? "no available capacity" : "channel closed");
}

bool normalise_target(beast_http::request_header<>& head) {
    const std::string_view target = head.target();
    if (target.starts_with('/')) return true;
    if (target == "*") return head.method() == beast_http::verb::options;
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return false;
    const auto scheme = target.substr(0, scheme_end);
    if (!iequals(scheme, "http") && !iequals(scheme, "https")) return false;
    const auto rest = target.substr(scheme_end + 3);
    const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    const auto authority = boost::urls::parse_authority(rest.substr(0, authority_end));
    // The host becomes the Host field: it must be there, and be nothing but a host (and port).
    if (!authority || authority->encoded_host().empty() || authority->has_userinfo()) return false;
    // Both are copied out of the target before the head changes.
    const std::string host(authority->buffer());
    std::string origin_form(rest.substr(authority_end));
    if (!origin_form.starts_with('/')) origin_form.insert(0, 1, '/');
    head.set(beast_http::field::host, host);
    head.target(origin_form);
    return true;
}

// The views point into the caller's target and last no longer than it does; for "*" they point to
// literals.
std::optional<TargetView> split_target(beast_http::verb method, std::string_view target) {
    if (target == "*") {
        if (method != beast_http::verb::options) return std::nullopt;
        return TargetView{"*", ""};
    }
    if (!target.starts_with('/')) return std::nullopt;
    // The fragment goes before the query is looked for, since a "?" behind "#" belongs to the
    // fragment: "/a#b?c" gives path "/a" and no query. The first "?" splits, so "/a?b?c" gives the
    // query "b?c".
    const auto fragment = target.find('#');
    if (fragment != std::string_view::npos) target = target.substr(0, fragment);
    const auto question = target.find('?');
    if (question == std::string_view::npos) return TargetView{target, ""};
    return TargetView{target.substr(0, question), target.substr(question + 1)};
}

// Copies both parts, for callers that keep them after the head has changed or gone.
std::optional<TargetParts> parse_target(beast_http::verb method, std::string_view target) {
    const auto split = split_target(method, target);
    if (!split) return std::nullopt;
    return TargetParts{std::string(split->path), std::string(split->query)};
}

// Goes through the same formatter as the access log, so both texts stay identical.
std::string served_request_text(std::string_view method, std::string_view path, unsigned status,
                                std::chrono::milliseconds took, std::optional<std::string_view> user_agent) {
    return fmt::format("{}", ServedRequest{method, path, status, took, user_agent});
}

// The request must stay alive and in place until this coroutine ends: the awaitables that decide
// returns hold references to it, and the log line reads it last.
boost::asio::awaitable<Reply> FilterTree::dispatch(Request& request, bool body_too_large) {
    const auto start = std::chrono::steady_clock::now();
    // Only what the log line needs lives across the wait: the frame of a coroutine this
    // small is recycled by the thread instead of allocated for each request.
    auto decided = decide(request, body_too_large);
    if (auto* waiting = std::get_if<boost::asio::awaitable<Reply>>(&decided)) {
        // The wait has produced its reply before emplace replaces the alternative the awaitable
        // was moved from. From here on the variant holds a Reply, which the get below relies on.
        decided.emplace<Reply>(co_await std::move(*waiting));
    }
    Reply& reply = std::get<Reply>(decided);
    // Only looked at when the line is written.
    const auto served = [&] {
        // Measures up to the moment the reply is decided; a streamed body is sent after dispatch
        // has returned and is not included.
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                start);
        const auto user_agent = find_field(request, beast_http::field::user_agent);
        const auto target = split_target(request.method(), request.target());
        // Holds views into the request, so it has to be formatted while the request is unchanged.
        // A target that does not split is logged with an empty path.
        return ServedRequest{
            request.method_string(), target ? target->path : std::string_view(), reply.head.result_int(), took,
            user_agent == request.end() ? std::nullopt : std::optional<std::string_view>(user_agent->value())};
    };
    KLOG_INFO("Served {}", served());
    co_return std::move(reply);
}

FilterTree::Decided FilterTree::decide(Request& request, bool body_too_large) {
    // The branches in order: the WebSocket route, the HTTP routes behind the CORS layer, the
    // static-file route. Each waits only when it must.
    std::optional<Reply> routed = websocket_route(request);
    const auto method = request.method();
    // Other methods, such as HEAD or PUT, skip the HTTP routes and go straight to the static-file
    // route.
    const bool http_method = method == beast_http::verb::get || method == beast_http::verb::delete_ ||
                             method == beast_http::verb::post || method == beast_http::verb::options;
    // A POST must declare its length; bodies over the limit were never read.
    const bool takes = !routed && http_method && !body_too_large &&
                       (method != beast_http::verb::post || has_field(request, beast_http::field::content_length));
    if (takes) {
        auto cors = decide_cors(*parts_.cors, request);
        // A preflight is answered here, before start_http, so it takes no admission and raises no
        // ready signal. A refused origin leaves the reply empty and falls through.
        if (cors.outcome == CorsOutcome::Preflight) {
            auto preflight = cors_preflight_reply(*parts_.cors, cors, request.version());
            routed = Reply{std::move(preflight.base()), {}, {}};
        } else if (cors.outcome != CorsOutcome::Refused) {
            auto started = start_http(request);
            if (auto* pending = std::get_if<PendingHttp>(&started)) {
                // The coroutine starts running when dispatch awaits it, after this function's
                // locals are gone; the handling and the CORS decision are therefore moved into it
                // by value.
                return finish_http(request, std::move(*pending), std::move(cors));
            }
            // An empty optional means that the handler declined the request, which then falls
            // through without CORS headers.
            routed = std::move(std::get<std::optional<Reply>>(started));
            if (routed) add_cors_headers(cors, routed->head);
        }
    }
    if (routed) return std::move(*routed);
    return fall_through(request, body_too_large);
}

FilterTree::Decided FilterTree::fall_through(const Request& request, bool body_too_large) {
    if (!body_too_large) {
        // A coroutine is created only when there is a candidate path to look up; otherwise the 404
        // is ready at once.
        if (auto relative = local_resources_candidate(*parts_.statics, request)) {
            return static_route(request, std::move(*relative));
        }
    }
    return empty_reply(body_too_large ? beast_http::status::payload_too_large : beast_http::status::not_found,
                       request.version());
}

std::optional<Reply> FilterTree::websocket_route(const Request& request) {
    if (!parts_.websocket || !is_websocket_upgrade(request)) return std::nullopt;
    // Bundles references to members of this tree and is itself gone when the call returns, so a
    // route that hands over work for later must take its own copies or shares.
    const UpgradeConnection connection{*ready_,           parts_.span,      parts_.peer,
                                       parts_.descriptor, parts_.lifeguard, parts_.websocket_tracker,
                                       parts_.close_bus};
    return (*parts_.websocket)(request, connection);
}

// The path is taken by value because the lookup begins after the caller has returned; the request
// is a reference and must outlive the wait.
boost::asio::awaitable<Reply> FilterTree::static_route(const Request& request, std::string relative) {
    auto file = co_await local_resources_lookup(*parts_.statics, request, std::move(relative), parts_.blocking_pool);
    if (!file) co_return empty_reply(beast_http::status::not_found, request.version());
    co_return Reply{std::move(file->head), std::move(file->body), {}};
}

// Order matters: the ready signal comes first, so throttled requests raise it too, then admission,
// then the metrics, which refused requests do not reach.
std::variant<std::optional<Reply>, FilterTree::PendingHttp> FilterTree::start_http(Request& request) {
    notify_request_ready(*ready_);
    auto span = common::logging::Span::create(
        common::logging::Level::Info, kLogTarget, "WebResources",
        {{"session_id", std::nullopt}, {"conduit_id", std::nullopt}, {"tags", std::nullopt}});
    const auto& client = parts_.peer.client_address();
    auto admitted = parts_.http_tracker->admit(client.address, client.port);
    if (!admitted) {
        return from_streaming(
            http_resources::HttpResourcesHandler::http_throttled(span, client.address, admitted.error()));
    }
    common::connection_tracker::ConnectionGuard& guard = *admitted;
    // Admission can refuse in two ways: with an error instead of a guard, handled above, or with a
    // guard whose verdict carries a reason, handled here. Both end in the handler's throttled
    // reply.
    if (const auto& refusal = guard.verdict().refusal) {
        const common::errors::Error error("Connection throttled after connect: " + *refusal);
        return from_streaming(http_resources::HttpResourcesHandler::http_throttled(span, client.address, error));
    }

    // Created after both refusals and moved into PendingHttp when the handling has to wait; for a
    // request decided at once it ends with this function.
    metrics::GaugeIncrementGuard gauge(Metric::CurrentNetworkConnections, ProtocolType::Http);
    const metrics::Label protocol[] = {metrics::protocol_label(ProtocolType::Http)};
    metrics::increment_counter(Metric::NetworkConnectionRequestCount, protocol);
    // Adds the size of the body alone; the request's head is not counted.
    metrics::increment_counter(Metric::ClientNetworkIn, protocol, request.body().size());

    // The head is lent to the handler, not copied: views of its method and target and its
    // fields. A handling that goes on takes the fields (the method and target with them),
    // and the request gets a copy back for what reads it afterwards (the static-file route,
    // the access log, the keep-alive decision).
    const auto target = split_target(request.method(), request.target());
    boost::beast::http::fields& fields = request;
    // What the handler decides at once (most requests: a 404, a refusal, a redirect) is not
    // raced against the shutdown: its outcome is there before a shutdown wait could complete,
    // so it would win the race anyway.
    auto started = parts_.http_handler->start(span,
                                              http_resources::IncomingView{
                                                  .method = request.method_string(),
                                                  .path = target ? target->path : std::string_view(request.target()),
                                                  .query = target ? target->query : std::string_view(),
                                                  .headers = fields,
                                                  .body = request.body(),
                                                  .version = request.version(),
                                              },
                                              parts_.peer);
    if (auto* decided = std::get_if<std::optional<http_resources::Reply>>(&started)) {
        // Declined, which is not an error: the caller tries the branches behind.
        if (!*decided) return std::optional<Reply>();
        return from_streaming(std::move(**decided));
    }
    auto& handling = std::get<http_resources::HttpResourcesHandler::Handling>(started);
    // Assigning through the base restores the fields and leaves the request's version and body
    // alone. It has to happen before finish_http, which may fall through with this request.
    fields = handling.route.headers;
    return PendingHttp{std::move(span), std::move(guard), std::move(gauge), std::move(handling)};
}

// Owning the pending parts keeps the admission and the gauge held in this coroutine's frame during
// the wait, and keeps the span alive for the handling that uses it.
boost::asio::awaitable<Reply> FilterTree::finish_http(const Request& request, PendingHttp pending, CorsDecision cors) {
    auto handling = parts_.http_handler->finish(pending.span, std::move(pending.handling));
    auto shutdown = shutdown_.async_wait(boost::asio::deferred);
    auto raced = co_await common::sync::race(std::move(handling), std::move(shutdown));
    // Index 0 is the handling, the first argument of the race; the other index means the shutdown
    // came first.
    if (raced.index() == 0) {
        auto& handled = std::get<0>(raced);
        if (handled) {
            Reply reply = from_streaming(std::move(*handled));
            add_cors_headers(cors, reply.head);
            co_return reply;
        }
        // The flag is false because decide starts a handling only for a body within the limit. The
        // result may be another wait, for a file, which is finished here so that dispatch still
        // awaits just one coroutine.
        auto rest = fall_through(request, false);
        if (auto* reply = std::get_if<Reply>(&rest)) co_return std::move(*reply);
        co_return co_await std::move(std::get<boost::asio::awaitable<Reply>>(rest));
    }
    KLOG_WARN(pending.span, "Shutdown notified");
    const metrics::Label protocol[] = {metrics::protocol_label(ProtocolType::Http)};
    metrics::emit_status_code_metric(500, false, protocol);
    Reply reply = empty_reply(beast_http::status::internal_server_error, request.version());
    // Without these headers a browser would hide the 500 from the calling script and report a CORS
    // failure instead.
    add_cors_headers(cors, reply.head);
    co_return reply;
}

}  // namespace kestrune::http::server

// Builds, for example, "GET /p 404 Not Found took 3ms, user agent: na". An absent user agent shows
// as "na", a present but empty one as nothing.
fmt::format_context::iterator fmt::formatter<kestrune::http::server::ServedRequest>::format(
    const kestrune::http::server::ServedRequest& served, fmt::format_context& context) const {
    namespace beast_http = boost::beast::http;
    std::string_view shown = served.user_agent.value_or("na");
    std::string_view redact;
    if (shown.size() > kestrune::http::server::kUserAgentShown) {
        // The index is valid because the text is longer than the limit. If a three-byte character
        // starts at byte 199, byte 200 is a continuation byte (0x82 & 0xC0 is 0x80), so the cut
        // moves back to 199, finds the lead byte and stops, dropping the character whole.
        auto cut = kestrune::http::server::kUserAgentShown;
        // Never split a UTF-8 sequence: back off over continuation bytes.
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0U) == 0x80U) --cut;
        shown = shown.substr(0, cut);
        redact = "[redact]";
    }
    // The pieces are put together here and handed on in one piece: each piece written to the
    // context's output on its own costs more than its bytes.
    const std::string_view reason = beast_http::obsolete_reason(static_cast<beast_http::status>(served.status));
    // These two objects own the digits that the pieces view, so they must live until the copy
    // below is done.
    const fmt::format_int status(served.status);
    const fmt::format_int took(served.took.count());
    const std::string_view pieces[] = {served.method,
                                       " ",
                                       served.path,
                                       " ",
                                       std::string_view(status.data(), status.size()),
                                       " ",
                                       reason,
                                       " took ",
                                       std::string_view(took.data(), took.size()),
                                       "ms, user agent: ",
                                       shown,
                                       redact};
    // Summing first lets the buffer be sized once; the example line above needs 45 bytes. The copy
    // loop must walk the same pieces, or it would run past the end or leave bytes unset.
    std::size_t size = 0;
    for (const auto piece : pieces) size += piece.size();
    fmt::memory_buffer text;
    text.resize(size);
    char* at = text.data();
    for (const auto piece : pieces) at = std::copy(piece.begin(), piece.end(), at);
    return fmt::format_to(context.out(), FMT_COMPILE("{}"), std::string_view(text.data(), text.size()));
}

/*
 * Answers a web request by relaying it to a target, replies with an error status, or declines it
 * with nullopt so that another branch can take it. handle() first runs start(), which settles
 * without waiting whatever it can, then finish(), which completes the routing, tries the targets
 * through run_targets() and proxy_request(), and turns a failure into a reply. The client's fields
 * are moved along this path, so each step must read what it needs before passing them on. A
 * relayed body is pulled later, through BoundedBodySource, by whoever writes the reply.
 */
#include "http/proxy/http_resources/http_resources_handler.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "common/errors/overloaded.hpp"
#include "common/observability/metrics/emit.hpp"
#include "common/observability/metrics/gauge_guard.hpp"
#include "common/observability/metrics/status_code.hpp"
#include "common/observability/observability_logs/observability_logs.hpp"
#include "common/sync/race.hpp"
#include "common/text_utils/ip_text.hpp"
#include "http/proxy/http_resources/proxy_headers.hpp"

// g++ 12 at -O2 inlines the coroutine-frame allocation of Asio (aligned_alloc, behind the
// frame's operator new) into some coroutines of this file but not the frame's operator
// delete, which frees the frame through the same allocator, and warns of a mismatched
// delete: a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::http::http_resources {

namespace {

namespace errs = common::errors;
namespace metrics = common::metrics;
using common::http_client::ResponseBody;
using common::http_client::SharedBytesRequest;
using errors::HttpProxyErrorKind;
using httprouter::HttpTarget;
using httprouter::ProxyResult;
using metrics::HttpTargetType;
using metrics::Metric;
using metrics::ProtocolType;

// Gives nullopt when the header is missing and when its value is not wholly a decimal number that
// fits 64 bits: an empty value, "-1" and "12, 12" all count as an unknown length.
std::optional<std::uint64_t> content_length(const boost::beast::http::fields& headers) {
    const auto it = headers.find(boost::beast::http::field::content_length);
    if (it == headers.end()) return std::nullopt;
    const std::string_view text(it->value());
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first byte it cannot use and still reports success, so the end is
    // compared too: "12a" would otherwise pass as 12.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The path of an absolute request target, for log lines.
std::string path_of(std::string_view target) {
    // A target that does not parse is logged as it came; of one that does, the scheme, host and
    // query stay out of the line.
    const auto parsed = boost::urls::parse_absolute_uri(target);
    return std::string(parsed ? std::string_view(parsed->encoded_path()) : target);
}

// The entries are built from views of `headers`, so those fields must stay in place and unchanged
// while the entries are in use.
std::vector<common::observability_logs::HeaderEntry> header_entries(const boost::beast::http::fields& headers) {
    std::vector<common::observability_logs::HeaderEntry> entries;
    for (const auto& field : headers)
        entries.push_back({std::string_view(field.name_string()), std::string_view(field.value()), false});
    return entries;
}

// A relayed body whose every read must bring data within the bound (the request's body read
// time-out, which only reads that wait on the target are raced against): a target that
// stalls or ends early aborts the client's response instead of holding it open.
class BoundedBodySource final : public ResponseBody::Source {
public:
    BoundedBodySource(ResponseBody inner, std::chrono::steady_clock::duration bound,
                      std::optional<std::uint64_t> length, common::logging::Span span)
        : inner_(std::move(inner)), bound_(bound), length_(length), span_(std::move(span)) {}

    boost::asio::awaitable<errs::Result<std::optional<std::string>>> next_chunk() override {
        // Successes pass through untouched, the empty optional included; only errors are logged. A
        // time-out is replaced by an error of its own, any other error is passed on as it is.
        auto chunk = co_await inner_.next_chunk();
        if (!chunk) {
            if (common::sync::is_timeout(chunk.error())) {
                KLOG_WARN(span_, "Proxied response aborted: the target sent nothing for {}",
                          std::chrono::duration_cast<std::chrono::milliseconds>(bound_));
                co_return errs::fail("target response body stalled");
            }
            KLOG_WARN(span_, "Proxied response aborted: {}", chunk.error().alternate());
        }
        co_return chunk;
    }
    [[nodiscard]] std::optional<std::uint64_t> content_length() const override { return length_; }

private:
    ResponseBody inner_;
    // Used for the log line only. No timer runs in this class: the limit is applied to the reads
    // of `inner_`, from the WaitBounds that proxy_request() gives to send().
    std::chrono::steady_clock::duration bound_;
    // What the target declared, not a count of the bytes read; nullopt when content_length() found
    // no usable value.
    std::optional<std::uint64_t> length_;
    common::logging::Span span_;
};

// Carries each way a send can fail over to the kind of the same name, which reply_for_failure()
// answers with 504, 502 or 500. The target type stays empty here; run_targets() adds it. The error
// is taken by value so that its texts can be moved out.
HttpProxyError from_client_error(errs::HttpClientError error) {
    return std::visit(errs::Overloaded{
                          [](errs::HttpClientError::Timeout& c) {
                              return HttpProxyError(HttpProxyErrorKind::Timeout{std::move(c.text)});
                          },
                          [](errs::HttpClientError::Connection& c) {
                              return HttpProxyError(HttpProxyErrorKind::Connection{std::move(c.text)});
                          },
                          [](errs::HttpClientError::General& c) { return HttpProxyError::general(std::move(c.cause)); },
                      },
                      error.value);
}

// The request body as a handling shares it: most requests have none, and share one empty body.
std::shared_ptr<const std::vector<std::uint8_t>> share_body(std::span<const std::uint8_t> body) {
    // Built once, on first use, which the language makes thread-safe for a local static; being
    // const, it can be shared by concurrent requests.
    static const auto kNoBody = std::make_shared<const std::vector<std::uint8_t>>();
    if (body.empty()) return kNoBody;
    return std::make_shared<const std::vector<std::uint8_t>>(body.begin(), body.end());
}

// A request the handler leaves to the branches behind it.
std::optional<Reply> declined(const common::logging::Span& span, std::string_view reason) {
    KLOG_TRACE(span, "Request rejected: {}", reason);
    // Here nullopt is not a failure: no reply is built and no status metric is emitted.
    return std::nullopt;
}

// 11 is Beast's notation for HTTP/1.1. No metric is emitted here; callers that want the status
// counted go through build_http_reply().
Reply empty_reply(std::uint16_t status) {
    Reply reply;
    reply.result(status);
    reply.version(11);
    return reply;
}

// Whether `target` is an origin form without asking the full parser: a "/" and then only
// bytes that stand for themselves in a path or a query (unreserved, sub-delims, ":", "@",
// "/", "?"). Anything else, a "%" escape included, is left to the parser, which also
// words the error. The `_text` form checks the bytes alone.
bool plainly_origin_form_text(std::string_view text) {
    // The table is filled at compile time, with one slot per byte value, so a check costs one
    // lookup per byte.
    static constexpr auto kPlain = [] {
        std::array<bool, 256> plain{};
        for (const char c : std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                             "-._~!$&'()*+,;=:@/?")) {
            plain[static_cast<unsigned char>(c)] = true;
        }
        return plain;
    }();
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed. An
    // empty text passes; plainly_origin_form() adds the test for a leading "/" that keeps an empty
    // path out.
    return std::ranges::all_of(text, [](char c) { return kPlain[static_cast<unsigned char>(c)]; });
}

bool plainly_origin_form(std::string_view target) {
    return target.starts_with('/') && plainly_origin_form_text(target);
}

// The target of the request sent on: the path and, when there is a query, "?" and the query.
std::string outgoing_target(std::string_view path, std::string_view query) {
    std::string target;
    // The path "/a" with the query "x=1" reserves 2 + 1 + 3 = 6 bytes and gives "/a?x=1". With an
    // empty query the result is plain "/a", without a bare "?".
    target.reserve(path.size() + (query.empty() ? 0 : 1 + query.size()));
    target.append(path);
    if (!query.empty()) target.append(1, '?').append(query);
    return target;
}

// Whether that target is an origin form; made and parsed only when a byte of it may not be.
errs::Result<void> check_outgoing_target(std::string_view path, std::string_view query) {
    // The quick test may answer "not sure" but must not accept what the parser would refuse.
    // "/a%20b" fails it because of the "%", and the parser then accepts it as a valid escape.
    if (plainly_origin_form(path) && (query.empty() || plainly_origin_form_text(query))) return {};
    const std::string target = outgoing_target(path, query);
    if (const auto parsed = boost::urls::parse_origin_form(target); !parsed)
        return errs::fail(parsed.error().message());
    return {};
}

// The request sent on, over the client's fields (taken, not copied).
SharedBytesRequest outgoing_request(std::string_view method, std::string_view target, unsigned version,
                                    boost::beast::http::fields headers,
                                    std::shared_ptr<const std::vector<std::uint8_t>> body) {
    SharedBytesRequest out;
    // The fields must be assigned first: Beast keeps the method and target texts inside them, so
    // doing this later would overwrite what the next lines set.
    static_cast<boost::beast::http::fields&>(out.base()) = std::move(headers);
    // The text form also carries a method for which Beast has no enumerator.
    out.method_string(method);
    out.target(target);
    out.version(version);
    // Only the pointer is handed over. Copies of the request made for further attempts therefore
    // share one body and duplicate just the head.
    out.body() = std::move(body);
    return out;
}

}  // namespace

// The slots are filled from the front: the protocol first, then the target type if it is known.
// `count_` moves with them, so an unknown target takes up no slot.
DimensionVec::DimensionVec(ProtocolType protocol, std::optional<HttpTargetType> target) {
    labels_[count_++] = metrics::protocol_label(protocol);
    if (target) labels_[count_++] = {"HttpTargetType", metrics::label_value(*target)};
}

// The first step that fails ends the creation with its error, so a handler exists only with a
// router and all three clients in place.
errs::Result<std::shared_ptr<HttpResourcesHandler>> HttpResourcesHandler::create(const common::config::Config& config) {
    Parts parts;
    KESTRUNE_TRY_ASSIGN(parts.router, httprouter::HttpRequestRouter::create(config));
    auto build = [](const auto& section,
                    std::string_view what) -> errs::Result<std::shared_ptr<const common::http_client::HttpClient>> {
        // Only connecting is bounded here. The waits after it are bounded per request, through the
        // WaitBounds in proxy_request(), so a large body may take as long as it needs while data
        // keeps coming.
        auto client = common::http_client::HttpClientBuilder()
                          .connect_timeout(section.http_establish_timeout)
                          .request_timeout(std::nullopt)
                          .hide_url_in_errors(true)
                          .build(common::config::tls_client_config(section));
        if (!client)
            return std::unexpected(
                std::move(client.error())
                    .context(fmt::format("Unable to build client http request for {} target", what)));
        return std::move(*client);
    };
    // The index is the numeric value of an HttpTargetType, because proxy_request() looks the
    // client up that way. A change to the enum's order must be matched here, or requests go out
    // with the TLS settings of another target.
    KESTRUNE_TRY_ASSIGN(parts.clients[0], build(config.orbel, "orbel"));
    KESTRUNE_TRY_ASSIGN(parts.clients[1], build(config.web_resources, "webserver"));
    KESTRUNE_TRY_ASSIGN(parts.clients[2], build(config.control_conduit, "control conduit"));
    // proxy_request() applies this to the wait for a response's head and, anew, to each read of
    // its body.
    parts.target_idle_timeout = config.gateway.tcp_idle_timeout;
    return std::make_shared<HttpResourcesHandler>(std::move(parts));
}

// Does in one go what start() and finish() do apart: the target is checked first, and only then
// are the fields and the body moved into the request.
errs::Result<SharedBytesRequest> HttpResourcesHandler::create_http_request(IncomingRequest request) {
    KESTRUNE_TRY(check_outgoing_target(request.path, request.query));
    return outgoing_request(request.method, outgoing_target(request.path, request.query), request.version,
                            std::move(request.headers), std::move(request.body));
}

// The `false` sets a status made by the gateway apart from one relayed from a target, for which
// finish() passes `true`.
Reply HttpResourcesHandler::build_http_reply(std::uint16_t status, std::optional<HttpTargetType> target_type) {
    const DimensionVec dimensions(ProtocolType::Http, target_type);
    metrics::emit_status_code_metric(status, false, dimensions.labels());
    return empty_reply(status);
}

// A throttled request shows up in two metrics: the throttle counter here and the 429 emitted by
// build_http_reply(). Neither has a target type, as none is known at this point.
Reply HttpResourcesHandler::http_throttled(const common::logging::Span& span, const boost::asio::ip::address& client_ip,
                                           const errs::Error& error) {
    KLOG_WARN(span, "Incoming connection (from: {}) discarded by throttler: {}",
              common::text_utils::format_ip(client_ip), error.display());
    const DimensionVec dimensions(ProtocolType::Http, std::nullopt);
    metrics::increment_counter(Metric::ConnectionThrottledCount, dimensions.labels());
    return build_http_reply(429, std::nullopt);
}

// Picks the reply by the error's kind; a Rejection is the one kind that gives nullopt instead. The
// error's text goes to the log, while the client gets a bare status, plus the location for a
// redirect.
std::optional<Reply> HttpResourcesHandler::reply_for_failure(const common::logging::Span& span,
                                                             const HttpProxyError& error) {
    const DimensionVec dimensions(ProtocolType::Http, error.http_target_type);
    const auto labels = dimensions.labels();
    return std::visit(
        errs::Overloaded{
            [&](const HttpProxyErrorKind::BadRequest& c) -> std::optional<Reply> {
                KLOG_INFO(span, "Bad request received: {}", c.text);
                return build_http_reply(400, error.http_target_type);
            },
            [&](const HttpProxyErrorKind::Connection& c) -> std::optional<Reply> {
                KLOG_INFO(span, "Unable to connect: {}", c.text);
                // Time-outs feed the same counter, so it covers both ways of failing to reach a
                // target; the replies tell them apart, 502 here and 504 there.
                metrics::increment_counter(Metric::TargetNetworkConnectionErrorCount, labels);
                return build_http_reply(502, error.http_target_type);
            },
            [&](const HttpProxyErrorKind::General& c) -> std::optional<Reply> {
                // Shows the outermost message of the chain only; for a failed attempt,
                // run_targets() has already logged the debug form.
                KLOG_ERROR(span, "An unhandled error occurred: {}.", c.cause.display());
                metrics::increment_counter(Metric::GatewayInternalErrorCount, labels);
                return build_http_reply(500, error.http_target_type);
            },
            [&](const HttpProxyErrorKind::Redirect& c) -> std::optional<Reply> {
                KLOG_INFO(span, "Redirect required");
                Reply reply = build_http_reply(302, error.http_target_type);
                reply.set(boost::beast::http::field::location, c.location);
                return reply;
            },
            [&](const HttpProxyErrorKind::RouteNotFound& c) -> std::optional<Reply> {
                KLOG_INFO(span, "Unable to find route: {}", c.id);
                // An id without a route is answered as a bad request, 400, not as a missing page.
                return build_http_reply(400, error.http_target_type);
            },
            [&](const HttpProxyErrorKind::Timeout& c) -> std::optional<Reply> {
                KLOG_INFO(span, "Unable to connect (timeout): {}", c.text);
                metrics::increment_counter(Metric::TargetNetworkConnectionErrorCount, labels);
                return build_http_reply(504, error.http_target_type);
            },
            [&](const HttpProxyErrorKind::Forbidden& c) -> std::optional<Reply> {
                KLOG_INFO(span, "Resource forbidden: {}", c.text);
                return build_http_reply(403, error.http_target_type);
            },
            [&](const HttpProxyErrorKind::Rejection& c) -> std::optional<Reply> { return declined(span, c.text); },
        },
        error.error_kind.value);
}

boost::asio::awaitable<std::optional<Reply>> HttpResourcesHandler::handle(
    common::logging::Span span, IncomingRequest request, common::connection_peer::ConnectionPeer peer) const {
    auto started = start(span, request.view(), peer);
    // The test asks which alternative start() returned, not whether there is a reply: a declined
    // request is a decision too, and its nullopt is returned from here.
    if (auto* decided = std::get_if<std::optional<Reply>>(&started)) co_return std::move(*decided);
    // The Handling owns its strings, fields and body, so finish() can suspend without relying on
    // the views that start() worked from.
    co_return co_await finish(std::move(span), std::move(std::get<Handling>(started)));
}

// Not a coroutine: it settles what needs no waiting. The order is OPTIONS, then the target check,
// then routing, and a request becomes a Handling only if it has targets or still waits for a
// lookup.
HttpResourcesHandler::Started HttpResourcesHandler::start(const common::logging::Span& span, IncomingView request,
                                                          const common::connection_peer::ConnectionPeer& peer) const {
    KLOG_INFO(span, "Serving request {} {}", request.method, request.path);
    if (request.method == "OPTIONS") {
        KLOG_WARN(span, "Received unexpected OPTIONS method - OPTIONS verb should be handled by CORS filter");
        // Made with empty_reply() directly, so this 200 enters no status metric.
        return std::optional<Reply>(empty_reply(200));
    }
    // A request that cannot be sent on is refused before any routing. The request is made
    // only once there are targets to send it to or a lookup to wait for: most requests that
    // reach here have neither (every 404 comes this way), and cost no copy.
    if (const auto checked = check_outgoing_target(request.path, request.query); !checked) {
        KLOG_INFO(span, "Unable to create http request: {}", checked.error().display());
        return std::optional<Reply>(build_http_reply(400, std::nullopt));
    }
    // An empty query is passed to the router as none, in line with outgoing_target(), which writes
    // no "?" for it.
    const auto query = request.query.empty() ? std::nullopt : std::optional<std::string_view>(request.query);
    // A Declined or a finished ProxyResult is examined below. Any other alternative passes both
    // tests and is left for route_with_lookup() in finish().
    auto routing = parts_.router->route_without_lookup(span, {request.path, query, request.headers});
    if (const auto* declined_step = std::get_if<httprouter::Declined>(&routing)) {
        return declined(span, declined_step->reason);
    }
    if (const auto* routed = std::get_if<ProxyResult<std::vector<HttpTarget>>>(&routing)) {
        // The error test must come first, since a failed result holds no list that could be asked
        // whether it is empty.
        if (!*routed || (*routed)->empty()) return routing_failure(span, *routed);
    }
    // The views may point into the fields (a request head keeps its method and target
    // there): everything is copied before the fields move.
    std::string method(request.method);
    std::string path(request.path);
    std::optional<std::string> owned_query(query);
    std::string target = outgoing_target(request.path, request.query);
    // A body that already has a shared owner is taken over without a copy; otherwise share_body()
    // copies the viewed bytes, or hands out the shared empty body when there are none.
    return Handling{
        .route = {peer, std::move(method), std::move(path), std::move(owned_query), std::move(request.headers)},
        .routing = std::move(routing),
        .target = std::move(target),
        .version = request.version,
        .body = request.shared_body ? std::move(request.shared_body) : share_body(request.body),
    };
}

boost::asio::awaitable<std::optional<Reply>> HttpResourcesHandler::finish(common::logging::Span span,
                                                                          Handling handling) const {
    // `handling` is a parameter and so lives in this coroutine's frame, which keeps the route in
    // place while the router waits.
    auto targets = co_await parts_.router->route_with_lookup(span, handling.route, std::move(handling.routing));
    // start() made the same test, but a routing that needed a lookup can fail or turn out empty
    // only now.
    if (!targets || targets->empty()) co_return routing_failure(span, targets);
    // The router has read what it needed of the client's fields: they go on with the request.
    auto outgoing = outgoing_request(handling.route.method, handling.target, handling.version,
                                     std::move(handling.route.headers), std::move(handling.body));
    auto answered = co_await run_targets(span, std::move(outgoing), std::move(*targets), handling.route.peer);
    // The failure path emits its own status metric, so the one below is for relayed responses
    // alone and no answer is counted twice.
    if (!answered) co_return reply_for_failure(span, answered.error());
    auto& [reply, target_type] = *answered;
    const DimensionVec dimensions(ProtocolType::Http, target_type);
    metrics::emit_status_code_metric(static_cast<std::uint16_t>(reply.result_int()), true, dimensions.labels());
    // A structured binding is not moved implicitly on return, so the move is spelled out; the
    // status had to be read before it.
    co_return std::move(reply);
}

std::optional<Reply> HttpResourcesHandler::routing_failure(const common::logging::Span& span,
                                                           const ProxyResult<std::vector<HttpTarget>>& routed) {
    if (!routed) return reply_for_failure(span, routed.error());
    // An empty list carries no error of its own, so it gets a General one, which
    // reply_for_failure() answers with 500.
    return reply_for_failure(span, HttpProxyError::general(errs::Error("All target requests failed")));
}

// Tries the targets one after another in list order and stops at the first response, whatever its
// status: if the first target times out and the second answers 404, the client gets that 404 and a
// third is not contacted. An error from proxy_request() is what moves on to the next target.
boost::asio::awaitable<std::expected<std::pair<Reply, HttpTargetType>, HttpProxyError>>
HttpResourcesHandler::run_targets(common::logging::Span span, SharedBytesRequest request,
                                  std::vector<HttpTarget> targets, common::connection_peer::ConnectionPeer peer) const {
    const std::string_view target_text = request.target();
    // The first "?" splits the target, so later ones stay in the query: "/a?b?c" gives "b?c".
    const auto query_at = target_text.find('?');
    // Copied into a string because `target_text` points into `request`, which the last attempt
    // moves away.
    const std::optional<std::string> query = query_at == std::string_view::npos
                                                 ? std::nullopt
                                                 : std::optional<std::string>(target_text.substr(query_at + 1));
    std::optional<HttpProxyError> last_failure;
    for (std::size_t position = 0; position < targets.size(); ++position) {
        const HttpTarget& target = targets[position];
        const std::size_t attempt = position + 1;
        KLOG_INFO(span, "Attempt {}: Routing request to {}", attempt, target.url.buffer());
        // Each attempt edits a copy. The path comes from the target's URL and a query in it gives
        // way to the client's: a target path "/p" with the client query "x=1" becomes "/p?x=1",
        // and without a client query just "/p".
        boost::urls::url url = target.url;
        if (query) {
            // Takes the query as already escaped, so "%20" goes on as it is. A malformed escape
            // would make this throw, but start() has refused such a request before.
            url.set_encoded_query(*query);
        } else {
            url.remove_query();
        }
        if (const auto parsed = boost::urls::parse_absolute_uri(url.buffer()); !parsed) {
            // Ends the whole run, without trying the targets that remain, and leaves the error
            // without a target type.
            co_return std::unexpected(HttpProxyError::general(
                errs::Error(parsed.error().message())
                    .context(fmt::format("Unable to parse target URI from string: '{}'", url.buffer()))));
        }
        // Every attempt but the last sends a copy: a failed one may have consumed its request.
        SharedBytesRequest attempt_request = position + 1 < targets.size() ? request : std::move(request);
        // Replaces the origin form made by start() with the absolute URL, the form that path_of()
        // parses for the log.
        attempt_request.target(url.buffer());
        const bool conduit = target.target_type == HttpTargetType::ControlConduit;
        if (conduit) {
            // The event must be written before the request is moved into proxy_request(). The
            // headers which that method adds are therefore not in it.
            const auto headers = header_entries(attempt_request.base());
            common::observability_logs::http_request_event(
                span, target.target_type, {std::string_view(attempt_request.method_string()), url.buffer(), headers});
        }
        auto outcome = co_await proxy_request(span, target.target_type, std::move(attempt_request), peer,
                                              target.extension_data);
        if (conduit) {
            if (outcome) {
                // proxy_request() has already removed the hop-by-hop headers, so the event lists
                // the fields as they are relayed, not as the target sent them.
                const auto headers = header_entries(outcome->base());
                common::observability_logs::http_response_event(
                    span, target.target_type,
                    common::observability_logs::HttpResponseView{static_cast<std::uint16_t>(outcome->result_int()),
                                                                 headers});
            } else {
                // Named because the view refers to it until the event is written.
                const std::string kind = outcome.error().error_kind.display();
                common::observability_logs::http_response_event(span, target.target_type,
                                                                errors::view(outcome.error(), kind));
            }
        }
        if (outcome) co_return std::pair{std::move(*outcome), target.target_type};
        // Has to come before the error is moved out below.
        KLOG_WARN(span, "Attempt {}: Request to {} failed with error: {}", attempt, target.url.buffer(),
                  outcome.error().debug());
        // Replaces the failure of the attempt before: after a time-out and then a failed
        // connection the client gets 502, not 504, and the time-out is found in the log alone.
        last_failure = std::move(outcome.error()).with_target_type(target.target_type);
    }
    // Without a failure the loop cannot have run, so this covers an empty list, which finish()
    // already turns away.
    if (!last_failure) co_return std::unexpected(HttpProxyError::general(errs::Error("All target requests failed")));
    co_return std::unexpected(std::move(*last_failure));
}

// Makes one attempt: completes the headers, sends, and readies the response for relaying. A status
// such as 500 from the target is a success here; an error means that there is no response to
// relay. The parameters are taken by value, so they stay alive in the frame across the co_await.
boost::asio::awaitable<std::expected<Reply, HttpProxyError>> HttpResourcesHandler::proxy_request(
    common::logging::Span span, HttpTargetType target_type, SharedBytesRequest request,
    common::connection_peer::ConnectionPeer peer, std::optional<std::string> extension_data) const {
    KLOG_DEBUG(span, "Sending {} request {}.", std::string_view(request.method_string()),
               path_of(std::string_view(request.target())));
    if (extension_data) HttpProxy::add_header(span, request.base(), "ORBEL-Extension-Data", *extension_data);
    const std::string source = common::text_utils::format_ip(peer.tcp_peer_address().address);
    HttpProxy::handle_request(span, request.base(), source, target_type == HttpTargetType::ControlConduit);

    // Counts for as long as this coroutine runs, error returns included. The body is relayed after
    // it has returned and is no longer covered.
    const metrics::GaugeIncrementGuard gauge(Metric::CurrentNetworkConnections, ProtocolType::Http);
    const auto start = std::chrono::steady_clock::now();
    const auto& client = parts_.clients[static_cast<std::size_t>(target_type)];
    // Once connected, the target's head and each wait for more of its body are bounded.
    const common::http_client::WaitBounds bounds{.head = parts_.target_idle_timeout,
                                                 .body_read = parts_.target_idle_timeout};
    auto sent = co_await client->send(std::move(request), bounds);
    if (!sent) co_return std::unexpected(from_client_error(std::move(sent.error())));
    common::http_client::ClientResponse response = std::move(*sent);
    // After a 101 the connection speaks another protocol, which an ordinary reply cannot carry. It
    // counts as a failed attempt: the next target is tried, and after the last one the client gets
    // 500.
    if (response.status() == 101) {
        co_return std::unexpected(HttpProxyError::general(errs::Error("the target switched protocols (101)")));
    }

    const metrics::Label protocol[] = {metrics::protocol_label(ProtocolType::Http)};
    // Runs from just before the send until the head has arrived, on a clock that changes of the
    // system time do not affect. A failed send or a 101 records nothing.
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    metrics::record_histogram(Metric::TargetHttpResponseTime, protocol, elapsed.count());
    // Read before the response is moved into the conversion. The value serves the metric, the body
    // source and the choice of chunked framing.
    const auto length = content_length(response.headers());
    // Adds the length the target declared, before the body is relayed, and 0 when there is none.
    metrics::increment_counter(Metric::ClientNetworkOut, protocol, length.value_or(0));

    auto converted = common::http_client::response_from_client_response(std::move(response));
    if (!converted) co_return std::unexpected(HttpProxyError::general(std::move(converted.error())));
    Reply reply = std::move(*converted);
    // Must precede chunked(true) below: Transfer-Encoding is itself a hop-by-hop header, and the
    // removal would take the new one away again.
    HttpProxy::remove_hop_by_hop(reply.base());
    // The current body is first moved into the source, which then becomes the reply's new body.
    // The source takes its own span, as it still logs after this coroutine's frame is gone.
    reply.body() = ResponseBody(
        std::make_unique<BoundedBodySource>(std::move(reply.body()), parts_.target_idle_timeout, length, span));
    // The target's own framing is gone with its hop-by-hop headers: a body without a
    // length goes to the client chunked.
    const auto status = reply.result_int();
    // Under the HTTP standard 1xx, 204 and 304 have no body and so need no framing. A 200 without
    // a length becomes chunked; a 200 with the length 5, or even 0, does not.
    if (!length && status >= 200 && status != 204 && status != 304) reply.chunked(true);
    co_return reply;
}

}  // namespace kestrune::http::http_resources

#pragma GCC diagnostic pop

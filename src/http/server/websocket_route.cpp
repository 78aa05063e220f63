/*
 * Decides what becomes of a WebSocket upgrade request: the readiness signal and log region come
 * first, then admission by the tracker, then the check for a handler, and only then the handler
 * itself. make_upgrade_route wraps these steps for the filter tree: it builds the inputs from the
 * connection for each request and turns the outcome into the tree's optional Reply.
 */
#include "http/server/websocket_route.hpp"

#include <boost/beast/http/status.hpp>

#include "common/observability/json_log_utils/json_log_utils.hpp"
#include "common/observability/metrics/emit.hpp"
#include "common/observability/metrics/status_code.hpp"
#include "common/text_utils/ip_text.hpp"
#include "http/server/log_target.hpp"

namespace kestrune::http::server {

namespace {

namespace metrics = common::metrics;

// Counts the status on the WebSocket metric as it builds the answer, so a refusal made here needs
// no status count of its own. prepare_payload must follow the status and sets the length header
// for the empty body.
websocket::UpgradeReply plain(unsigned status) {
    const metrics::Label labels[] = {metrics::protocol_label(metrics::ProtocolType::WebSocket)};
    metrics::emit_status_code_metric(static_cast<std::uint16_t>(status), false, labels);
    websocket::UpgradeReply reply;
    reply.response.result(status);
    reply.response.prepare_payload();
    return reply;
}

}  // namespace

std::variant<websocket::NotHandled, websocket::UpgradeReply> websocket_route(
    const common::logging::Span& span, const WebSocketRouteInputs& inputs, std::string_view full_path,
    const websocket_protocol::UpgradeRequest& request) {
    // Signalled before admission, so a request refused below with 429 or 503 has signalled too.
    if (inputs.ready != nullptr) notify_request_ready(*inputs.ready, span);
    common::json_log_utils::set_region(span, inputs.enable_json_log);

    const auto& client = inputs.context.peer.client_address();
    // Admission precedes the handler check, so a throttled client gets 429 even during shutdown.
    // The guard is a local: the 503 return destroys it, and only the handler call takes it over.
    auto guard = inputs.tracker->allocate_connection(client.address, client.port);
    if (!guard) {
        KLOG_WARN(span, "Incoming connection (from: {}) discarded by throttler: {}",
                  common::text_utils::format_ip(client.address), guard.error().display());
        const metrics::Label labels[] = {metrics::protocol_label(metrics::ProtocolType::WebSocket)};
        // A throttled request counts twice, here as throttled and in plain() as a 429.
        metrics::increment_counter(metrics::Metric::ConnectionThrottledCount, labels);
        return plain(429);
    }
    if (!inputs.handler) {
        KLOG_ERROR(span, "Rejecting incoming websocket request (gateway shutting down)");
        return plain(503);
    }
    return (*inputs.handler)->handle(span, inputs.context, full_path, request, std::move(*guard));
}

std::shared_ptr<const UpgradeRoute> make_upgrade_route(std::optional<websocket::WebSocketHandler> handler,
                                                       bool enable_json_log) {
    return std::make_shared<const UpgradeRoute>([handler = std::move(handler), enable_json_log](
                                                    const Request& request,
                                                    const UpgradeConnection& connection) -> std::optional<Reply> {
        // Built afresh for each request with its own copy of the handler, since the captured one
        // is const and serves later requests too. The ready pointer borrows from the connection
        // and holds only for this call.
        const WebSocketRouteInputs inputs{
            .ready = &connection.ready,
            .tracker = connection.tracker,
            .handler = handler,
            .context = {.peer = connection.peer,
                        .descriptor = connection.descriptor,
                        .lifeguard = connection.lifeguard,
                        .close_bus = connection.close_bus},
            .enable_json_log = enable_json_log,
        };
        const auto target = parse_target(request.method(), request.target());
        const websocket_protocol::UpgradeRequest upgrade(request.base());
        // A target that does not parse still goes through admission, with an empty path. The path
        // view points into target, which must live until the call returns.
        auto routed = websocket_route(connection.span, inputs, target ? std::string_view(target->path) : "", upgrade);
        auto* answer = std::get_if<websocket::UpgradeReply>(&routed);
        // NotHandled becomes an empty optional: the route gives no reply.
        if (answer == nullptr) return std::nullopt;
        Reply reply{std::move(answer->response.base()), {}, std::nullopt};
        // Refusals from plain() set no callback, so they leave without a handover.
        if (answer->on_upgraded) {
            reply.upgrade = UpgradeHandover{answer->max_message_size, std::move(answer->on_upgraded)};
        }
        return reply;
    });
}

}  // namespace kestrune::http::server

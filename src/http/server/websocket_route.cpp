#include "http/server/websocket_route.hpp"

#include <boost/beast/http/status.hpp>

#include "common/json_log_utils/json_log_utils.hpp"
#include "common/metrics/emit.hpp"
#include "common/metrics/status_code.hpp"
#include "common/utils/ip_text.hpp"

namespace kestrune::http::server {

namespace {

constexpr std::string_view kLogTarget = "kestrune_lib::http::server";

namespace metrics = common::metrics;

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
    if (inputs.request_ready) {
        if (const auto failure = inputs.request_ready()) {
            KLOG_WARN(span, "Error occurred while notifying for HTTP request ready: {}", *failure);
        }
    }
    common::json_log_utils::set_region(span, inputs.enable_json_log);

    const auto& client = inputs.context.peer.client_address();
    auto guard = inputs.tracker->allocate_connection(client.address, client.port);
    if (!guard) {
        KLOG_WARN(span, "Incoming connection (from: {}) discarded by throttler: {}",
                  common::utils::format_ip(client.address), guard.error().display());
        const metrics::Label labels[] = {metrics::protocol_label(metrics::ProtocolType::WebSocket)};
        metrics::increment_counter(metrics::Metric::ConnectionThrottledCount, labels);
        return plain(429);
    }
    if (!inputs.handler) {
        KLOG_ERROR(span, "Rejecting incoming websocket request (gateway shutting down)");
        return plain(503);
    }
    return (*inputs.handler)->handle(span, inputs.context, full_path, request, std::move(*guard));
}

}  // namespace kestrune::http::server

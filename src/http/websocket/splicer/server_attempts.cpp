/*
 * Reaches a session's server in three layers: `connect_to_server` runs at most two series,
 * `connect_with_retries` repeats passes within a series, and `connect_pass` tries the hosts in
 * list order. A success at any layer goes straight back to the caller, while a failure carries the
 * error of the last host tried. The connection call comes in as a `ConnectAttempt` and the retry
 * timing runs on the given `Clock`, so the retry layers hold no socket code of their own.
 */
#include "http/websocket/splicer/server_attempts.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/observability/json_log_utils/json_log_utils.hpp"
#include "common/observability/metrics/emit.hpp"
#include "common/observability/observability_logs/observability_logs.hpp"
#include "common/target_host/host_health.hpp"
#include "http/websocket/splicer/log_target.hpp"

namespace kestrune::http::splicer {

namespace {

namespace gateway_errors = common::gateway_errors;
namespace metrics = common::metrics;
using connector::ConnectResult;

// The host list in its debug form: ["a", "b"].
std::string debug_list(const std::vector<std::string>& hosts) {
    // An empty list gives [], since the separator is written only before the second and later
    // hosts. Host text goes between the quotes as it is, without escaping.
    std::string out = "[";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("\"{}\"", hosts[i]);
    }
    return out + "]";
}

}  // namespace

// Copies out of the route and leaves it intact, because the caller still reads the route's session
// id, extension data and health-check address once the server is connected.
ServerTarget server_target(const common::resolver::Route& route, std::string path) {
    return ServerTarget{.hosts = route.hosts,
                        .port = route.port,
                        .path = std::move(path),
                        .session_id = route.session_id,
                        .health_check_address = route.health_check_address,
                        .first_time = route.first_time_session_resolved};
}

ConnectAttempt attempt_with(const connector::Connector& connector) {
    // This lambda is not a coroutine; it passes on the connector's own awaitable, so the captured
    // reference is all that the closure itself holds.
    return [&connector](std::string host, std::uint16_t port, std::string path) {
        return connector.connect(std::move(host), port, std::move(path));
    };
}

boost::asio::awaitable<ConnectResult> connect_pass(common::logging::Span span, ConnectAttempt attempt,
                                                   ServerTarget target) {
    // Each failure replaces the one before: if hosts a and b both fail, the caller gets b's error
    // and a's is found only in the log. If this is still empty after the loop, there was no host
    // to try.
    std::optional<gateway_errors::GatewayError> last;
    std::size_t number = 1;
    for (const std::string& host : target.hosts) {
        KLOG_INFO(span,
                  "Attempt {}: Connecting to target destination address: '{}' | Port: '{}' | web_url_path: '{}' | "
                  "target session_id: '{}'",
                  number, host, target.port, target.path, target.session_id);
        common::json_log_utils::log_destination_address(span, host, target.port, target.path, target.session_id);
        // The attempt consumes its strings, so it gets copies; moving `target.path` would leave
        // the next host without a dependable path.
        std::string attempt_host = host;
        std::string attempt_path = target.path;
        auto connected = co_await attempt(std::move(attempt_host), target.port, std::move(attempt_path));
        if (connected) co_return connected;
        KLOG_WARN(span, "Attempt {}: Connection to host {} failed with error: Some({}).", number, host,
                  connected.error().log_form());
        last.emplace(std::move(connected.error()));
        ++number;
    }
    if (last) co_return std::unexpected(std::move(*last));
    co_return std::unexpected(gateway_errors::GatewayError(
        gateway_errors::Internal{}, std::nullopt, false,
        common::errors::Error(fmt::format("All connection attempts to hosts {} failed", debug_list(target.hosts)))));
}

boost::asio::awaitable<ConnectResult> connect_with_retries(common::logging::Span span, ConnectAttempt attempt,
                                                           ServerTarget target, common::sync::Clock clock) {
    KLOG_INFO(span, "Trying connection for seconds: {}", kRetryWindow.count());
    // The window is tested only after a failed pass, so at least one pass runs and a slow one is
    // not cut short. If passes fail instantly, they start at 0, 1, 2 seconds and so on; at 30 the
    // window is not yet exceeded, so a last pass runs at 31.
    const auto start = clock.now();
    while (true) {
        auto pass_span = span;
        auto pass_attempt = attempt;
        auto pass_target = target;
        auto connected = co_await connect_pass(std::move(pass_span), std::move(pass_attempt), std::move(pass_target));
        if (connected) co_return connected;
        // Strictly more: a pass that ends exactly at the window's end is followed by another.
        if (clock.now() - start > kRetryWindow) {
            KLOG_INFO(span, "Retry timeout expired, retry give up");
            co_return connected;
        }
        KLOG_INFO(span, "Connection failed. Waiting to make next connection retry: {}", connected.error().display());
        co_await common::sync::sleep(clock, kRetryPause);
        KLOG_INFO(span, "Making next retry");
    }
}

boost::asio::awaitable<ConnectResult> connect_to_server(common::logging::Span span, ConnectAttempt attempt,
                                                        ServerTarget target, common::sync::Clock clock,
                                                        SendToClient send_to_client) {
    auto first = co_await connect_with_retries(span, attempt, target, clock);
    if (first) co_return first;
    const metrics::Label labels[] = {metrics::protocol_label(metrics::ProtocolType::WebSocket)};
    metrics::increment_counter(metrics::Metric::TargetNetworkConnectionErrorCount, labels);

    // Three states: empty when there is no address to probe, false when the machine is down, true
    // when it answered. False returns below, so the second series runs only for true or empty.
    std::optional<bool> target_up;
    if (target.health_check_address) {
        target_up = co_await common::target_host::is_target_machine_up(*target.health_check_address,
                                                                       common::target_host::kReachableProbeTimeout);
        if (!*target_up) {
            common::target_host::log_host_health_status(span, false, false,
                                                        common::target_host::HostConnectionState::PreConnect);
            co_return first;
        }
    }
    KLOG_INFO(span, "Target machine is reachable or its health is unknown, retrying connection");
    // The events of the WebSocket path name the transport they ride on: HTTP.
    common::observability_logs::gateway_retry_event(span, metrics::ProtocolType::Http);

    // `attempt` is moved because this is its last use; `target` is copied because its `first_time`
    // is still needed for the abort message.
    auto second = co_await connect_with_retries(span, std::move(attempt), target, clock);
    if (second) co_return second;
    co_await send_abort_message(span, std::move(send_to_client), kServerUnreachable, target.first_time);
    // An unknown health is logged as not up here, although it was enough to earn the second
    // series.
    common::target_host::log_host_health_status(span, false, target_up.value_or(false),
                                                common::target_host::HostConnectionState::PreConnect);
    co_return second;
}

}  // namespace kestrune::http::splicer

#include "http/websocket/websocket_forwarder.hpp"

#include <utility>

#include <fmt/format.h>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/observability/metrics/emit.hpp"
#include "common/observability/metrics/gauge_guard.hpp"
#include "common/observability/metrics/status_code.hpp"
#include "common/observability/observability_logs/observability_logs.hpp"
#include "common/sync/race.hpp"
#include "common/target_host/host_health.hpp"
#include "http/websocket/tcp_stats/tcp_stats_processor.hpp"

namespace kestrune::http::websocket {

namespace {

namespace asio = boost::asio;
namespace gateway_errors = common::gateway_errors;
namespace metrics = common::metrics;
using gateway_errors::Side;

void count(metrics::Metric metric) {
    const metrics::Label labels[] = {metrics::protocol_label(metrics::ProtocolType::WebSocket)};
    metrics::increment_counter(metric, labels);
}

void record_ms(metrics::Metric metric, std::chrono::steady_clock::duration elapsed) {
    const metrics::Label labels[] = {metrics::protocol_label(metrics::ProtocolType::WebSocket)};
    metrics::record_histogram(metric, labels, std::chrono::duration<double, std::milli>(elapsed).count());
}

using Initiated = std::expected<splicer::Splicer<splicer::ServerConnected>, GatewayError>;

// The initiation phase of an upgraded connection, reported. A coroutine of its own: its
// frame, with the request and the initiation's temporaries, is gone before the relay, which
// may idle for hours.
asio::awaitable<Initiated> initiate(const common::logging::Span& span, const WebSocketForwarder::Parts& parts,
                                    const ConnectionContext& context,
                                    const std::shared_ptr<common::connection_tracker::ConnectionGuard>& guard,
                                    std::unique_ptr<message::MessageStream> client,
                                    common::sync::oneshot::Sender<bool> main_channel_sender) {
    splicer::Splicer<splicer::ClientConnected> waiting(std::move(client), context.peer, parts.settings.relay,
                                                       context.descriptor);
    Initiated outcome = std::unexpected(
        GatewayError(gateway_errors::Internal{}, std::nullopt, false, common::errors::Error("")));
    auto request = co_await waiting.read_client_connection_request(span, parts.clock);
    std::string client_session_id;
    if (!request) {
        outcome = std::unexpected(std::move(request.error()));
    } else {
        client_session_id = request->session_id();
        splicer::InitiationServices services{
            .resolver = parts.resolver, .attempt = splicer::attempt_with(*parts.connector), .clock = parts.clock};
        common::connection_tracker::ConnectionThrottleResult verdict =
            guard ? guard->verdict() : common::connection_tracker::ConnectionThrottleResult{};
        std::string relative_path = "ws";
        std::optional<common::sync::oneshot::Sender<bool>> signal(std::move(main_channel_sender));
        auto initiated = co_await splicer::Splicer<splicer::ClientConnected>::initiate_connection(
            span, std::move(waiting), std::move(*request), std::move(relative_path), std::move(services),
            std::move(verdict), std::move(signal));
        outcome = std::move(initiated);
    }
    if (outcome) {
        report_initiation_success(span, client_session_id);
    } else {
        report_initiation_error(span, outcome.error());
    }
    co_return outcome;
}

// How the splice phase ended: when it started, and whether the gateway's shutdown ended it.
struct SpliceEnd {
    std::chrono::steady_clock::time_point splice_start;
    bool shutdown = false;
};

// The splice phase of an upgraded connection, from the statistics and the health monitor to
// the connection-end report, in a frame of its own beside the connection's.
asio::awaitable<SpliceEnd> splice_and_report(const common::logging::Span& span, const WebSocketForwarder::Parts& parts,
                                             const ConnectionContext& context, Initiated& outcome) {
    const auto executor = co_await asio::this_coro::executor;
    tcp_stats::ConnectionStats stats(executor);
    std::optional<common::target_host::HealthMonitorSender> monitor;
    if (outcome) {
        const auto start_stats = [&](std::optional<std::chrono::steady_clock::duration> period, int fd, Side side,
                                     std::string_view name) {
            if (!period) {
                KLOG_DEBUG(span, "tcp stats collection disabled in {}", name);
                return;
            }
            stats.start(period, fd, side, span);
        };
        start_stats(parts.settings.client_stats_period, context.descriptor, Side::ClientSide, "gateway");
        start_stats(parts.settings.server_stats_period, outcome->state().server_descriptor, Side::ServerSide, "orbel");
        if (const auto& address = outcome->state().health_check_address) {
            monitor.emplace(
                common::target_host::spawn_streaming_health_monitor_with_cooldown(executor, span, *address));
        }
    }

    SpliceEnd ended{std::chrono::steady_clock::now(), false};
    {
        // The shutdown's wait is a plain operation: no task and no frame while the relay idles.
        common::lifeguard::LifeSpanListener shutdown(context.lifeguard, executor);
        auto dead = shutdown.async_wait(asio::deferred);
        auto splice = subscribed_splice(span, outcome, context.close_bus, parts.relay);
        auto raced = co_await common::sync::race(std::move(dead), std::move(splice));
        if (raced.index() == 0) {
            KLOG_INFO(span, "Shutdown notified");
            ended.shutdown = true;
        } else {
            auto& result = std::get<1>(raced);
            if (monitor) {
                if (!result) {
                    const Side side = result.error().side() == Side::ServerSide ? Side::ServerSide : Side::ClientSide;
                    co_await common::target_host::handle_host_health_check_monitor(span, std::move(*monitor), side);
                }
                monitor.reset();
            }
            common::observability_logs::connection_end_event(span, metrics::ProtocolType::Http, closing_side(result),
                                                             result ? nullptr : &result.error());
            report_splice_result(span, std::move(result));
        }
    }

    // The statistics read the sockets' TCP_INFO: they stop before the sockets close.
    stats.stop();
    KLOG_TRACE(span, "client_tcp_stats_task cancelled");
    KLOG_TRACE(span, "server_tcp_stats_task cancelled");
    co_return ended;
}

}  // namespace

std::optional<std::string_view> closing_side(const SpliceResult& result) {
    std::optional<Side> side;
    if (result) {
        side = *result;
    } else {
        const auto* ended = std::get_if<gateway_errors::ConnectionTerminated>(&result.error().kind());
        if (ended != nullptr && std::holds_alternative<gateway_errors::RouteNotFound>(ended->reason)) return "gateway";
        side = result.error().side();
    }
    if (!side) return std::nullopt;
    return *side == Side::ClientSide ? "client" : "server";
}

asio::awaitable<SpliceResult> subscribed_splice(
    common::logging::Span span, std::expected<splicer::Splicer<splicer::ServerConnected>, GatewayError>& outcome,
    common::bus::NamedBus<std::string> bus, const Relay& relay) {
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    auto& splice = *outcome;
    if (splice.state().forwarded.kind() != common::orbel_proto::ConnectionRequestKind::Main) {
        co_return co_await relay(span, splice);
    }
    auto receiver = common::bus::CloseConnectionReceiver<common::bus::Unsubscribed>(std::move(bus))
                        .subscribe(splice.state().forwarded.requested_session_id());
    // Each operand of the race is the awaited coroutine itself, with no frame around it.
    auto notice = std::move(receiver).notified();
    auto relaying = relay(span, splice);
    auto raced = co_await common::sync::race(std::move(notice), std::move(relaying));
    if (raced.index() == 1) co_return std::move(std::get<1>(raced));

    KLOG_INFO(span, "Notified session disconnection request");
    if (auto reported = std::move(std::get<0>(raced)).report_closed(); !reported) {
        KLOG_WARN(span, "An error occurred while notifying session disconnected {}", reported.error().display());
    }
    co_return std::unexpected(
        GatewayError(gateway_errors::ConnectionTerminated{gateway_errors::DisconnectionRequested{}}, std::nullopt,
                     false, common::errors::Error("Connection disconnection requested")));
}

std::variant<NotHandled, UpgradeReply> WebSocketForwarder::handle(
    const common::logging::Span& span, ConnectionContext context, std::string_view full_path,
    const websocket_protocol::UpgradeRequest& request,
    std::shared_ptr<common::connection_tracker::ConnectionGuard> guard) const {
    count(metrics::Metric::NetworkConnectionRequestCount);
    const std::string trimmed = boost::algorithm::trim_copy(std::string(full_path));
    auto relative = url_processor::UrlProcessor::extract_relative_path_with_regex(parts_.url_processor.prefix_regex(),
                                                                                  trimmed);
    if (!relative) {
        relative = url_processor::UrlProcessor::extract_relative_path_with_regex(parts_.url_processor.root_regex(),
                                                                                 trimmed);
    }
    const metrics::Label labels[] = {metrics::protocol_label(metrics::ProtocolType::WebSocket)};
    if (!relative) {
        KLOG_ERROR(span, "An error occurred while processing websocket request: {}.",
                   fmt::format("Unable to extract relative path from '{}'", trimmed));
        count(metrics::Metric::ConnectionInitiatedFaultCount);
        metrics::emit_status_code_metric(500, false, labels);
        UpgradeReply reply;
        reply.response.result(boost::beast::http::status::internal_server_error);
        reply.response.prepare_payload();
        return reply;
    }
    if (*relative != "ws") {
        KLOG_DEBUG(span, "Rejecting websocket request relative_path={}.", *relative);
        return NotHandled{};
    }
    auto response = websocket_protocol::make_upgrade_response(request);
    if (!response) {
        // No valid upgrade: the branch does not take it.
        KLOG_DEBUG(span, "Rejecting websocket request: {}", response.error().message());
        return NotHandled{};
    }
    UpgradeReply reply{std::move(*response), websocket_protocol::kInitialClientMessageLimit, {}};
    reply.on_upgraded = [self = shared_from_this(), span, context = std::move(context),
                         guard = std::move(guard)](std::unique_ptr<message::MessageStream> client) mutable {
        return self->handle_stream(std::move(span), std::move(context), std::move(guard), std::move(client));
    };
    return reply;
}

asio::awaitable<void> WebSocketForwarder::handle_stream(
    common::logging::Span parent, ConnectionContext context,
    std::shared_ptr<common::connection_tracker::ConnectionGuard> guard,
    std::unique_ptr<message::MessageStream> client) const {
    const auto self = shared_from_this();
    const auto span = common::logging::Span::create(
        common::logging::Level::Info, kLogTarget, "Websocket",
        {{"session_id", std::nullopt}, {"channel", std::nullopt}, {"tags", std::nullopt}}, parent);
    const metrics::GaugeIncrementGuard connections(metrics::Metric::CurrentNetworkConnections,
                                                   metrics::ProtocolType::WebSocket);
    const auto executor = co_await asio::this_coro::executor;
    auto [main_channel_sender, main_channel] = common::sync::oneshot::channel<bool>(executor);

    auto outcome = co_await initiate(span, parts_, context, guard, std::move(client), std::move(main_channel_sender));

    const auto ended = co_await splice_and_report(span, parts_, context, outcome);
    if (const auto signalled = main_channel.try_recv(); signalled.value_or(false)) {
        record_ms(metrics::Metric::ConnectionTime, std::chrono::steady_clock::now() - ended.splice_start);
    }
    if (ended.shutdown) count(metrics::Metric::ConnectionTerminatedShutdownCount);
}

asio::awaitable<SpliceResult> relay_splice(common::logging::Span span,
                                           splicer::Splicer<splicer::ServerConnected>& splice) {
    return splice.splice(std::move(span));
}

}  // namespace kestrune::http::websocket

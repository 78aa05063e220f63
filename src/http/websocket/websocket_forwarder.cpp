#include "http/websocket/websocket_forwarder.hpp"

#include <utility>

#include <fmt/format.h>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/observability/metrics/emit.hpp"
#include "common/observability/metrics/gauge_guard.hpp"
#include "common/observability/metrics/status_code.hpp"
#include "common/observability/observability_logs/observability_logs.hpp"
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

// How initiation ended, and whether the client's request named a main channel.
struct Initiation {
    Initiated outcome;
    bool main_channel = false;
};

// The initiation phase of an upgraded connection, reported. A coroutine of its own whose
// arguments are its own: it is made when the connection is handed over, and its frame, with
// the client's address, the request and the initiation's temporaries, is gone before the
// relay, which may idle for hours.
asio::awaitable<Initiation> initiate(common::logging::Span span, std::shared_ptr<const WebSocketForwarder> self,
                                     common::connection_peer::ConnectionPeer peer, int descriptor,
                                     std::shared_ptr<common::connection_tracker::ConnectionGuard> guard,
                                     std::unique_ptr<message::MessageStream> client) {
    const WebSocketForwarder::Parts& parts = self->parts();
    const auto executor = co_await asio::this_coro::executor;
    auto [main_channel_sender, main_channel] = common::sync::oneshot::channel<bool>(executor);
    splicer::Splicer<splicer::ClientConnected> waiting(std::move(client), std::move(peer), parts.settings.relay,
                                                       descriptor);
    Initiation initiation{
        std::unexpected(GatewayError(gateway_errors::Internal{}, std::nullopt, false, common::errors::Error(""))),
        false};
    Initiated& outcome = initiation.outcome;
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
    initiation.main_channel = main_channel.try_recv().value_or(false);
    co_return initiation;
}

// What the splice phase uses of the connection: its client socket (for the statistics), the
// gateway's end and the close-request bus.
struct SessionLinks {
    int descriptor = -1;
    common::lifeguard::LifeSpanWatch lifeguard;
    common::bus::NamedBus<std::string> close_bus;
};

// How the splice phase ended: when it started, and whether the gateway's shutdown ended it.
struct SpliceEnd {
    std::chrono::steady_clock::time_point splice_start;
    bool shutdown = false;
};

using CloseRequestReceiver = common::bus::CloseConnectionReceiver<common::bus::Subscribed>;

// The close requests for the session of a main channel; none for another channel or a failed
// initiation.
std::optional<CloseRequestReceiver> close_requests(const Initiated& outcome,
                                                   const common::bus::NamedBus<std::string>& close_bus) {
    if (!outcome || outcome->state().forwarded.kind() != common::orbel_proto::ConnectionRequestKind::Main) {
        return std::nullopt;
    }
    return common::bus::CloseConnectionReceiver<common::bus::Unsubscribed>(close_bus).subscribe(
        outcome->state().forwarded.requested_session_id());
}

// The ends of a relayed session that come from outside its peers: the gateway's shutdown and,
// for a main channel, a close request for its session. The relay starts both waits beside its
// loops, both as plain operations, and nothing else waits while the session idles.
class SessionEnds final : public splicer::OutsideEnds {
public:
    // Subscribes here rather than in the session's coroutine, whose frame would keep the
    // receiver's temporaries for the session's life.
    SessionEnds(const common::logging::Span& span, const SessionLinks& links, const asio::any_io_executor& executor,
                const Initiated& outcome)
        : span_(span), shutdown_(links.lifeguard, executor), close_request_(close_requests(outcome, links.close_bus)) {}

    void start(const asio::any_io_executor& executor, splicer::RelayStopper& stopper) override {
        stopper.wait_started();
        shutdown_pending_ = true;
        shutdown_.async_wait(
            asio::bind_cancellation_slot(shutdown_stop_.slot(), [this, &stopper](boost::system::error_code ec) {
                shutdown_pending_ = false;
                if (!ec) came(Came::Shutdown, stopper);
                stopper.wait_completed();
            }));
        if (!close_request_) return;
        stopper.wait_started();
        close_pending_ = true;
        // Bound to the session's executor: the receive's own steps run where its completion does.
        close_request_->async_arrived(asio::bind_cancellation_slot(
            close_stop_.slot(), asio::bind_executor(executor, [this, &stopper](boost::system::error_code ec) {
                close_pending_ = false;
                if (!ec && !withdrawn_) came(Came::CloseRequest, stopper);
                stopper.wait_completed();
            })));
    }

    void withdraw() override {
        withdrawn_ = true;
        if (shutdown_pending_) shutdown_stop_.emit(asio::cancellation_type::terminal);
        if (close_pending_) close_stop_.emit(asio::cancellation_type::terminal);
    }

    [[nodiscard]] bool ended_relay() const override { return came_ != Came::None; }
    [[nodiscard]] bool shutdown() const { return came_ == Came::Shutdown; }

    [[nodiscard]] GatewayError ending() override {
        if (came_ == Came::Shutdown) {
            return GatewayError(gateway_errors::ConnectionTerminated{gateway_errors::Shutdown{}}, std::nullopt, false,
                                common::errors::Error("Shutdown notified"));
        }
        KLOG_INFO(span_, "Notified session disconnection request");
        if (auto reported = std::move(*close_request_).into_notified().report_closed(); !reported) {
            KLOG_WARN(span_, "An error occurred while notifying session disconnected {}", reported.error().display());
        }
        return GatewayError(gateway_errors::ConnectionTerminated{gateway_errors::DisconnectionRequested{}},
                            std::nullopt, false, common::errors::Error("Connection disconnection requested"));
    }

private:
    enum class Came : std::uint8_t { None, Shutdown, CloseRequest };

    void came(Came what, splicer::RelayStopper& stopper) {
        if (stopper.end()) came_ = what;
    }

    const common::logging::Span& span_;
    common::lifeguard::LifeSpanListener shutdown_;
    std::optional<CloseRequestReceiver> close_request_;
    asio::cancellation_signal shutdown_stop_;
    asio::cancellation_signal close_stop_;
    bool shutdown_pending_ = false;
    bool close_pending_ = false;
    bool withdrawn_ = false;
    Came came_ = Came::None;
};

// Starts the TCP statistics of both sockets and, when the route names a health-check
// address, the target host's health monitor; nothing for a failed initiation. A plain
// function, so that its temporaries stay out of the splice phase's frame.
std::optional<common::target_host::HealthMonitorSender> start_watches(tcp_stats::ConnectionStats& stats,
                                                                      const common::logging::Span& span,
                                                                      const WebSocketForwarder::Parts& parts,
                                                                      const SessionLinks& links, Initiated& outcome,
                                                                      const asio::any_io_executor& executor) {
    if (!outcome) return std::nullopt;
    const auto start_stats = [&](std::optional<std::chrono::steady_clock::duration> period, int fd, Side side,
                                 std::string_view name) {
        if (!period) {
            KLOG_DEBUG(span, "tcp stats collection disabled in {}", name);
            return;
        }
        stats.start(period, fd, side, span);
    };
    start_stats(parts.settings.client_stats_period, links.descriptor, Side::ClientSide, "gateway");
    start_stats(parts.settings.server_stats_period, outcome->state().server_descriptor, Side::ServerSide, "orbel");
    const auto& address = outcome->state().health_check_address;
    if (!address) return std::nullopt;
    return common::target_host::spawn_streaming_health_monitor_with_cooldown(executor, span, *address);
}

asio::awaitable<SpliceResult> failed_initiation(GatewayError error) { co_return std::unexpected(std::move(error)); }

// The relay of an initiated connection, or at once the error of a failed initiation: the
// splice phase's frame takes either result straight into its own, with no second one.
asio::awaitable<SpliceResult> relay_or_failure(const common::logging::Span& span,
                                               const WebSocketForwarder::Parts& parts, Initiated& outcome,
                                               SessionEnds& ends) {
    if (outcome) return parts.relay(span, *outcome, &ends);
    return failed_initiation(std::move(outcome.error()));
}

// The health monitor's word on a relay that failed, with the side it failed on. A plain
// function: the monitor and the span it takes are handed over here, not kept in the splice
// phase's frame.
asio::awaitable<void> report_failed_relay(const common::logging::Span& span,
                                          common::target_host::HealthMonitorSender& monitor,
                                          const GatewayError& error) {
    const Side side = error.side() == Side::ServerSide ? Side::ServerSide : Side::ClientSide;
    return common::target_host::handle_host_health_check_monitor(span, std::move(monitor), side);
}

// The connection-end event and the splice phase's report. A plain function: the splice
// phase's frame keeps no room for the copies of the result they take.
void report_connection_end(const common::logging::Span& span, SpliceResult& result) {
    common::observability_logs::connection_end_event(span, metrics::ProtocolType::Http, closing_side(result),
                                                     result ? nullptr : &result.error());
    report_splice_result(span, std::move(result));
}

// The splice phase of an upgraded connection, from the statistics and the health monitor to
// the connection-end report, in a frame of its own beside the connection's. The frame idles
// as long as the session: what does not wait is done by plain functions, out of it.
asio::awaitable<SpliceEnd> splice_and_report(const common::logging::Span& span, const WebSocketForwarder::Parts& parts,
                                             const SessionLinks& context, Initiated& outcome) {
    const auto executor = co_await asio::this_coro::executor;
    tcp_stats::ConnectionStats stats(executor);
    auto monitor = start_watches(stats, span, parts, context, outcome, executor);

    SpliceEnd ended{std::chrono::steady_clock::now(), false};
    {
        SessionEnds ends(span, context, executor, outcome);
        SpliceResult result = co_await relay_or_failure(span, parts, outcome, ends);
        if (ends.shutdown()) {
            KLOG_INFO(span, "Shutdown notified");
            ended.shutdown = true;
        } else {
            if (monitor && !result) co_await report_failed_relay(span, *monitor, result.error());
            monitor.reset();
            report_connection_end(span, result);
        }
    }

    // The statistics read the sockets' TCP_INFO: they stop before the sockets close.
    stats.stop();
    KLOG_TRACE(span, "client_tcp_stats_task cancelled");
    KLOG_TRACE(span, "server_tcp_stats_task cancelled");
    co_return ended;
}

// The work of one upgraded connection once initiation has been made: the session's task,
// whose frame holds what the whole session needs and nothing of initiation but its outcome.
// `guard` counts the connection with the tracker for as long as the session lives.
asio::awaitable<void> run_session(std::shared_ptr<const WebSocketForwarder> self, common::logging::Span span,
                                  SessionLinks links,
                                  [[maybe_unused]] std::shared_ptr<common::connection_tracker::ConnectionGuard> guard,
                                  asio::awaitable<Initiation> initiation) {
    const metrics::GaugeIncrementGuard connections(metrics::Metric::CurrentNetworkConnections,
                                                   metrics::ProtocolType::WebSocket);
    auto initiated = co_await std::move(initiation);
    const auto ended = co_await splice_and_report(span, self->parts(), links, initiated.outcome);
    if (initiated.main_channel) {
        record_ms(metrics::Metric::ConnectionTime, std::chrono::steady_clock::now() - ended.splice_start);
    }
    if (ended.shutdown) count(metrics::Metric::ConnectionTerminatedShutdownCount);
}

// The work of one upgraded connection, inside `parent`: initiation is made at once, so that
// the client's address goes into its frame alone.
asio::awaitable<void> handle_stream(std::shared_ptr<const WebSocketForwarder> self, const common::logging::Span& parent,
                                    ConnectionContext context,
                                    std::shared_ptr<common::connection_tracker::ConnectionGuard> guard,
                                    std::unique_ptr<message::MessageStream> client) {
    auto span = common::logging::Span::create(
        common::logging::Level::Info, kLogTarget, "Websocket",
        {{"session_id", std::nullopt}, {"channel", std::nullopt}, {"tags", std::nullopt}}, parent);
    auto initiation = initiate(span, self, std::move(context.peer), context.descriptor, guard, std::move(client));
    SessionLinks links{context.descriptor, std::move(context.lifeguard), std::move(context.close_bus)};
    return run_session(std::move(self), std::move(span), std::move(links), std::move(guard), std::move(initiation));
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
    // The handover keeps its work for as long as the session runs: what the work takes goes in
    // one block that the work's start gives back, leaving the handover a pointer's weight.
    struct Upgraded {
        std::shared_ptr<const WebSocketForwarder> self;
        common::logging::Span span;
        ConnectionContext context;
        std::shared_ptr<common::connection_tracker::ConnectionGuard> guard;
    };
    auto upgraded = std::make_shared<Upgraded>(
        Upgraded{shared_from_this(), span, std::move(context), std::move(guard)});
    reply.on_upgraded = [upgraded = std::move(upgraded)](std::unique_ptr<message::MessageStream> client) mutable {
        const std::shared_ptr<Upgraded> taken = std::move(upgraded);
        return handle_stream(std::move(taken->self), taken->span, std::move(taken->context), std::move(taken->guard),
                             std::move(client));
    };
    return reply;
}

asio::awaitable<SpliceResult> relay_splice(common::logging::Span span,
                                           splicer::Splicer<splicer::ServerConnected>& splice,
                                           splicer::OutsideEnds* outside) {
    return splice.splice(std::move(span), outside);
}

}  // namespace kestrune::http::websocket

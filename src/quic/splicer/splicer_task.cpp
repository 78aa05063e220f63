/*
 * Binds the generic connection task to the QUIC layer and supplies its two non-template helpers.
 * The entry point builds the services and hands everything to run_splicer_task, which carries the
 * connection from start to end. Along that path, one helper supplies the error for a client that
 * sent no ALPN, and the other reports the outcome just before the gauges are released.
 */
#include "quic/splicer/splicer_task.hpp"

#include "quic/splicer/hallet_transport.hpp"

namespace kestrune::quic::splicer {

namespace splicer_task_detail {

GatewayError no_alpn() {
    namespace gateway_errors = common::gateway_errors;
    return {gateway_errors::ConnectionTerminated{gateway_errors::BadInput{gateway_errors::BadInputKind::Alpn}},
            std::nullopt, false, common::errors::Error("Incoming connection does not have ALPN information")};
}

// Also runs when the client phase failed, since the task stores that failure in the same
// RelayResult as a relay outcome.
void report_end(const common::logging::Span& span, std::chrono::steady_clock::time_point start,
                const RelayResult& result) {
    namespace metrics = common::metrics;
    namespace observability_logs = common::observability_logs;
    // Fractional milliseconds, so 1.5 s is recorded as 1500.0. The start is taken before the ALPN
    // is read, so handshake and server connect time count too.
    const std::chrono::duration<double, std::milli> lasted = std::chrono::steady_clock::now() - start;
    const metrics::Label labels[] = {metrics::protocol_label(metrics::ProtocolType::Quic)};
    metrics::record_histogram(metrics::Metric::ConnectionTime, labels, lasted.count());
    // A success value names the side that closed; a failure has its side derived from the error,
    // which is passed along by pointer.
    if (result) {
        observability_logs::connection_end_event(span, metrics::ProtocolType::Quic,
                                                 observability_logs::closing_side_name(*result), nullptr);
    } else {
        observability_logs::connection_end_event(span, metrics::ProtocolType::Quic,
                                                 observability_logs::closing_side_of(result.error()), &result.error());
    }
    relay::handle_splicer_result(span, result);
    KLOG_INFO(span, "Splicer process completed");
}

}  // namespace splicer_task_detail

// A plain function, not a coroutine: using co_await or co_return here would add the extra frame.
// The local services may be moved out because run_splicer_task takes its arguments by value, into
// its own frame.
boost::asio::awaitable<void> splicer_task(
    hallet_binding::HalletConnecting connecting, std::shared_ptr<const common::config::Config> config,
    std::shared_ptr<const common::resolver::Resolver> resolver, common::lifeguard::LifeSpanWatch lifespan_watch,
    common::bus::NamedBus<std::string> close_connection_bus,
    std::shared_ptr<common::connection_tracker::ConnectionTracker> connection_tracker, common::logging::Span span,
    boost::asio::any_io_executor blocking_pool) {
    SplicerTaskServices<HalletTransport> services{
        .make_connector =
            [](std::shared_ptr<const common::config::Config> shared, common::config::QuicZukAlpn alpn) {
                return hallet_binding::HalletConnector(std::move(shared), alpn);
            },
        .lookup = blocking_pool_lookup(std::move(blocking_pool))};
    // The task itself, with no frame of this function's around it for the session's life.
    return run_splicer_task<HalletTransport>(std::move(connecting), std::move(config), std::move(resolver),
                                             std::move(lifespan_watch), std::move(close_connection_bus),
                                             std::move(connection_tracker), std::move(span), std::move(services));
}

}  // namespace kestrune::quic::splicer

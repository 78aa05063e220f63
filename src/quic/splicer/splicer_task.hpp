#pragma once

// The life of one accepted QUIC connection attempt, as a task of its own: it counts the
// connection in the gauges, learns the client's ALPN, handshakes the client, runs the
// client phase with a connector that offers the server the same ALPN, classifies the
// client phase, starts the target-host monitor, relays, and reports the end (duration,
// end event, outcome verdict). It produces no value: the gateway only reaps it, or aborts
// it at the end of a drain, which releases every gauge it holds and reports nothing.
//
// Every line is written inside the connection's "Splicer Connection" span, which the
// gateway makes with `id` and `client_address` and leaves `session_id`, `tags`, `region`
// and `forwarded_address` declared empty for the phases to record.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/admission/connection_tracker/connection_tracker.hpp"
#include "common/config/config.hpp"
#include "common/lifecycle/bus/bus.hpp"
#include "common/lifecycle/lifeguard/lifeguard.hpp"
#include "common/logging/log.hpp"
#include "common/observability/json_log_utils/json_log_utils.hpp"
#include "common/observability/metrics/emit.hpp"
#include "common/observability/metrics/gauge_guard.hpp"
#include "common/observability/observability_logs/observability_logs.hpp"
#include "common/resolver/resolver.hpp"
#include "common/splicer_utils/tenant_gauge.hpp"
#include "common/target_host/host_health.hpp"
#include "quic/hallet_binding/acceptor.hpp"
#include "quic/relay/outcomes.hpp"
#include "quic/splicer/splice.hpp"
#include "quic/splicer_setup/client_phase.hpp"
#include "quic/splicer_setup/server_phase.hpp"
#include "quic/splicer_setup/splicer.hpp"

namespace kestrune::quic::splicer {

// What the task makes or uses besides its arguments: the connector towards the server for
// the client's ALPN, and the lookup of the route's host names.
template <SplicerTransport Transport>
struct SplicerTaskServices {
    std::function<typename Transport::Connector(std::shared_ptr<const common::config::Config>,
                                                common::config::QuicZukAlpn)>
        make_connector;
    HostLookup lookup;
};

// The text recorded as `region` when FRELL_REGION is unset or unusable.
inline constexpr std::string_view kRegionUnavailable = "unavailable";

namespace splicer_task_detail {

// "Incoming connection does not have ALPN information": BadInput(Alpn).
[[nodiscard]] GatewayError no_alpn();
// ConnectionTime, the end event and the end-of-connection verdict of `result`.
void report_end(const common::logging::Span& span, std::chrono::steady_clock::time_point start,
                const RelayResult& result);

// Steps from the ALPN to the client phase's outcome, the connected record shared as the
// splice takes it; `clients_gauge` is raised once the ALPN is known. It moves what it keeps
// out of the task's own arguments, taken by reference: arguments by value, or the record
// itself, would leave emptied copies in the task's frame for the session's life.
template <SplicerTransport Transport>
boost::asio::awaitable<Outcome<std::shared_ptr<Splicer<SplicerConnectedFully, Transport>>>> client_phase(
    const common::logging::Span& span, typename Transport::Connecting& connecting,
    std::shared_ptr<const common::config::Config>& config, std::shared_ptr<const common::resolver::Resolver>& resolver,
    common::lifeguard::LifeSpanWatch& lifespan_watch, common::bus::NamedBus<std::string>& close_connection_bus,
    std::shared_ptr<common::connection_tracker::ConnectionTracker>& connection_tracker,
    SplicerTaskServices<Transport>& services, std::optional<common::metrics::GaugeIncrementGuard>& clients_gauge) {
    namespace metrics = common::metrics;
    auto alpn = co_await connecting.zuk_alpn();
    if (!alpn) {
        co_return std::unexpected(client_phase_detail::early_failure(
            std::move(alpn.error()).context("Cannot retrieve ZUK ALPN from incoming connection"), false));
    }
    if (!*alpn) co_return std::unexpected(client_phase_detail::early_failure(no_alpn(), false));
    KLOG_DEBUG(span, "ZUK ALPN requested: {}", common::config::debug_name(**alpn));
    auto connector = services.make_connector(config, **alpn);
    clients_gauge.emplace(metrics::Metric::CurrentConnectedClients, metrics::ProtocolType::Quic);
    const bool quic_enable_ppv2 = config->gateway.quic_enable_ppv2;
    Splicer<SplicerConnecting, Transport> attempt{std::move(connecting), std::move(config), std::move(lifespan_watch),
                                                  quic_enable_ppv2};
    ClientPhaseParts<Transport> parts{std::move(connector), std::move(resolver), std::move(close_connection_bus),
                                      std::move(connection_tracker), std::move(services.lookup)};
    auto client = co_await Splicer<SplicerConnecting, Transport>::handshake(std::move(attempt), span, std::move(parts));
    KESTRUNE_CO_TRY(client);
    auto connected = co_await Splicer<SplicerConnectedClient, Transport>::connect_server(std::move(*client), span);
    KESTRUNE_CO_TRY(connected);
    co_return std::make_shared<Splicer<SplicerConnectedFully, Transport>>(std::move(*connected));
}

}  // namespace splicer_task_detail

// One connection's task over `Transport` (see the top of this file).
template <SplicerTransport Transport>
boost::asio::awaitable<void> run_splicer_task(
    typename Transport::Connecting connecting, std::shared_ptr<const common::config::Config> config,
    std::shared_ptr<const common::resolver::Resolver> resolver, common::lifeguard::LifeSpanWatch lifespan_watch,
    common::bus::NamedBus<std::string> close_connection_bus,
    std::shared_ptr<common::connection_tracker::ConnectionTracker> connection_tracker, common::logging::Span span,
    SplicerTaskServices<Transport> services) {
    namespace metrics = common::metrics;
    namespace detail = splicer_task_detail;
    using common::gateway_errors::Side;
    std::optional<metrics::GaugeIncrementGuard> network_gauge;
    network_gauge.emplace(metrics::Metric::CurrentNetworkConnections, metrics::ProtocolType::Quic);
    KLOG_INFO(span, "Local listen endpoint: {}", server_phase_detail::address_text(connecting.local_address()));
    const auto start = std::chrono::steady_clock::now();
    common::json_log_utils::set_region(span, config->log.enable_json_log, kRegionUnavailable);

    std::optional<metrics::GaugeIncrementGuard> clients_gauge;
    auto connected = co_await detail::client_phase<Transport>(span, connecting, config, resolver, lifespan_watch,
                                                              close_connection_bus, connection_tracker, services,
                                                              clients_gauge);
    if (connected) {
        relay::report_server_connected(span, (*connected)->request.requested_session_id());
    } else {
        relay::report_server_connect_error(span, connected.error());
    }

    std::optional<common::target_host::HealthMonitorSender> monitor;
    // The relay's outcome, or the client phase's failure: one place in the frame for both.
    std::optional<RelayResult> relayed;
    if (connected) {
        if ((*connected)->health_check_address) {
            const auto executor = co_await boost::asio::this_coro::executor;
            monitor.emplace(common::target_host::spawn_streaming_health_monitor_with_cooldown(
                executor, span, *(*connected)->health_check_address));
        }
        // The tenant's gauge is raised for the relay's length. The relay is awaited here, not
        // in a coroutine of its own: a frame held for the session's life costs every session.
        const metrics::GaugeIncrementGuardDynamicDimensions tenant_gauge =
            common::splicer_utils::raise_tenant_clients_gauge(metrics::ProtocolType::Quic,
                                                              (*connected)->request.requested_session_id());
        relayed.emplace(co_await Splicer<SplicerConnectedFully, Transport>::splice(std::move(*connected), span));
    }
    if (!relayed) relayed.emplace(std::unexpected(std::move(connected.error())));
    const RelayResult& result = *relayed;
    if (monitor && !result) {
        const Side side = result.error().side() == Side::ServerSide ? Side::ServerSide : Side::ClientSide;
        co_await common::target_host::handle_host_health_check_monitor(span, std::move(*monitor), side);
    }
    monitor.reset();
    detail::report_end(span, start, result);
    network_gauge.reset();
    clients_gauge.reset();
}

// The task the QUIC gateway starts for each accepted attempt, over the QUIC layer: the
// connector is a HalletConnector, host names are looked up on `blocking_pool`.
boost::asio::awaitable<void> splicer_task(
    hallet_binding::HalletConnecting connecting, std::shared_ptr<const common::config::Config> config,
    std::shared_ptr<const common::resolver::Resolver> resolver, common::lifeguard::LifeSpanWatch lifespan_watch,
    common::bus::NamedBus<std::string> close_connection_bus,
    std::shared_ptr<common::connection_tracker::ConnectionTracker> connection_tracker, common::logging::Span span,
    boost::asio::any_io_executor blocking_pool);

}  // namespace kestrune::quic::splicer

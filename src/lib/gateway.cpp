#include "lib/gateway.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/lifecycle/bus/bus.hpp"
#include "common/observability/metrics/emit.hpp"
#include "common/sync/join.hpp"
#include "lib/log_target.hpp"

namespace kestrune::lib {

namespace asio = boost::asio;
using common::errors::Error;
using common::errors::Result;

common::errors::Result<ORBELGateway> ORBELGateway::create(std::shared_ptr<const common::config::Config> config,
                                                          common::signals::SignalsManager signals_manager,
                                                          asio::any_io_executor executor,
                                                          asio::any_io_executor blocking_pool) {
    auto sockets = lib::socket_builder::SocketBuilder(config, std::move(executor)).build();
    KESTRUNE_TRY(sockets);
    return ORBELGateway(std::move(config), std::move(*sockets), std::move(signals_manager), std::move(blocking_pool));
}

asio::awaitable<ServiceResult> ORBELGateway::run(ORBELGateway gateway) {
    const common::sync::Clock clock;
    const auto start = clock.now();
    auto bus = common::bus::CloseConnectionBusBuilder::build();
    auto& manager = gateway.signals_manager_;
    // Five streams exist before any service starts, so every message from now on
    // reaches all five. A reload handled before that reached nobody; the services
    // start with its configuration instead.
    auto http_ctrl = manager.subscribe();
    auto quic_ctrl = manager.subscribe();
    auto health_ctrl = manager.subscribe();
    auto load_ctrl = manager.subscribe();
    auto close_ctrl = manager.subscribe();
    auto config = manager.latest_config();
    if (!config) config = gateway.config_;

    auto& sockets = gateway.sockets_;
    Services services{
        gateway_http(std::move(sockets.http), config, std::move(http_ctrl), bus.connections, gateway.blocking_pool_),
        gateway_quic(std::move(sockets.quic), config, std::move(quic_ctrl), bus.connections,
                     std::move(gateway.blocking_pool_)),
        health_service(std::move(sockets.health), std::move(health_ctrl)),
        process_load_service(config, std::move(load_ctrl)),
        close_connection_service(std::move(bus.sender), config, std::move(close_ctrl)),
    };
    co_return co_await run_services(std::move(services), std::move(gateway.signals_manager_), clock, start);
}

namespace {

// A service that threw fails with what it threw, as any other failure of a service.
asio::awaitable<ServiceResult> failing_when_thrown(asio::awaitable<ServiceResult> service) {
    try {
        co_return co_await std::move(service);
    } catch (const std::exception& e) {
        co_return std::unexpected(Error(e.what()).context("Service failed"));
    } catch (...) {
        co_return std::unexpected(Error("Service failed"));
    }
}

struct JoinOutcome {
    std::optional<Error> failure;
};

// Runs on the strand: each service is then started in place, up to its first wait,
// as the join launches it, so a cancellation only ever reaches a service that has
// started (Asio cannot cancel a spawned coroutine that has not run yet). The first
// service that fails ends the others.
asio::awaitable<JoinOutcome> join_services(Services services) {
    std::vector<asio::awaitable<ServiceResult>> guarded;
    guarded.reserve(services.size());
    for (auto& service : services) guarded.push_back(failing_when_thrown(std::move(service)));
    const auto failed = [](const ServiceResult& result) { return !result.has_value(); };
    auto joined = co_await common::sync::join_all(std::move(guarded), failed);
    JoinOutcome outcome;
    if (joined.stopped_by) outcome.failure = std::move(joined.results[*joined.stopped_by]->error());
    co_return outcome;
}

}  // namespace

asio::awaitable<ServiceResult> run_services(Services services, common::signals::SignalsManager signals_manager,
                                            common::sync::Clock clock, common::sync::Instant start) {
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto join = join_services(std::move(services));
    auto [failure] = co_await asio::co_spawn(strand, std::move(join), asio::use_awaitable);
    if (failure) {
        const auto chain = failure->alternate();
        KLOG_ERROR({{"error_chain", std::string_view(chain)}}, "Gateway ended with critical error: {}",
                   failure->display());
    }

    const std::chrono::duration<double, std::milli> run_time = clock.now() - start;
    common::metrics::record_histogram(common::metrics::Metric::GatewayTime, {}, run_time.count());

    co_await common::signals::SignalsManager::shutdown(std::move(signals_manager));
    KLOG_INFO("[[[[[[[[[[[ Gateway completed ]]]]]]]]]]]");
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return ServiceResult{};
}

}  // namespace kestrune::lib

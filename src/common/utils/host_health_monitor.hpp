#pragma once

// The monitor task behind spawn_streaming_health_monitor_with_cooldown, over the timer
// type that paces it (a steady timer in the program, a manual one in tests).
//
// Streaming: at every tick (the first at once, then each second; ticks missed while a
// probe ran are skipped, not made up) the machine is probed with the server reachable,
// which logs only when the machine is not. The channel is read between probes:
// - ClientSide: the client ended the session; the monitor ends without a line.
// - ServerSide: the server went away; a grace period of kGracePeriod starts.
// - the sender dropped unsent: WARN "Health check shutdown channel unexpectedly closed".
// Grace: the channel is no longer read; at each tick, once the grace period is over the
// monitor ends, otherwise it probes with the server unreachable (always a line) and ends
// at the first probe the machine does not answer.

#include <chrono>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/sync/race.hpp"
#include "common/sync/ticker.hpp"
#include "common/utils/host_health.hpp"

namespace kestrune::common::utils {

namespace health_monitor {

inline constexpr std::string_view kLogTarget = "kestrune_lib::common::utils";
inline constexpr std::chrono::seconds kTickPeriod{1};
inline constexpr std::chrono::seconds kGracePeriod{20};

template <class Timer>
boost::asio::awaitable<void> run(logging::Span parent, boost::asio::ip::tcp::endpoint address,
                                 sync::oneshot::Receiver<gateway_errors::Side> receiver) {
    using clock_type = typename Timer::clock_type;
    sync::SkippingTicker<Timer> ticker(co_await boost::asio::this_coro::executor, kTickPeriod);

    for (;;) {
        auto event = co_await sync::race(ticker.wait(), receiver.recv());
        if (event.index() == 0) {
            ticker.taken();
            co_await gauge_and_log_host_health_status_short_timeout(parent, address, true,
                                                                    HostConnectionState::Streaming);
            continue;
        }
        const auto side = std::get<1>(event);
        if (!side) {
            KLOG_WARN(parent, "Health check shutdown channel unexpectedly closed");
            co_return;
        }
        if (*side == gateway_errors::Side::ClientSide) co_return;
        KLOG_DEBUG(parent, "Server disconnected, starting {} second grace period", kGracePeriod.count());
        break;
    }

    const auto deadline = clock_type::now() + kGracePeriod;
    for (;;) {
        co_await sync::await_operation(ticker.wait());
        ticker.taken();
        if (clock_type::now() >= deadline) {
            KLOG_DEBUG(parent,
                       "The grace period for target machine's health monitor which starts post-disconnection has "
                       "expired");
            co_return;
        }
        const bool up = co_await gauge_and_log_host_health_status_short_timeout(parent, address, false,
                                                                                HostConnectionState::Disconnected);
        if (!up) {
            KLOG_DEBUG(parent, "Target became unreachable");
            co_return;
        }
    }
}

}  // namespace health_monitor

// The monitor of `address` on `Timer`, started detached on `executor`.
template <class Timer>
HealthMonitorSender spawn_health_monitor(const boost::asio::any_io_executor& executor, const logging::Span& parent,
                                         boost::asio::ip::tcp::endpoint address) {
    auto [sender, receiver] = sync::oneshot::channel<gateway_errors::Side>(executor);
    logging::Span span = parent;
    boost::asio::co_spawn(executor, health_monitor::run<Timer>(std::move(span), address, std::move(receiver)),
                          boost::asio::detached);
    return std::move(sender);
}

}  // namespace kestrune::common::utils

/*
 * Probes a machine by opening and closing a TCP connection and turns the answers into log lines.
 * The spawn function makes a one-shot channel, starts run detached with the receiving end and
 * returns the sending end, which handle_host_health_check_monitor later uses up to name the side
 * that ended the relay. run keeps its state in its own coroutine frame: a streaming loop races the
 * ticker against the channel, then a grace loop follows the ticker alone. Both loops probe through
 * gauge_and_log_host_health_status_short_timeout, which waits for the probe before it logs.
 */
#include "common/target_host/host_health.hpp"

#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/sync/race.hpp"
#include "common/sync/ticker.hpp"
#include "common/target_host/host_health_monitor.hpp"

namespace kestrune::common::target_host {

namespace {

constexpr std::string_view kLogTarget = health_monitor::kLogTarget;

std::string_view reachability_text(bool reachable) { return reachable ? "Reachable" : "Unreachable"; }

}  // namespace

std::string_view host_connection_state_text(HostConnectionState state) {
    switch (state) {
        case HostConnectionState::PreConnect: return "Pre-Connect";
        case HostConnectionState::Connected: return "Connected";
        case HostConnectionState::Streaming: return "Streaming";
        case HostConnectionState::Disconnected: return "Disconnected";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer. With no
    // default label above, compilers can warn when a new enumerator has no case.
    return "Unknown";
}

boost::asio::awaitable<bool> is_target_machine_up(boost::asio::ip::tcp::endpoint address,
                                                  std::chrono::steady_clock::duration timeout) {
    boost::asio::ip::tcp::socket socket(co_await boost::asio::this_coro::executor);
    // The result has two layers: no value when the time-out came first, otherwise the connect's
    // error code, which converts to true on failure.
    const auto connected = co_await sync::with_timeout(socket.async_connect(address, boost::asio::deferred), timeout);
    // A failed connect and the time-out alike: the machine does not answer.
    if (!connected.has_value() || *connected) co_return false;
    // The overload with an error code does not throw, so a failing close cannot turn a machine
    // that has just answered into an error.
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return true;
}

boost::asio::awaitable<std::optional<bool>> is_target_machine_reachable(
    std::optional<boost::asio::ip::tcp::endpoint> address) {
    if (!address) co_return std::nullopt;
    co_return co_await is_target_machine_up(*address, kReachableProbeTimeout);
}

void log_host_health_status(const logging::Span& parent, bool server_reachable, bool target_reachable,
                            HostConnectionState state) {
    const auto span = logging::Span::create(logging::Level::Info, kLogTarget, "log_host_health_status", {}, parent);
    // Only the stage and the target decide here; server_reachable has no say. Streaming with the
    // target up is silent, while Disconnected with the target up still writes a line.
    if (target_reachable && state == HostConnectionState::Streaming) return;
    KLOG_INFO(span, "ORBELServerConnState={}, ORBELServer={}, TargetMachine={}", host_connection_state_text(state),
              reachability_text(server_reachable), reachability_text(target_reachable));
}

boost::asio::awaitable<bool> gauge_and_log_host_health_status_short_timeout(logging::Span parent,
                                                                            boost::asio::ip::tcp::endpoint address,
                                                                            bool server_reachable,
                                                                            HostConnectionState state) {
    const bool target_reachable = co_await is_target_machine_up(address, kShortProbeTimeout);
    log_host_health_status(parent, server_reachable, target_reachable, state);
    co_return target_reachable;
}

HealthMonitorSender spawn_streaming_health_monitor_with_cooldown(const boost::asio::any_io_executor& executor,
                                                                 const logging::Span& parent,
                                                                 boost::asio::ip::tcp::endpoint address) {
    auto [sender, receiver] = sync::oneshot::channel<gateway_errors::Side>(executor);
    logging::Span span = parent;
    // run takes its arguments by value, so its frame owns the span, the address and the receiver,
    // and nothing in it refers to this function's locals after the return.
    boost::asio::co_spawn(executor, health_monitor::run(std::move(span), address, std::move(receiver), sync::Clock{}),
                          boost::asio::detached);
    // A structured binding is not moved from implicitly on return, hence the explicit move.
    return std::move(sender);
}

boost::asio::awaitable<void> handle_host_health_check_monitor(logging::Span parent, HealthMonitorSender sender,
                                                              gateway_errors::Side side) {
    if (std::move(sender).send(side).has_value()) co_return;
    KLOG_WARN(parent, "Failed to send {}-side health check shutdown signal: {}",
              side == gateway_errors::Side::ClientSide ? "client" : "server", "channel closed");
}

namespace health_monitor {

boost::asio::awaitable<void> run(logging::Span parent, boost::asio::ip::tcp::endpoint address,
                                 sync::oneshot::Receiver<gateway_errors::Side> receiver, sync::Clock clock) {
    sync::SkippingTicker ticker(co_await boost::asio::this_coro::executor, clock, kTickPeriod);

    for (;;) {
        // The index follows the argument order: 0 for a tick, 1 for the channel. Both waits start
        // afresh each round, so a signal that arrives during a probe is seen only after that
        // probe, which kShortProbeTimeout holds to about 100 ms.
        auto event = co_await sync::race(ticker.wait(), receiver.recv());
        if (event.index() == 0) {
            // Marked as taken only when the tick has won the race; when the channel wins, the
            // ticker goes on to the grace loop as it is.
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

    // Counted from the moment the signal is read, not from the last tick. With ticks on whole
    // seconds and a signal at 5.3 s the deadline is 25.3 s: the tick at 25 s still probes and the
    // one at 26 s ends the monitor.
    const auto deadline = clock.now() + kGracePeriod;
    for (;;) {
        co_await sync::await_operation(ticker.wait());
        ticker.taken();
        if (clock.now() >= deadline) {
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

}  // namespace kestrune::common::target_host

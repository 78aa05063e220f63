#pragma once

// The monitor task behind spawn_streaming_health_monitor_with_cooldown, on the clock that
// paces it (the steady clock in the program, a manual one in tests).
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
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/gateway_errors/gateway_error.hpp"
#include "common/logging/log.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/oneshot.hpp"
#include "common/target_host/host_health.hpp"

namespace kestrune::common::target_host {

namespace health_monitor {

inline constexpr std::string_view kLogTarget = "kestrune_lib::common::utils";
inline constexpr std::chrono::seconds kTickPeriod{1};
inline constexpr std::chrono::seconds kGracePeriod{20};

boost::asio::awaitable<void> run(logging::Span parent, boost::asio::ip::tcp::endpoint address,
                                 sync::oneshot::Receiver<gateway_errors::Side> receiver, sync::Clock clock);

}  // namespace health_monitor

}  // namespace kestrune::common::target_host

#pragma once

// Whether the machine behind a session is up, told apart from whether its remote-display
// server answers: a TCP probe of the health-check address the resolver names, the status
// line that reports both, and the per-session monitor that probes once a second while the
// session streams and for a grace period after its server side went away. The findings
// only reach the log; nothing here fails.

#include <chrono>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/gateway_errors/gateway_error.hpp"
#include "common/logging/log.hpp"
#include "common/sync/oneshot.hpp"

namespace kestrune::common::target_host {

// The stage of the connection to the remote-display server that a status line reports.
enum class HostConnectionState { PreConnect, Connected, Streaming, Disconnected };

// "Pre-Connect", "Connected", "Streaming", "Disconnected".
[[nodiscard]] std::string_view host_connection_state_text(HostConnectionState state);

// The probe time-outs: the pre-connect probe, and the short one of the status probes.
inline constexpr std::chrono::seconds kReachableProbeTimeout{1};
inline constexpr std::chrono::milliseconds kShortProbeTimeout{100};

// True when a TCP connection to `address` is established within `timeout`; it is closed
// at once without a byte sent. A refusal, any other connect failure or the time-out give
// false.
boost::asio::awaitable<bool> is_target_machine_up(boost::asio::ip::tcp::endpoint address,
                                                  std::chrono::steady_clock::duration timeout);

// is_target_machine_up with kReachableProbeTimeout; none (and no probe) without an address.
boost::asio::awaitable<std::optional<bool>> is_target_machine_reachable(
    std::optional<boost::asio::ip::tcp::endpoint> address);

// Writes, in a span "log_host_health_status" under `parent`, the INFO line
// "ORBELServerConnState={stage}, ORBELServer={Reachable|Unreachable}, TargetMachine={…}",
// except while streaming to a reachable machine, which is the normal case.
void log_host_health_status(const logging::Span& parent, bool server_reachable, bool target_reachable,
                            HostConnectionState state);

// Probes with kShortProbeTimeout, writes the status line with the probe's answer and
// gives that answer.
boost::asio::awaitable<bool> gauge_and_log_host_health_status_short_timeout(logging::Span parent,
                                                                            boost::asio::ip::tcp::endpoint address,
                                                                            bool server_reachable,
                                                                            HostConnectionState state);

// The session's end of the monitor's channel: it says which side ended the relay, once.
// Dropping it unsent ends the monitor with a WARN line.
using HealthMonitorSender = sync::oneshot::Sender<gateway_errors::Side>;

// Starts the monitor of `address` (see host_health_monitor.hpp) detached on `executor`,
// on the steady clock, and gives the sender that ends it.
[[nodiscard]] HealthMonitorSender spawn_streaming_health_monitor_with_cooldown(
    const boost::asio::any_io_executor& executor, const logging::Span& parent, boost::asio::ip::tcp::endpoint address);

// Tells the monitor which side ended the relay. When the monitor has ended already, writes
// the WARN line "Failed to send {client|server}-side health check shutdown signal: {}".
boost::asio::awaitable<void> handle_host_health_check_monitor(logging::Span parent, HealthMonitorSender sender,
                                                              gateway_errors::Side side);

}  // namespace kestrune::common::target_host

#pragma once

// The transport statistics of one leg of a relayed QUIC connection (client and gateway, or
// gateway and server), reported 10 s after the relay started and then once a period: a
// text line, the JSON "NetworkStats" event and five metrics. Counters are reported with
// their change since the previous report, which for the first report is the total.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging/log.hpp"
#include "common/sync/ticker.hpp"
#include "quic/transport/interfaces.hpp"

namespace kestrune::quic::relay::stats {

using QuicConnectionStats = transport::ConnectionStatistics;

// How long a relay runs before its legs are first reported.
inline constexpr std::chrono::seconds kFirstReportDelay{10};

// Every counter's change since `previous`, 0 where it went down; rtt and cwnd are not deltas.
[[nodiscard]] QuicConnectionStats delta(const QuicConnectionStats& current, const QuicConnectionStats& previous);

// "Connection Stats { rtt: 12 ms, cwnd: ... bytes, ..., Remote address: 192.0.2.1:443 }".
[[nodiscard]] std::string display_connection_stats(const QuicConnectionStats& current,
                                                   const QuicConnectionStats& change,
                                                   const boost::asio::ip::udp::endpoint& remote);

// One report of a leg ("client" or "server"): the text line, the JSON event and the metrics.
void report_connection_stats(const common::logging::Span& span, bool server_leg, const QuicConnectionStats& current,
                             const QuicConnectionStats& change, const boost::asio::ip::udp::endpoint& remote);

// A leg a reporter reports: its connection and which leg it is.
template <class Connection>
struct ReportedLeg {
    Connection* connection = nullptr;
    bool server_leg = false;
};

// The reporter of legs of one period on `clock`, on one ticker: at each tick every leg in
// order; never completes (the relay drops it). No period: no report. A relayed session
// reports both its legs with one reporter, not one task and one timer per leg.
template <transport::QuicConnection Connection>
boost::asio::awaitable<void> generate_periodic_legs_stats(common::logging::Span span,
                                                          std::optional<std::chrono::steady_clock::duration> period,
                                                          std::vector<ReportedLeg<Connection>> legs,
                                                          common::sync::Clock clock) {
    const auto executor = co_await boost::asio::this_coro::executor;
    common::sync::SkippingTicker ticker(executor, clock, period.value_or(kFirstReportDelay),
                                        clock.now() + kFirstReportDelay);
    if (!period) {
        common::sync::Timer never(executor, clock);
        never.expires_at(common::sync::Instant::max());
        co_await never.async_wait(boost::asio::use_awaitable);
    }
    std::vector<QuicConnectionStats> previous(legs.size());
    for (;;) {
        co_await ticker.wait()(boost::asio::use_awaitable);
        ticker.taken();
        for (std::size_t i = 0; i < legs.size(); ++i) {
            Connection& connection = *legs[i].connection;
            const QuicConnectionStats current = connection.stats();
            report_connection_stats(span, legs[i].server_leg, current, delta(current, previous[i]),
                                    connection.remote_address());
            previous[i] = current;
        }
    }
}

// The reporter of one leg on `clock` (see above).
template <transport::QuicConnection Connection>
boost::asio::awaitable<void> generate_periodic_connection_stats(
    common::logging::Span span, std::optional<std::chrono::steady_clock::duration> period, Connection& connection,
    bool server_leg, common::sync::Clock clock) {
    std::vector<ReportedLeg<Connection>> legs{{&connection, server_leg}};
    return generate_periodic_legs_stats(std::move(span), period, std::move(legs), clock);
}

}  // namespace kestrune::quic::relay::stats

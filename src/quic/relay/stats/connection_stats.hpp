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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/logging/log.hpp"
#include "common/sync/periodic.hpp"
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

// The reporter of legs of one period on `clock`: at each tick every leg in order, until it is
// destroyed. No period: no report. It runs as a timer's completions on `executor`, where the
// legs' connections live, not as a task. A relayed session reports both its legs with one
// reporter, not one timer per leg.
template <transport::QuicConnection Connection>
class PeriodicLegsReporter {
public:
    PeriodicLegsReporter(const boost::asio::any_io_executor& executor, common::logging::Span span,
                         std::optional<std::chrono::steady_clock::duration> period,
                         std::vector<ReportedLeg<Connection>> legs, common::sync::Clock clock) {
        if (!period) return;
        const std::size_t count = legs.size();
        reports_.emplace(executor, clock, *period, clock.now() + kFirstReportDelay,
                         LegsReport{std::move(span), std::move(legs), std::vector<QuicConnectionStats>(count)});
    }

private:
    struct LegsReport {
        common::logging::Span span;
        std::vector<ReportedLeg<Connection>> legs;
        std::vector<QuicConnectionStats> previous;

        void operator()() {
            for (std::size_t i = 0; i < legs.size(); ++i) {
                Connection& connection = *legs[i].connection;
                const QuicConnectionStats current = connection.stats();
                report_connection_stats(span, legs[i].server_leg, current, delta(current, previous[i]),
                                        connection.remote_address());
                previous[i] = current;
            }
        }
    };

    // Stopped (no leg reported any more, not even by a tick that already fell due) when the
    // reporter is destroyed.
    std::optional<common::sync::Periodic<LegsReport>> reports_;
};

}  // namespace kestrune::quic::relay::stats

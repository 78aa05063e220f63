#pragma once

// The transport statistics of one leg of a relayed QUIC connection (client and gateway, or
// gateway and server), reported 10 s after the relay started and then once a period: a
// text line, the JSON "NetworkStats" event and five metrics. Counters are reported with
// their change since the previous report, which for the first report is the total.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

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
// order, until it is destroyed. No period: no report. It runs as a timer's completions on
// `executor`, where the legs' connections live, not as a task: an idle relayed session holds
// one pending timer wait for it, not a coroutine's frames and spawn. A relayed session
// reports both its legs with one reporter, not one timer per leg.
template <transport::QuicConnection Connection>
class PeriodicLegsReporter {
public:
    PeriodicLegsReporter(const boost::asio::any_io_executor& executor, common::logging::Span span,
                         std::optional<std::chrono::steady_clock::duration> period,
                         std::vector<ReportedLeg<Connection>> legs, common::sync::Clock clock) {
        if (!period) return;
        state_ = std::make_shared<State>(executor, std::move(span), *period, std::move(legs), clock);
        arm(state_);
    }
    PeriodicLegsReporter(const PeriodicLegsReporter&) = delete;
    PeriodicLegsReporter& operator=(const PeriodicLegsReporter&) = delete;
    // No leg is reported any more, not even by a tick that already fell due.
    ~PeriodicLegsReporter() {
        if (!state_) return;
        state_->stopped = true;
        state_->ticker.cancel();
    }

private:
    struct State {
        State(const boost::asio::any_io_executor& on, common::logging::Span reporting,
              std::chrono::steady_clock::duration period, std::vector<ReportedLeg<Connection>> reported,
              common::sync::Clock clock)
            : executor(on),
              span(std::move(reporting)),
              ticker(on, clock, period, clock.now() + kFirstReportDelay),
              legs(std::move(reported)),
              previous(legs.size()) {}
        boost::asio::any_io_executor executor;
        common::logging::Span span;
        common::sync::SkippingTicker ticker;
        std::vector<ReportedLeg<Connection>> legs;
        std::vector<QuicConnectionStats> previous;
        bool stopped = false;
    };

    // The wait for the next tick; its completion reports and waits again.
    static void arm(std::shared_ptr<State> state) {
        State& current = *state;
        current.ticker.wait()(
            boost::asio::bind_executor(current.executor, [state = std::move(state)](boost::system::error_code error) {
                if (error || state->stopped) return;
                state->ticker.taken();
                report(*state);
                arm(state);
            }));
    }

    static void report(State& state) {
        for (std::size_t i = 0; i < state.legs.size(); ++i) {
            Connection& connection = *state.legs[i].connection;
            const QuicConnectionStats current = connection.stats();
            report_connection_stats(state.span, state.legs[i].server_leg, current, delta(current, state.previous[i]),
                                    connection.remote_address());
            state.previous[i] = current;
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace kestrune::quic::relay::stats

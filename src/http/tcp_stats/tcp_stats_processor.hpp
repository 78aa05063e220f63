#pragma once

// The sampling loop of one socket of a spliced connection, over the timer type that
// paces it (a steady timer in the program, a manual one in tests).

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/gateway_errors/gateway_error.hpp"
#include "common/logging/log.hpp"
#include "common/sync/ticker.hpp"
#include "http/linux_tcp_stats/linux_tcp_stats.hpp"
#include "http/tcp_stats/tcp_stats.hpp"

namespace kestrune::http::tcp_stats {

// The first sample waits this long: a connection that ends sooner has nothing to say.
inline constexpr std::chrono::seconds kFirstSampleDelay{10};

template <class Timer = boost::asio::steady_timer>
class BasicTcpStatsProcessor {
public:
    using clock_type = typename Timer::clock_type;

    // Samples `fd` through the kernel.
    BasicTcpStatsProcessor(std::chrono::steady_clock::duration period, int fd, common::gateway_errors::Side side)
        : BasicTcpStatsProcessor(period, fd, side, std::make_unique<linux_tcp_stats::LinuxTcpInfoCollector>()) {}
    BasicTcpStatsProcessor(std::chrono::steady_clock::duration period, int fd, common::gateway_errors::Side side,
                           std::unique_ptr<TcpInfoCollector> collector)
        : period_(period), fd_(fd), side_(side), collector_(std::move(collector)) {}

    // Samples the socket kFirstSampleDelay after the start, then once a period (ticks
    // missed while the task did not run are skipped), inside the INFO span "stats" with
    // the field side "client" or "server". Runs until it is aborted; a failed sample ends
    // nothing.
    static boost::asio::awaitable<void> process(BasicTcpStatsProcessor processor, common::logging::Span parent) {
        const auto span = common::logging::Span::create(common::logging::Level::Info, kLogTarget, "stats",
                                                        {{"side", std::nullopt}}, parent);
        span.record("side", processor.side_ == common::gateway_errors::Side::ClientSide ? "client" : "server");
        const auto period = std::chrono::duration_cast<typename clock_type::duration>(processor.period_);
        const auto delay = std::chrono::duration_cast<typename clock_type::duration>(kFirstSampleDelay);
        common::sync::SkippingTicker<Timer> ticker(co_await boost::asio::this_coro::executor, period,
                                                   clock_type::now() + delay);
        for (;;) {
            co_await ticker.wait()(boost::asio::use_awaitable);
            ticker.taken();
            report_sample(*processor.collector_, processor.fd_, processor.side_, span);
        }
    }

private:
    std::chrono::steady_clock::duration period_;
    int fd_;
    common::gateway_errors::Side side_;
    std::unique_ptr<TcpInfoCollector> collector_;
};

using TcpStatsProcessor = BasicTcpStatsProcessor<>;

}  // namespace kestrune::http::tcp_stats

#pragma once

// The sampling loop of one socket of a spliced connection, on the clock that paces it (the
// steady clock in the program, a manual one in tests).

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/gateway_errors/gateway_error.hpp"
#include "common/lifecycle/task_registry/task_registry.hpp"
#include "common/logging/log.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/ticker.hpp"
#include "http/websocket/tcp_stats/linux_tcp_stats.hpp"
#include "http/websocket/tcp_stats/tcp_stats.hpp"

namespace kestrune::http::tcp_stats {

// The first sample waits this long: a connection that ends sooner has nothing to say.
inline constexpr std::chrono::seconds kFirstSampleDelay{10};

class TcpStatsProcessor {
public:
    // Samples `fd` through the kernel.
    TcpStatsProcessor(std::chrono::steady_clock::duration period, int fd, common::gateway_errors::Side side)
        : TcpStatsProcessor(period, fd, side, std::make_unique<linux_tcp_stats::LinuxTcpInfoCollector>()) {}
    TcpStatsProcessor(std::chrono::steady_clock::duration period, int fd, common::gateway_errors::Side side,
                      std::unique_ptr<TcpInfoCollector> collector)
        : period_(period), fd_(fd), side_(side), collector_(std::move(collector)) {}

    // Samples the socket kFirstSampleDelay after the start, then once a period (ticks
    // missed while the task did not run are skipped) on `clock`, inside the INFO span
    // "stats" with the field side "client" or "server". Runs until it is aborted; a failed
    // sample ends nothing.
    static boost::asio::awaitable<void> process(TcpStatsProcessor processor, common::logging::Span parent,
                                                common::sync::Clock clock) {
        const auto span = common::logging::Span::create(common::logging::Level::Info, kLogTarget, "stats",
                                                        {{"side", std::nullopt}}, parent);
        span.record("side", processor.side_ == common::gateway_errors::Side::ClientSide ? "client" : "server");
        common::sync::SkippingTicker ticker(co_await boost::asio::this_coro::executor, clock, processor.period_,
                                            clock.now() + kFirstSampleDelay);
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

// The statistics tasks of one connection. They read TCP_INFO of descriptors that the
// connection owns, and a descriptor closed under a running task may already belong to
// another connection: the owner stops them, and waits for that, before its sockets close.
class ConnectionStats {
public:
    // Aborted tasks end at once; this only bounds a stop that something else holds up.
    static constexpr std::chrono::seconds kStopLimit{1};

    // The tasks sample, and a stop is bounded, on `clock`.
    explicit ConnectionStats(boost::asio::any_io_executor executor, common::sync::Clock clock = {})
        : registry_(std::move(executor), clock), clock_(clock) {}

    // Samples `fd` once per `period`; nothing when statistics are off for its side.
    void start(std::optional<std::chrono::steady_clock::duration> period, int fd, common::gateway_errors::Side side,
               const common::logging::Span& parent) {
        if (period) start(TcpStatsProcessor(*period, fd, side), parent);
    }
    void start(TcpStatsProcessor processor, const common::logging::Span& parent) {
        common::logging::Span span = parent;
        handles_.push_back(
            registry_.spawn_task(TcpStatsProcessor::process(std::move(processor), std::move(span), clock_)));
    }

    [[nodiscard]] std::size_t running() const { return registry_.len(); }

    // Aborts every task and completes once they have ended: no sample is taken after it.
    boost::asio::awaitable<void> stop() {
        for (const auto& handle : handles_) handle.abort();
        handles_.clear();
        (void)co_await registry_.join_all_tasks_timeout(kStopLimit);
    }

private:
    common::task_registry::TaskRegistry<void> registry_;
    common::sync::Clock clock_;
    std::vector<common::task_registry::AbortHandle> handles_;
};

}  // namespace kestrune::http::tcp_stats

#pragma once

// The periodic process and host load sampler. With `process-stats-period` set it reads
// the own process's CPU times, threads, memory and open descriptors and the host's load
// averages once per period, sets nine gauges and writes one TRACE line; without it the
// service only waits for the shutdown message.
//
// The service loop runs on a sync::Clock (the steady clock in the program, a manual one in
// tests); the sampling itself is plain code fed with that clock's readings.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/lifecycle/signals/ctrl_message.hpp"
#include "common/lifecycle/signals/next_event.hpp"
#include "common/logging/log.hpp"
#include "common/os/proc_fs.hpp"
#include "common/sync/clock.hpp"

namespace kestrune::common::process_load_service {

// The own process over one period. CPU percentages are of the whole machine: 100 means
// every CPU busy with this process.
struct ProcessLoadStats {
    double cpu_user_percent = 0;
    double cpu_system_percent = 0;
    std::uint64_t num_threads = 0;
    std::uint64_t resident_bytes = 0;
    std::uint64_t virtual_bytes = 0;
    std::optional<std::size_t> open_fds;  // none when self/fd could not be listed
};

// The host's load averages divided by the CPU count.
struct HostLoadStats {
    double one_minute = 0;
    double five_minutes = 0;
    double fifteen_minutes = 0;
};

struct LoadStats {
    ProcessLoadStats process;
    HostLoadStats host;
};

// "Host CPU Load Average: one minute: 0.50 | …" and "Process Load: cpu user: 1.25 | …";
// a LoadStats is the host part, " | ", then the process part.
std::string format_stats(const HostLoadStats& stats);
std::string format_stats(const ProcessLoadStats& stats);
std::string format_stats(const LoadStats& stats);

// The sampling, apart from any timer: each tick reads self/stat and compares it with the
// previous tick's reading.
class LoadSampler {
public:
    // Reads cpuinfo (CPU count: max(1, processor entries)) and checks the own process's
    // entry; the reader's error when either cannot be read.
    static errors::Result<LoadSampler> create(os::ProcFs proc);

    // One sample at `now` (a monotonic reading): the statistics since the previous tick;
    // none on the first tick, or when no time has passed since the previous one (a CPU
    // time counted in clock ticks means nothing over no time). A failed self/stat read
    // changes nothing; a failed loadavg read is returned after the sample was stored, so
    // the next tick measures from this one.
    errors::Result<std::optional<LoadStats>> tick(std::chrono::nanoseconds now);

    [[nodiscard]] std::size_t cpu_count() const { return cpu_count_; }

private:
    struct Sample {
        std::optional<std::size_t> open_fds;
        std::uint64_t user_us = 0;
        std::uint64_t system_us = 0;
        std::uint64_t num_threads = 0;
        std::uint64_t resident_bytes = 0;
        std::uint64_t virtual_bytes = 0;
    };

    LoadSampler(os::ProcFs proc, std::size_t cpu_count) : proc_(std::move(proc)), cpu_count_(cpu_count) {}

    os::ProcFs proc_;
    std::size_t cpu_count_;
    Sample previous_;
    std::optional<std::chrono::nanoseconds> previous_instant_;
};

namespace detail {
// Registers the nine gauges (without a protocol).
void register_gauges();
// One tick of the service: the WARN, the TRACE "Could not compute stats." or the gauges
// and the TRACE "Proc stats …".
void report_tick(const errors::Result<std::optional<LoadStats>>& result, const logging::Span& span);
// Waits for `Shutdown` ("Shutdown received"); an ended stream is warned about and ends
// the wait, for there is nothing else to wait for.
boost::asio::awaitable<void> wait_for_shutdown_or_end(signals::CtrlMessageStream& ctrl, const logging::Span& span);
}  // namespace detail

inline constexpr std::string_view kLogTarget = "kestrune_lib::common::process_load_service";

class ProcessLoadService {
public:
    // Registers the gauges when a period is set, then reads the system through `proc`, on
    // `clock`; fails with the reader's error when cpuinfo or the own process's entry cannot
    // be read.
    static errors::Result<ProcessLoadService> create(std::shared_ptr<const config::Config> config,
                                                     signals::CtrlMessageStream ctrl,
                                                     os::ProcFs proc = os::ProcFs::system(), sync::Clock clock = {}) {
        const auto period = config->gateway.process_stats_period;
        if (period) detail::register_gauges();
        auto sampler = LoadSampler::create(std::move(proc));
        KESTRUNE_TRY(sampler);
        return ProcessLoadService(std::move(ctrl), std::move(*sampler), period, clock);
    }

    // Samples once at once, then once a period after the end of each sample, until
    // `Shutdown` ("Shutdown received"). A reload changes nothing.
    static boost::asio::awaitable<errors::Result<void>> run(ProcessLoadService service, logging::Span span) {
        if (!service.period_) {
            co_await detail::wait_for_shutdown_or_end(service.ctrl_, span);
            co_return errors::Result<void>{};
        }
        const sync::Duration period = *service.period_;
        signals::ControlWatch ctrl(std::move(service.ctrl_), span);
        sync::Timer timer(co_await boost::asio::this_coro::executor, service.clock_);
        timer.expires_at(service.clock_.now());
        for (;;) {
            auto event = co_await signals::next_event(ctrl, timer.async_wait(boost::asio::deferred));
            // A message that arrived while the tick won the race still goes first; the tick
            // stays due (the expiry has passed) and comes with the next wait.
            auto message = event.index() == 0 ? std::optional(std::move(std::get<0>(event))) : ctrl.poll();
            if (message) {
                if (std::holds_alternative<signals::Shutdown>(*message)) {
                    KLOG_INFO(span, "Shutdown received");
                    co_return errors::Result<void>{};
                }
                continue;  // a reload: the period and the CPU count stay
            }
            detail::report_tick(service.tick(), span);
            // From the end of this tick, not from its due time: ticks missed while the
            // process stalled are not caught up back to back over a few microseconds.
            timer.expires_at(service.clock_.now() + period);
        }
    }

    errors::Result<std::optional<LoadStats>> tick() {
        return sampler_.tick(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()));
    }

    [[nodiscard]] std::size_t cpu_count() const { return sampler_.cpu_count(); }

private:
    ProcessLoadService(signals::CtrlMessageStream ctrl, LoadSampler sampler, std::optional<config::Seconds> period,
                       sync::Clock clock)
        : ctrl_(std::move(ctrl)), sampler_(std::move(sampler)), period_(period), clock_(clock) {}

    signals::CtrlMessageStream ctrl_;
    LoadSampler sampler_;
    std::optional<config::Seconds> period_;
    sync::Clock clock_;
};

}  // namespace kestrune::common::process_load_service

#include "common/services/process_load_service/process_load_service.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/observability/metrics/emit.hpp"
#include "common/observability/metrics_setup/setup.hpp"

namespace kestrune::common::process_load_service {

namespace {

using metrics::Metric;

// 128 bits: elapsed microseconds times the CPU count must not wrap.
__extension__ using Wide = unsigned __int128;

constexpr std::uint64_t kMicrosPerSecond = 1'000'000;

double percent_of_machine(std::uint64_t before, std::uint64_t after, Wide machine_us) {
    // CPU times never run backwards; a reading that does (a changed tick rate, a broken
    // file) counts as no use rather than as an enormous one.
    const std::uint64_t used = after >= before ? after - before : 0;
    return static_cast<double>(used) / static_cast<double>(machine_us) * 100.0;
}

// Each gauge to its absolute value, in this order; the descriptor gauge keeps its last
// value when the count is not known.
void set_gauges(const LoadStats& stats) {
    const auto& process = stats.process;
    metrics::set_gauge(Metric::GatewayCpuUtilizationUser, {}, process.cpu_user_percent);
    metrics::set_gauge(Metric::GatewayCpuUtilizationSystem, {}, process.cpu_system_percent);
    metrics::set_gauge(Metric::GatewayNumThreads, {}, static_cast<double>(process.num_threads));
    metrics::set_gauge(Metric::GatewayRamMemoryUsed, {}, static_cast<double>(process.resident_bytes));
    metrics::set_gauge(Metric::GatewayVirtualMemoryUsed, {}, static_cast<double>(process.virtual_bytes));
    if (process.open_fds) {
        metrics::set_gauge(Metric::GatewayNumOpenFileDescriptors, {}, static_cast<double>(*process.open_fds));
    }
    metrics::set_gauge(Metric::GatewayLoadAverageOneMin, {}, stats.host.one_minute);
    metrics::set_gauge(Metric::GatewayLoadAverageFiveMin, {}, stats.host.five_minutes);
    metrics::set_gauge(Metric::GatewayLoadAverageFifteenMin, {}, stats.host.fifteen_minutes);
}

}  // namespace

std::string format_stats(const HostLoadStats& stats) {
    return fmt::format("Host CPU Load Average: one minute: {:.2f} | five minutes: {:.2f} | fifteen minutes: {:.2f}",
                       stats.one_minute, stats.five_minutes, stats.fifteen_minutes);
}

std::string format_stats(const ProcessLoadStats& stats) {
    return fmt::format(
        "Process Load: cpu user: {:.2f} | cpu system: {:.2f} | num threads: {} | RAM memory (bytes): {} | "
        "Virtual memory (bytes): {} | open fd: {}",
        stats.cpu_user_percent, stats.cpu_system_percent, stats.num_threads, stats.resident_bytes, stats.virtual_bytes,
        stats.open_fds ? std::to_string(*stats.open_fds) : std::string("N/A"));
}

std::string format_stats(const LoadStats& stats) {
    return format_stats(stats.host) + " | " + format_stats(stats.process);
}

errors::Result<LoadSampler> LoadSampler::create(os::ProcFs proc) {
    auto processors = proc.processor_count();
    KESTRUNE_TRY(processors);
    KESTRUNE_TRY(proc.check_self());
    // A cpuinfo without processor entries (an unusual architecture, a container's
    // stand-in) still means one CPU: never a division by zero.
    return LoadSampler(std::move(proc), std::max<std::size_t>(1, *processors));
}

errors::Result<std::optional<LoadStats>> LoadSampler::tick(std::chrono::nanoseconds now) {
    auto stat = proc_.self_stat();
    KESTRUNE_TRY(stat);

    const std::uint64_t ticks = proc_.ticks_per_second();
    // A rate of 0 (never reported by Linux) or above one per microsecond gives 0 µs per
    // tick, and with it 0 %, rather than a division by zero.
    const std::uint64_t us_per_tick = ticks > 0 && ticks <= kMicrosPerSecond ? kMicrosPerSecond / ticks : 0;
    // An unlistable self/fd is no failure of the tick: the count is just not known.
    const auto fds = proc_.self_fd_count();
    const Sample sample{
        .open_fds = fds ? std::optional(*fds) : std::nullopt,
        .user_us = (stat->utime + stat->cutime) * us_per_tick,
        .system_us = (stat->stime + stat->cstime) * us_per_tick,
        .num_threads = stat->num_threads,
        .resident_bytes = stat->rss * proc_.page_size(),
        .virtual_bytes = stat->vsize,
    };
    const Sample old = std::exchange(previous_, sample);
    const auto old_instant = std::exchange(previous_instant_, now);
    if (!old_instant || now <= *old_instant) return std::nullopt;
    const Wide elapsed_us = static_cast<Wide>((now - *old_instant).count()) / 1000;
    if (elapsed_us == 0) return std::nullopt;  // under a microsecond: nothing to divide by

    auto load = proc_.load_averages();
    KESTRUNE_TRY(load);

    const Wide machine_us = elapsed_us * cpu_count_;
    const auto cpus = static_cast<float>(cpu_count_);
    return LoadStats{
        .process =
            {
                .cpu_user_percent = percent_of_machine(old.user_us, sample.user_us, machine_us),
                .cpu_system_percent = percent_of_machine(old.system_us, sample.system_us, machine_us),
                .num_threads = sample.num_threads,
                .resident_bytes = sample.resident_bytes,
                .virtual_bytes = sample.virtual_bytes,
                .open_fds = sample.open_fds,
            },
        .host =
            {
                .one_minute = static_cast<double>(load->one_minute / cpus),
                .five_minutes = static_cast<double>(load->five_minutes / cpus),
                .fifteen_minutes = static_cast<double>(load->fifteen_minutes / cpus),
            },
    };
}

namespace detail {

void register_gauges() {
    static constexpr std::array kGauges = {
        Metric::GatewayCpuUtilizationUser, Metric::GatewayCpuUtilizationSystem, Metric::GatewayNumOpenFileDescriptors,
        Metric::GatewayNumThreads,         Metric::GatewayRamMemoryUsed,        Metric::GatewayVirtualMemoryUsed,
        Metric::GatewayLoadAverageOneMin,  Metric::GatewayLoadAverageFiveMin,   Metric::GatewayLoadAverageFifteenMin,
    };
    metrics::register_metrics(kGauges, std::nullopt);
}

void report_tick(const errors::Result<std::optional<LoadStats>>& result, const logging::Span& span) {
    if (!result) {
        KLOG_WARN(span, "Could not retrieve proc stat {}", result.error().debug());
    } else if (!*result) {
        KLOG_TRACE(span, "Could not compute stats.");
    } else {
        set_gauges(**result);
        KLOG_TRACE(span, "Proc stats {}", format_stats(**result));
    }
}

boost::asio::awaitable<void> wait_for_shutdown_or_end(signals::CtrlMessageStream& ctrl, const logging::Span& span) {
    for (;;) {
        const auto message = co_await ctrl.next();
        if (!message) {
            KLOG_WARN(span, "Signal stream ended - this should never happen");
            co_return;
        }
        if (std::holds_alternative<signals::Shutdown>(*message)) {
            KLOG_INFO(span, "Shutdown received");
            co_return;
        }
    }
}

}  // namespace detail

}  // namespace kestrune::common::process_load_service

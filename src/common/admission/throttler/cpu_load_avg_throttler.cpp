/*
 * Decides whether one more connection fits under the machine's processor load. Creation reads the
 * processor count once and records the creation instant; each check then reads a fresh load
 * average, divides it by that stored count and compares the quotient with the maximum. Over the
 * maximum, the start-up grace is consulted before anything is refused, so the clock is read only
 * for a load that would refuse. A failed read of the load average is logged and admits.
 */
#include "common/admission/throttler/cpu_load_avg_throttler.hpp"

#include <algorithm>
#include <chrono>

#include "common/logging/log.hpp"
#include "common/observability/metrics/emit.hpp"

namespace kestrune::common::throttler_cpu {

namespace {
constexpr std::string_view kLogTarget = "kestrune_lib::common::throttler_cpu";
}  // namespace

errors::Result<CpuLoadLimit> CpuLoadLimit::create(float max_cpu_load_avg,
                                                  std::optional<std::uint32_t> skip_cpu_throttle_startup_secs,
                                                  const throttler::ThrottlerEnvironment& environment) {
    // This is the only step of creation that can fail, and it comes first, so no grace period
    // starts for a limit that is never built.
    const auto count = environment.proc.processor_count();
    KESTRUNE_TRY_CONTEXT(count, "Could not compute cpu_info'");
    // No processor entries would divide the load by zero: refuse everything ("inf") or,
    // with an idle machine, admit everything ("NaN"). One processor is the honest floor.
    return CpuLoadLimit(std::max<std::size_t>(1, *count), max_cpu_load_avg, skip_cpu_throttle_startup_secs,
                        environment);
}

CpuLoadLimit::CpuLoadLimit(std::size_t cpu_count, float max_cpu_load_avg, std::optional<std::uint32_t> grace,
                           const throttler::ThrottlerEnvironment& environment)
    : cpu_count_(cpu_count),
      max_cpu_load_avg_(max_cpu_load_avg),
      skip_cpu_throttle_startup_secs_(grace),
      created_(environment.clock.now()),
      clock_(environment.clock),
      proc_(environment.proc) {}

errors::Result<void> CpuLoadLimit::check() {
    const auto averages = proc_.load_averages();
    if (!averages) {
        KLOG_WARN("Could not retrieve cpu load avg {}", averages.error().debug());
        return {};
    }
    // A one-minute average of 6.0 on 4 processors gives 1.5. With a maximum of 1.5 that already
    // counts as over, since the comparison below includes equality.
    const float load = averages->one_minute / static_cast<float>(cpu_count_);
    // Written so that a load that is not a number admits.
    if (!(load >= max_cpu_load_avg_)) return {};
    if (skip_cpu_throttle_startup_secs_) {
        // Whole seconds are compared, truncated: with a grace of 30, an age of 29.9 s counts as 29
        // and still admits, while 30.0 s ends the grace. A grace of 0 never admits here.
        const auto since_created = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - created_);
        if (since_created.count() < static_cast<std::int64_t>(*skip_cpu_throttle_startup_secs_)) {
            KLOG_WARN("Request would be throttled because current cpu load avg ({}) greater than max allowed ({})",
                      load, max_cpu_load_avg_);
            return {};
        }
    }
    // Counted after the grace test, so the metric holds real refusals and not those that were only
    // logged.
    metrics::increment_counter(metrics::Metric::ConnectionThrottledCpuCount);
    return errors::fail(
        fmt::format("Current cpu load avg ({}) greater than max allowed ({})", load, max_cpu_load_avg_));
}

}  // namespace kestrune::common::throttler_cpu

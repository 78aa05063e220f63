/*
 * Bounds the work done in one cycle, by the clock in a measuring cycle and by a learned item count
 * in the others. `start_cycle` comes first, `allow_work` is asked between items, and
 * `finish_cycle` updates the allowance and picks the next mode.
 */
#include "hallet/work_limiter/work_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hallet::work_limiter {

namespace {

// Saturating: negative or not-a-number to 0, too large to the largest count.
std::uint64_t to_count(double value) {
    if (!(value > 0)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(value);
}

}  // namespace

void WorkLimiter::start_cycle() {
    completed_ = 0;
    if (mode_ == Mode::Measure) start_time_ = now_();
}

bool WorkLimiter::allow_work() {
    if (mode_ == Mode::HistoricData) return completed_ < allowed_;
    return !start_time_ || now_() - *start_time_ < desired_cycle_time_;
}

void WorkLimiter::finish_cycle() {
    // An empty cycle would divide by zero; it leaves mode and cycle count as they were.
    if (completed_ == 0) return;
    if (mode_ == Mode::Measure) {
        const auto elapsed = start_time_ ? now_() - *start_time_ : std::chrono::nanoseconds(0);
        const double per_item = static_cast<double>(
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
                                static_cast<double>(completed_);
        // The first measurement stands alone; later ones weigh an eighth: 800 then 1600 gives 900.
        smoothed_time_per_work_item_nanos_ = allowed_ == 0
                                                 ? per_item
                                                 : (7.0 * smoothed_time_per_work_item_nanos_ + per_item) / 8.0;
        smoothed_time_per_work_item_nanos_ = std::max(smoothed_time_per_work_item_nanos_, 1.0);
        // A desired time of 50000 at 200 per item allows 250; at least 1 keeps counted cycles from
        // stalling.
        allowed_ = std::max<std::uint64_t>(
            to_count(static_cast<double>(desired_cycle_time_.count()) / smoothed_time_per_work_item_nanos_), 1);
        start_time_.reset();
    }
    ++cycle_;
    mode_ = cycle_ % 256 == 0 ? Mode::Measure : Mode::HistoricData;
}

}  // namespace hallet::work_limiter

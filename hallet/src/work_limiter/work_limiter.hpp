#pragma once

// A budget for a driver's receive loop, so that one busy socket cannot hold a worker thread
// for long: each cycle of work may take about `desired_cycle_time`. Timing every cycle would
// cost a clock read per batch, so one cycle in 256 is timed and the estimate of time per item
// it gives (smoothed over the timed cycles) becomes an item count for the 255 cycles after it.
//
// The clock is the caller's (the runtime's `now`, or a test's), read only in timed cycles.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace hallet::work_limiter {

enum class Mode : std::uint8_t { Measure, HistoricData };

class WorkLimiter {
public:
    using Instant = std::chrono::steady_clock::time_point;  // the runtime's clock
    using Now = std::function<Instant()>;

    WorkLimiter(std::chrono::nanoseconds desired_cycle_time, Now now)
        : desired_cycle_time_(desired_cycle_time), now_(std::move(now)) {}

    void start_cycle();
    void record_work(std::uint64_t items) { completed_ += items; }
    // Whether the cycle may do more work.
    [[nodiscard]] bool allow_work();
    // Ends the cycle; a cycle that did nothing is not counted.
    void finish_cycle();

    [[nodiscard]] Mode mode() const { return mode_; }
    // Items a cycle on historic data may do; 0 before the first timed cycle ended.
    [[nodiscard]] std::uint64_t allowed() const { return allowed_; }
    [[nodiscard]] double smoothed_time_per_work_item_nanos() const { return smoothed_time_per_work_item_nanos_; }

private:
    Mode mode_ = Mode::Measure;
    std::uint16_t cycle_ = 0;
    std::optional<Instant> start_time_;
    std::uint64_t completed_ = 0;
    std::uint64_t allowed_ = 0;
    std::chrono::nanoseconds desired_cycle_time_;
    double smoothed_time_per_work_item_nanos_ = 0.0;
    Now now_;
};

}  // namespace hallet::work_limiter

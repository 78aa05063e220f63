#include "hallet/work_limiter/work_limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace hallet::work_limiter {
namespace {

using namespace std::chrono_literals;

class HalletWorkLimiter : public ::testing::Test {
protected:
    // One cycle of `items` items taking `took` on the injected clock; whether more work was
    // allowed after each item is counted.
    std::uint64_t cycle(std::uint64_t items, std::chrono::nanoseconds took = 0ns) {
        limiter_.start_cycle();
        std::uint64_t allowed_after = 0;
        for (std::uint64_t i = 0; i < items; ++i) {
            limiter_.record_work(1);
            if (limiter_.allow_work()) ++allowed_after;
        }
        now_ += took;
        limiter_.finish_cycle();
        return allowed_after;
    }

    WorkLimiter::Instant now_{};
    WorkLimiter limiter_{50us, [this] { return now_; }};
};

// A timed cycle turns its time per item into the item count of the 255 untimed cycles after
// it; the next timed cycle smooths the estimate by 1/8.
TEST_F(HalletWorkLimiter, TimedCyclesSetTheBudgetOfTheCyclesAfterThem) {
    ASSERT_EQ(limiter_.mode(), Mode::Measure);
    cycle(10, 20us);
    EXPECT_EQ(limiter_.smoothed_time_per_work_item_nanos(), 2000.0);
    EXPECT_EQ(limiter_.allowed(), 25u);
    for (int i = 1; i < 256; ++i) {
        ASSERT_EQ(limiter_.mode(), Mode::HistoricData) << i;
        ASSERT_EQ(cycle(30), 24u) << i;  // allowed while fewer than 25 were done
    }
    ASSERT_EQ(limiter_.mode(), Mode::Measure);
    cycle(10, 40us);
    EXPECT_EQ(limiter_.smoothed_time_per_work_item_nanos(), 2250.0);
    EXPECT_EQ(limiter_.allowed(), 22u);
    EXPECT_EQ(limiter_.mode(), Mode::HistoricData);
}

// A timed cycle allows work while less than the desired time has passed.
TEST_F(HalletWorkLimiter, TimedCycleAllowsWorkUntilItsTimeIsUp) {
    limiter_.start_cycle();
    limiter_.record_work(1);
    now_ += 49us;
    EXPECT_TRUE(limiter_.allow_work());
    now_ += 1us;
    EXPECT_FALSE(limiter_.allow_work());
}

// Cycles that did nothing count for nothing: the timed cycle waits for real work.
TEST_F(HalletWorkLimiter, IdleCyclesAreNotCounted) {
    for (int i = 0; i < 300; ++i) cycle(0, 1ms);
    EXPECT_EQ(limiter_.mode(), Mode::Measure);
    EXPECT_EQ(limiter_.allowed(), 0u);
    cycle(5, 10us);
    EXPECT_EQ(limiter_.allowed(), 25u);
}

// The estimate never falls below 1 ns per item, and the budget never below one item.
TEST_F(HalletWorkLimiter, BudgetStaysWithinBounds) {
    struct Case {
        std::uint64_t items;
        std::chrono::nanoseconds took;
        double estimate;
        std::uint64_t allowed;
    };
    for (const auto& c : {Case{10, 0ns, 1.0, 50000}, Case{1, 1s, 1e9, 1}}) {
        WorkLimiter limiter(50us, [this] { return now_; });
        limiter.start_cycle();
        limiter.record_work(c.items);
        now_ += c.took;
        limiter.finish_cycle();
        EXPECT_EQ(limiter.smoothed_time_per_work_item_nanos(), c.estimate);
        EXPECT_EQ(limiter.allowed(), c.allowed);
    }
}

}  // namespace
}  // namespace hallet::work_limiter

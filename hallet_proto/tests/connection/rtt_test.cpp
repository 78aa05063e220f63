#include <gtest/gtest.h>

#include "hallet_proto/connection/rtt.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::connection {
namespace {

using util::Duration;

constexpr Duration ms(std::uint64_t n) { return Duration::from_millis(n); }
constexpr Duration ns(std::uint64_t n) { return Duration::from_nanos(n); }

TEST(RttEstimator, BeforeAnySampleEverythingIsTheInitialRtt) {
    const RttEstimator rtt(ms(333));
    EXPECT_EQ(rtt.smoothed_rtt(), std::nullopt);
    EXPECT_EQ(rtt.estimate(), ms(333));
    EXPECT_EQ(rtt.conservative_rtt(), ms(333));
    EXPECT_EQ(rtt.min_rtt(), ms(333));
    EXPECT_EQ(rtt.rttvar(), ns(166'500'000));
    EXPECT_EQ(rtt.base_pto(), ms(999));
}

TEST(RttEstimator, FirstSampleReplacesTheInitialGuessEvenWhenLarger) {
    RttEstimator rtt(ms(10));
    rtt.update(ms(5), ms(100));  // the first sample ignores the ack delay
    EXPECT_EQ(rtt.smoothed_rtt(), ms(100));
    EXPECT_EQ(rtt.rttvar(), ms(50));
    EXPECT_EQ(rtt.min_rtt(), ms(100));
    EXPECT_EQ(rtt.latest_rtt(), ms(100));
    EXPECT_EQ(rtt.base_pto(), ms(300));
}

TEST(RttEstimator, LaterSamplesSmoothWithTheAckDelayOnlyWhereItFits) {
    struct Row {
        const char* what;
        Duration ack_delay;
        Duration sample;
        Duration smoothed;
        Duration rttvar;
        Duration min;
    };
    // After a first sample of 100 ms (smoothed 100, var 50, min 100).
    const Row rows[] = {
        // min + delay <= sample: adjusted 110; var (3*50 + 10)/4, smoothed (7*100 + 110)/8.
        {"delay subtracted", ms(10), ms(120), ns(101'250'000), ms(40), ms(100)},
        // 100 + 30 > 120: the delay is not believed at all, adjusted = 120.
        {"delay too large", ms(30), ms(120), ms(102) + ns(500'000), ms(42) + ns(500'000), ms(100)},
        // A smaller sample lowers the minimum first, and the delay is then judged against it.
        {"new minimum", ms(1), ms(80), ms(97) + ns(500'000), ms(42) + ns(500'000), ms(80)},
        // Divisions of durations round down to the nanosecond: (7*100ms + 3ns)/8, (150ms + 100ms-3ns)/4.
        {"rounds down", Duration::zero(), ns(3), ns(87'500'000), ns(62'499'999), ns(3)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RttEstimator rtt(ms(333));
        rtt.update(Duration::zero(), ms(100));
        rtt.update(row.ack_delay, row.sample);
        EXPECT_EQ(rtt.smoothed_rtt(), row.smoothed);
        EXPECT_EQ(rtt.rttvar(), row.rttvar);
        EXPECT_EQ(rtt.min_rtt(), row.min);
        EXPECT_EQ(rtt.latest_rtt(), row.sample);
    }
}

TEST(RttEstimator, ConservativeRttAndProbeTimeoutFloor) {
    RttEstimator rtt(ms(333));
    rtt.update(Duration::zero(), ms(100));
    rtt.update(Duration::zero(), ms(300));  // smoothed 125, latest 300
    EXPECT_EQ(rtt.estimate(), ms(125));
    EXPECT_EQ(rtt.conservative_rtt(), ms(300));

    // A steady path drives the variation toward zero; the probe timeout keeps 1 ms of slack.
    RttEstimator steady(ms(333));
    for (int i = 0; i < 100; ++i) steady.update(Duration::zero(), ns(1000));
    EXPECT_EQ(steady.rttvar(), Duration::zero());
    EXPECT_EQ(steady.base_pto(), ns(1000) + ms(1));
}

}  // namespace
}  // namespace hallet_proto::connection

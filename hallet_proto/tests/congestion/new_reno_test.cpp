/*
 * Pins down NewReno's window arithmetic: slow start, one reduction per recovery period, the
 * two-MTU floor and byte counting in congestion avoidance. The tests feed acknowledgements and
 * congestion events with hand-picked send times, then read the window, the slow start threshold
 * and the byte counter. Send times matter as much as sizes, because a packet sent no later than
 * the start of the current period has no effect.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "hallet_proto/congestion/new_reno.hpp"
#include "hallet_proto/connection/rtt.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::congestion::new_reno {
namespace {

using util::Instant;

constexpr Instant at_ms(std::uint64_t n) { return Instant::from_nanos(n * 1'000'000); }

const connection::RttEstimator kRtt(util::Duration::from_millis(100));

// Built at 1 s, MTU 1200.
std::unique_ptr<NewReno> make(std::uint64_t initial_window = 12000, float loss_reduction_factor = 0.5F) {
    auto config = std::make_shared<NewRenoConfig>();
    config->initial_window(initial_window).loss_reduction_factor(loss_reduction_factor);
    // The build time of 1 s is the first boundary for send times, so tests that expect a reaction
    // use packets sent after it.
    return into_any<NewReno>(build_controller(config, at_ms(1000), 1200));
}

TEST(NewReno, IgnoresAcknowledgementsOfPacketsSentBeforeItWasBuilt) {
    auto reno = make();
    // The boundary is inclusive: a packet sent at exactly 1000 ms is still ignored, while one sent
    // at 1001 ms grows the window.
    for (const Instant sent : {at_ms(500), at_ms(1000)}) reno->on_ack(at_ms(1100), sent, 1200, false, kRtt);
    EXPECT_EQ(reno->window(), 12000U);
    reno->on_ack(at_ms(1100), at_ms(1001), 1200, false, kRtt);
    EXPECT_EQ(reno->window(), 13200U);
}

TEST(NewReno, HalvesOncePerRecoveryPeriodAndDropsToTwoMtusOnPersistentCongestion) {
    auto reno = make(30000);
    EXPECT_EQ(reno->ssthresh(), std::numeric_limits<std::uint64_t>::max());
    reno->on_congestion_event(at_ms(2000), at_ms(1500), false, 1200);
    EXPECT_EQ(reno->window(), 15000U);
    EXPECT_EQ(reno->ssthresh(), 15000U);
    // A packet of the same episode: nothing more.
    reno->on_congestion_event(at_ms(2100), at_ms(2000), false, 1200);
    EXPECT_EQ(reno->window(), 15000U);

    // Sent at 2500 ms, after the reduction at 2000 ms, so a second one is due: 15000 x 0.5 = 7500.
    reno->on_congestion_event(at_ms(3000), at_ms(2500), true, 1200);
    EXPECT_EQ(reno->window(), 2400U);
    EXPECT_EQ(reno->ssthresh(), 7500U);  // the reduced window, not the persistent-congestion one
}

TEST(NewReno, ReductionIsTakenInSinglePrecision) {
    struct Row {
        std::uint64_t window;
        float factor;
        std::uint64_t reduced;
    };
    const Row rows[] = {
        {33554435, 0.5F, 16777218},  // 2^25 + 3 rounds to 2^25 + 4 as a float (double: 16777217)
        {30000, 0.7F, 21000},        // 30000 x 0.7f rounds to 21000 (double: 20999.9996)
        {3000, 0.5F, 2400},          // never below twice the MTU
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.window);
        auto reno = make(row.window, row.factor);
        // Sent after the build time and not persistent, so window and threshold both show the
        // plain reduction or its floor.
        reno->on_congestion_event(at_ms(2000), at_ms(1500), false, 0);
        EXPECT_EQ(reno->window(), row.reduced);
        EXPECT_EQ(reno->ssthresh(), row.reduced);
    }
}

TEST(NewReno, SlowStartOvershootCountsTowardByteCounting) {
    auto reno = make(30000);
    reno->on_congestion_event(at_ms(2000), at_ms(1500), true, 0);  // window 2400, ssthresh 15000
    // Ten acks bring 2400 to 14400, still below 15000; the eleventh reaches 15600, and the 600
    // bytes past the threshold go to the counter.
    for (int i = 0; i < 11; ++i) reno->on_ack(at_ms(3000), at_ms(2500), 1200, false, kRtt);
    EXPECT_EQ(reno->window(), 15600U);
    EXPECT_EQ(reno->bytes_acked(), 600U);

    // Congestion avoidance: one MTU per window's worth of acknowledged bytes.
    for (int i = 0; i < 12; ++i) reno->on_ack(at_ms(3000), at_ms(2500), 1200, false, kRtt);
    EXPECT_EQ(reno->window(), 15600U);
    EXPECT_EQ(reno->bytes_acked(), 15000U);
    // 15000 + 1200 = 16200 passes the window of 15600: the window gains one MTU and the remaining
    // 600 bytes stay counted.
    reno->on_ack(at_ms(3000), at_ms(2500), 1200, false, kRtt);
    EXPECT_EQ(reno->window(), 16800U);
    EXPECT_EQ(reno->bytes_acked(), 600U);
}

}  // namespace
}  // namespace hallet_proto::congestion::new_reno

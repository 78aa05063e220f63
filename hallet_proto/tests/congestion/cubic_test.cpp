#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "hallet_proto/congestion/cubic.hpp"
#include "hallet_proto/connection/rtt.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::congestion::cubic {
namespace {

using util::Duration;
using util::Instant;

constexpr Instant at_ms(std::uint64_t n) { return Instant::from_nanos(n * 1'000'000); }

// The windows below are the exact double-precision results of the curve; they are written
// out, not recomputed, so that any change of evaluation order or rounding shows.
class CubicTest : public ::testing::Test {
protected:
    static std::unique_ptr<Cubic> make(std::uint64_t initial_window = 12000, std::uint16_t mtu = 1200) {
        auto config = std::make_shared<CubicConfig>();
        config->initial_window(initial_window);
        return into_any<Cubic>(build_controller(config, at_ms(0), mtu));
    }
    static connection::RttEstimator rtt_of(std::uint64_t ms) {
        connection::RttEstimator rtt(Duration::from_millis(333));
        rtt.update(Duration::zero(), Duration::from_millis(ms));
        return rtt;
    }
    // A controller in slow start at 60000 bytes, then one congestion event at 2 s.
    static std::unique_ptr<Cubic> after_loss_at_60000(bool persistent = false) {
        auto cubic = make();
        cubic->on_ack(at_ms(100), at_ms(50), 48000, false, rtt_of(100));
        EXPECT_EQ(cubic->window(), 60000U);
        cubic->on_congestion_event(at_ms(2000), at_ms(1000), persistent, 1200);
        return cubic;
    }
};

TEST_F(CubicTest, SlowStartAddsEveryAcknowledgedByte) {
    auto cubic = make();
    EXPECT_EQ(cubic->window(), 12000U);
    EXPECT_EQ(cubic->initial_window(), 12000U);
    EXPECT_EQ(cubic->ssthresh(), std::numeric_limits<std::uint64_t>::max());
    for (int i = 0; i < 3; ++i) cubic->on_ack(at_ms(10), at_ms(5), 1200, false, rtt_of(100));
    EXPECT_EQ(cubic->window(), 15600U);
}

TEST_F(CubicTest, CongestionEventReducesOncePerRecoveryPeriod) {
    auto cubic = after_loss_at_60000();
    EXPECT_EQ(cubic->w_max(), 60000.0);
    EXPECT_EQ(cubic->ssthresh(), 42000U);
    EXPECT_EQ(cubic->window(), 42000U);
    EXPECT_EQ(cubic->recovery_start(), at_ms(2000));
    // cbrt(60000 / 1200 * 0.30000000000000004 / 0.4) = cbrt(37.5), about 3.347 s.
    EXPECT_EQ(cubic->k(), 0x1.ac6fe500ab570p+1);

    // Packets sent up to the start of recovery belong to the same episode.
    for (const Instant sent : {at_ms(1500), at_ms(2000)}) {
        cubic->on_congestion_event(at_ms(2500), sent, false, 1200);
        EXPECT_EQ(cubic->window(), 42000U);
        EXPECT_EQ(cubic->recovery_start(), at_ms(2000));
        // Their acknowledgements do not grow the window either.
        cubic->on_ack(at_ms(2500), sent, 1200, false, rtt_of(100));
        EXPECT_EQ(cubic->window(), 42000U);
    }
}

TEST_F(CubicTest, ReductionsAndTheirTruncations) {
    struct Row {
        const char* what;
        std::uint64_t initial_window;
        bool second_event;  // a second event, for a packet sent after the first one's recovery start
        bool persistent;    // on the last event
        double w_max;
        std::uint64_t ssthresh;
        std::uint64_t window;
        double k;
    };
    const Row rows[] = {
        // 42000 < w_max: fast convergence remembers 42000 x 1.7 x 0.5; 35700 x 0.7 = 24990.
        {"fast convergence", 60000, true, false, 35700.0, 24990, 24990, 0x1.6859ec4ff728bp+1},
        // w_max becomes the reduced window 42000; 42000 x 0.7 is 29399.999999999996.
        {"persistent", 60000, false, true, 42000.0, 29399, 2400, 0x1.ac6fe500ab570p+1},
        // 3000 x 0.7 = 2100 is below twice the MTU.
        {"minimum window", 3000, false, false, 3000.0, 2400, 2400, 0x1.3bacd6561ff5dp+0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto cubic = make(row.initial_window);
        cubic->on_congestion_event(at_ms(2000), at_ms(1000), row.persistent && !row.second_event, 0);
        if (row.second_event) cubic->on_congestion_event(at_ms(3000), at_ms(2001), row.persistent, 0);
        EXPECT_EQ(cubic->w_max(), row.w_max);
        EXPECT_EQ(cubic->ssthresh(), row.ssthresh);
        EXPECT_EQ(cubic->window(), row.window);
        EXPECT_EQ(cubic->k(), row.k);
        EXPECT_EQ(cubic->cwnd_inc(), 0U);
        EXPECT_EQ(cubic->recovery_start().has_value(), !row.persistent);
    }
}

TEST_F(CubicTest, CongestionAvoidanceFollowsTheCurveByAtMostOneMtuPerAck) {
    struct Row {
        const char* what;
        std::uint64_t rtt_ms;
        // window and cwnd_inc after each of five acks at 3 s (t = 1 s after the reduction)
        std::uint64_t window[5];
        std::uint64_t cwnd_inc[5];
    };
    const Row rows[] = {
        // w_cubic 54552.. > w_est 48352..: each ack earns (w_cubic - 42000) / 42000 x 1200 = 358 bytes.
        {"cubic region", 100, {42000, 42000, 42000, 43200, 43200}, {358, 716, 1074, 0, 315}},
        // t / rtt = 100: the Reno-friendly estimate is far above; growth is capped at one MTU per ack.
        {"reno-friendly region", 10, {43200, 44400, 45600, 46800, 48000}, {0, 0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto cubic = after_loss_at_60000();
        const auto rtt = rtt_of(row.rtt_ms);
        for (int i = 0; i < 5; ++i) {
            cubic->on_ack(at_ms(3000), at_ms(2500), 1200, false, rtt);
            EXPECT_EQ(cubic->window(), row.window[i]) << "ack " << i;
            EXPECT_EQ(cubic->cwnd_inc(), row.cwnd_inc[i]) << "ack " << i;
        }
    }
}

TEST_F(CubicTest, AvoidanceWithoutARecoveryPeriodStartsTheCurveAtTheCurrentWindow) {
    // Persistent congestion forgets the recovery period: slow start from 2400 to ssthresh 29399.
    auto cubic = after_loss_at_60000(/*persistent=*/true);
    const auto rtt = rtt_of(100);
    for (int i = 0; i < 23; ++i) cubic->on_ack(at_ms(3000), at_ms(2001), 1200, false, rtt);
    EXPECT_EQ(cubic->window(), 30000U);
    EXPECT_EQ(cubic->recovery_start(), std::nullopt);

    cubic->on_ack(at_ms(4000), at_ms(3000), 1200, false, rtt);
    EXPECT_EQ(cubic->recovery_start(), at_ms(4000));
    EXPECT_EQ(cubic->w_max(), 30000.0);
    EXPECT_EQ(cubic->k(), 0.0);
    EXPECT_EQ(cubic->window(), 30000U);

    // t = 2 s: w_cubic = (0.4 x 2.1^3 + 25) x 1200 = 34445.., 177 bytes earned per ack at 30000.
    const std::uint64_t windows[] = {30000, 30000, 30000, 30000, 30000, 30000, 31200, 31200};
    const std::uint64_t earned[] = {177, 354, 531, 708, 885, 1062, 0, 124};
    for (int i = 0; i < 8; ++i) {
        cubic->on_ack(at_ms(6000), at_ms(4500), 1200, false, rtt);
        EXPECT_EQ(cubic->window(), windows[i]) << "ack " << i;
        EXPECT_EQ(cubic->cwnd_inc(), earned[i]) << "ack " << i;
    }
}

TEST_F(CubicTest, AZeroRttKeepsTheGrowthToOneMtuPerAck) {
    // A zero RTT (acknowledged in the same instant) makes the Reno-friendly term 0/0 at
    // t = 0 and x/0 later: neither may push the window by more than one MTU.
    auto cubic = after_loss_at_60000();
    const auto rtt = rtt_of(0);
    cubic->on_ack(at_ms(2000), at_ms(2000) + Duration::from_nanos(1), 1200, false, rtt);
    EXPECT_EQ(cubic->window(), 42000U);
    for (const std::uint64_t expected : {43200U, 44400U}) {
        cubic->on_ack(at_ms(3000), at_ms(2500), 1200, false, rtt);
        EXPECT_EQ(cubic->window(), expected);
    }
}

}  // namespace
}  // namespace hallet_proto::congestion::cubic

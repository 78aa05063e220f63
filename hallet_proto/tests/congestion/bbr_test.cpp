#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "hallet_proto/config.hpp"
#include "hallet_proto/congestion/bbr/bandwidth_estimation.hpp"
#include "hallet_proto/congestion/bbr/bbr.hpp"
#include "hallet_proto/congestion/bbr/min_max.hpp"
#include "hallet_proto/connection/rtt.hpp"
#include "hallet_proto/util/rng.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::congestion::bbr {
namespace {

using util::Duration;
using util::Instant;

constexpr Instant at_us(std::uint64_t n) { return Instant::from_nanos(n * 1'000); }
constexpr Instant at_ms(std::uint64_t n) { return at_us(n * 1'000); }
constexpr std::uint64_t kPacket = 1200;

// The windows and rates below were worked out by hand and by a separate model of the
// controller, and are written out, not recomputed: a change of order or rounding shows.

// One path of 1200-byte packets with a 100 ms minimum RTT, driven by the test: bursts sent
// at one instant, ACK frames that acknowledge the next packets in order.
class Path {
public:
    // The controller is built at 0 with MTU 1200; `seed` picks the phases ProbeBw starts in.
    explicit Path(std::uint8_t seed = 1, std::uint64_t initial_window = BbrConfig::kDefaultInitialWindow) {
        auto config = std::make_shared<BbrConfig>();
        config->initial_window(initial_window);
        util::ConnectionRng::Seed bytes{};
        bytes[0] = seed;
        bbr = std::make_unique<Bbr>(config, at_ms(0), 1200, util::ConnectionRng(bytes));
        rtt.update(Duration::zero(), Duration::from_millis(100));
    }

    void send(Instant now, std::uint64_t packets) {
        for (std::uint64_t i = 0; i < packets; ++i) bbr->on_sent(now, kPacket, next_pn_++);
    }
    // One ACK frame for the next `packets` packets; `lost` bytes reported just before it.
    void ack(Instant now, std::uint64_t packets, std::uint64_t in_flight, std::uint64_t lost = 0,
             bool app_limited = false) {
        if (lost > 0) bbr->on_congestion_event(now, now, false, lost);
        for (std::uint64_t i = 0; i < packets; ++i) bbr->on_ack(now, now, kPacket, app_limited, rtt);
        next_ack_ += packets;
        bbr->on_end_acks(now, in_flight, app_limited,
                         packets > 0 ? std::optional<std::uint64_t>(next_ack_ - 1) : std::nullopt);
    }
    // A burst of `packets` at `send_ms`, acknowledged one per ACK frame from 100 ms later,
    // `gap_us` apart: a delivery rate of 1200 bytes per gap.
    void flight(std::uint64_t send_ms, std::uint64_t packets, std::uint64_t gap_us) {
        send(at_ms(send_ms), packets);
        for (std::uint64_t i = 0; i < packets; ++i) {
            ack(at_us(send_ms * 1000 + 100'000 + i * gap_us), 1, (packets - 1 - i) * kPacket);
        }
    }
    // The bulk transfer below up to ProbeBw.
    void run_until_probe_bw() {
        for (const Flight& f : kFlights) flight(f.send_ms, f.packets, f.gap_us);
    }

    struct Flight {
        std::uint64_t send_ms;
        std::uint64_t packets;
        std::uint64_t gap_us;
    };
    // The delivery rate doubles three times (150, 300, 600 and 1200 kB/s), then holds.
    static constexpr Flight kFlights[] = {{0, 10, 8000},    {300, 10, 4000},  {600, 20, 2000},  {900, 40, 1000},
                                          {1200, 40, 1000}, {1500, 40, 1000}, {1800, 40, 1000}, {2100, 40, 1000}};

    connection::RttEstimator rtt{Duration::from_millis(333)};
    std::unique_ptr<Bbr> bbr;

private:
    std::uint64_t next_pn_ = 0;
    std::uint64_t next_ack_ = 0;
};

TEST(Bbr, ANewControllerHasTheInitialWindowUntilABandwidthSampleExists) {
    const auto config = std::make_shared<BbrConfig>();
    auto bbr = into_any<Bbr>(build_controller(config, at_ms(5), 1200));
    ASSERT_NE(bbr, nullptr);
    EXPECT_EQ(bbr->initial_window(), 240'000U);
    EXPECT_EQ(bbr->window(), 240'000U);
    EXPECT_EQ(bbr->mode(), Mode::Startup);
    EXPECT_EQ(bbr->pacing_gain(), 2.885F);
    EXPECT_EQ(bbr->min_cwnd(), 4800U);
    EXPECT_EQ(bbr->target_cwnd(1.0F), 240'000U);

    // Losses take effect at the next end of acknowledgements, and persistent congestion is
    // only a loss: the Startup window stands.
    bbr->on_congestion_event(at_ms(10), at_ms(6), true, 12'000);
    EXPECT_EQ(bbr->recovery_state(), RecoveryState::NotInRecovery);
    EXPECT_EQ(bbr->window(), 240'000U);

    // An MTU of 1452 raises the minimum window to 5808, and a smaller window to it.
    Path small(1, 1000);
    EXPECT_EQ(small.bbr->window(), 1000U);
    small.bbr->on_mtu_update(1452);
    EXPECT_EQ(small.bbr->min_cwnd(), 5808U);
    EXPECT_EQ(small.bbr->window(), 5808U);
    EXPECT_EQ(small.bbr->target_cwnd(1.0F), 5808U);  // the initial window is now at least 4 MTUs
}

TEST(Bbr, TheTransportSettingsCanChooseIt) {
    config::TransportConfig transport;
    transport.congestion_controller_factory(std::make_shared<BbrConfig>());
    auto controller = build_controller(transport.congestion_controller_factory(), at_ms(0), 1200);
    EXPECT_EQ(controller->window(), 240'000U);
    EXPECT_NE(into_any<Bbr>(std::move(controller)), nullptr);
}

// A bulk transfer from the first acknowledgement to ProbeBw. The first acknowledgement that is
// not application-limited finds the minimum RTT stale (ProbeRtt never ran) and enters ProbeRtt
// at once, with 0.75 BDP as the window; ProbeRtt ends at the first round after 200 ms, back in
// Startup. Startup grows the window by every acknowledged byte; the check for full bandwidth
// runs at the start of each round, so it sees the rate of the round before: three rounds at
// 1200 kB/s without 25 % growth fill the pipe, Drain finds the queue already below one BDP
// (120000 bytes) and ProbeBw starts, with twice the BDP as window.
TEST(Bbr, StartupGrowsUntilThreeRoundsWithoutGrowthThenDrainsIntoProbeBw) {
    struct Row {
        Mode mode;
        std::uint64_t round_count;
        std::uint64_t bandwidth;
        std::uint64_t full_bw;
        std::uint64_t full_bw_count;
        std::uint64_t window;
        float pacing_gain;
    };
    const Row rows[] = {
        {Mode::ProbeRtt, 1, 150'000, 150'000, 0, 11'250, 1.0F},  // 0.75 x 100 ms x 150 kB/s
        {Mode::Startup, 2, 300'000, 150'000, 1, 252'000, 2.885F},
        {Mode::Startup, 3, 600'000, 300'000, 0, 276'000, 2.885F},
        {Mode::Startup, 4, 1'200'000, 600'000, 0, 324'000, 2.885F},
        {Mode::Startup, 5, 1'200'000, 1'200'000, 0, 372'000, 2.885F},
        {Mode::Startup, 6, 1'200'000, 1'200'000, 1, 420'000, 2.885F},
        {Mode::Startup, 7, 1'200'000, 1'200'000, 2, 468'000, 2.885F},
        {Mode::ProbeBw, 8, 1'200'000, 1'200'000, 3, 240'000, 1.0F},  // started in phase 6
    };
    Path path;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(testing::Message() << "flight " << i);
        const auto& f = Path::kFlights[i];
        path.flight(f.send_ms, f.packets, f.gap_us);
        const Bbr& bbr = *path.bbr;
        EXPECT_EQ(bbr.mode(), rows[i].mode);
        EXPECT_EQ(bbr.round_count(), rows[i].round_count);
        EXPECT_EQ(bbr.bandwidth_estimate(), rows[i].bandwidth);
        EXPECT_EQ(bbr.full_bw(), rows[i].full_bw);
        EXPECT_EQ(bbr.full_bw_count(), rows[i].full_bw_count);
        EXPECT_EQ(bbr.window(), rows[i].window);
        EXPECT_EQ(bbr.pacing_gain(), rows[i].pacing_gain);
        EXPECT_EQ(bbr.filled_pipe(), i + 1 == std::size(rows));
    }
    EXPECT_EQ(path.bbr->min_rtt(), Duration::from_millis(100));
    EXPECT_EQ(path.bbr->cycle_index(), 6U);
    EXPECT_EQ(path.bbr->cwnd_gain(), 2.0F);
}

// From phase 6, entered at 2200 ms: a phase at gain 1 lasts one minimum RTT (100 ms); the
// 1.25 probe lasts until the bytes in flight at the previous ACK reached 1.25 BDP (150000);
// the 0.75 phase ends once in flight is down to one BDP (120000) and, when its time runs out
// first, moves the index on but keeps draining.
TEST(Bbr, ProbeBwCyclesThroughItsGains) {
    struct Row {
        std::uint64_t now_ms;
        std::uint64_t in_flight;
        std::uint8_t cycle_index;
        float pacing_gain;
    };
    const Row rows[] = {
        {2301, 100'000, 7, 1.0F},  {2350, 100'000, 7, 1.0F},  {2402, 100'000, 0, 1.25F}, {2550, 149'000, 0, 1.25F},
        {2551, 149'000, 0, 1.25F}, {2552, 150'000, 0, 1.25F}, {2553, 150'000, 1, 0.75F}, {2600, 130'000, 1, 0.75F},
        {2660, 130'000, 2, 0.75F}, {2661, 120'000, 3, 1.0F},
    };
    Path path;
    path.run_until_probe_bw();
    ASSERT_EQ(path.bbr->cycle_index(), 6U);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.now_ms);
        path.ack(at_ms(row.now_ms), 0, row.in_flight);
        EXPECT_EQ(path.bbr->cycle_index(), row.cycle_index);
        EXPECT_EQ(path.bbr->pacing_gain(), row.pacing_gain);
        EXPECT_EQ(path.bbr->window(), 240'000U);
    }
}

// Losses in ProbeBw: the first puts the controller in packet conservation with a recovery
// window of what is in flight plus what was acknowledged; the next round start turns that into
// growth (a loss in the same frame keeps it in recovery), and an acknowledgement past the last
// packet sent at the latest loss ends recovery. The recovery window caps the window meanwhile.
TEST(Bbr, LossesConserveThenGrowTheRecoveryWindow) {
    struct Step {
        std::uint64_t send_ms;  // 0: nothing sent
        std::uint64_t sent;
        std::uint64_t ack_ms;
        std::uint64_t acked;
        std::uint64_t in_flight;
        std::uint64_t lost;
        RecoveryState state;
        std::uint64_t recovery_window;
        std::uint64_t window;
    };
    const Step steps[] = {
        {2400, 40, 2500, 1, 44'400, 2400, RecoveryState::Conservation, 45'600, 45'600},
        {0, 0, 2501, 1, 43'200, 0, RecoveryState::Conservation, 45'600, 45'600},
        {2550, 10, 2650, 38, 12'000, 0, RecoveryState::Conservation, 57'600, 57'600},
        {0, 0, 2651, 1, 9'600, 1200, RecoveryState::Growth, 57'600, 57'600},
        {0, 0, 2750, 8, 1'200, 0, RecoveryState::Growth, 67'200, 67'200},
        {2760, 5, 2860, 2, 4'800, 0, RecoveryState::NotInRecovery, 67'200, 253'200},
    };
    Path path;
    path.run_until_probe_bw();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.ack_ms);
        if (s.sent > 0) path.send(at_ms(s.send_ms), s.sent);
        path.ack(at_ms(s.ack_ms), s.acked, s.in_flight, s.lost);
        EXPECT_EQ(path.bbr->recovery_state(), s.state);
        EXPECT_EQ(path.bbr->recovery_window(), s.recovery_window);
        EXPECT_EQ(path.bbr->window(), s.window);
    }
    EXPECT_EQ(path.bbr->mode(), Mode::ProbeBw);
}

// Ten seconds after the last ProbeRtt (entered at the first acknowledgement, 100 ms), the next
// acknowledgement that is not application-limited enters ProbeRtt again: the window is 0.75 BDP
// whatever the congestion window, until 200 ms after in flight fell below it plus one MTU and
// a round has started; a full pipe then goes back to ProbeBw.
TEST(Bbr, ProbeRttReturnsAfterTenSecondsWithoutAnApplicationLimitedAck) {
    Path path;
    path.run_until_probe_bw();
    path.send(at_ms(10'100), 10);
    path.ack(at_ms(10'150), 1, 10 * kPacket, 0, true);  // application-limited: no ProbeRtt
    EXPECT_EQ(path.bbr->mode(), Mode::ProbeBw);
    const std::uint64_t cwnd = path.bbr->cwnd();

    path.ack(at_ms(10'200), 1, 9 * kPacket);
    EXPECT_EQ(path.bbr->mode(), Mode::ProbeRtt);
    EXPECT_EQ(path.bbr->pacing_gain(), 1.0F);
    EXPECT_EQ(path.bbr->window(), 90'000U);
    EXPECT_EQ(path.bbr->cwnd(), cwnd);
    EXPECT_EQ(path.bbr->probe_rtt_done_stamp(), at_ms(10'400));

    path.ack(at_ms(10'300), 8, 0);  // before the 200 ms are over
    EXPECT_EQ(path.bbr->mode(), Mode::ProbeRtt);
    path.send(at_ms(10'350), 5);
    path.ack(at_ms(10'450), 5, 0);  // after them, and a round starts
    EXPECT_EQ(path.bbr->mode(), Mode::ProbeBw);
    EXPECT_EQ(path.bbr->cycle_index(), 5U);   // the seed's second draw
    EXPECT_EQ(path.bbr->window(), 240'000U);  // twice the BDP
}

// ProbeBw never starts in the 0.75 phase, and starts in each of the seven others.
TEST(Bbr, ProbeBwStartsInAnyPhaseButTheDrainingOne) {
    std::set<unsigned> phases;
    for (unsigned seed = 0; seed < 64; ++seed) {
        Path path(static_cast<std::uint8_t>(seed));
        path.run_until_probe_bw();
        ASSERT_EQ(path.bbr->mode(), Mode::ProbeBw);
        phases.insert(path.bbr->cycle_index());
    }
    EXPECT_EQ(phases, (std::set<unsigned>{0, 2, 3, 4, 5, 6, 7}));
}

TEST(Bbr, CloneHasTheSameModelAndGoesItsOwnWay) {
    Path path;
    path.run_until_probe_bw();
    const std::unique_ptr<Controller> clone = path.bbr->clone_box();
    EXPECT_EQ(clone->window(), path.bbr->window());
    path.ack(at_ms(2500), 0, 40'000, 2400);
    EXPECT_EQ(path.bbr->recovery_state(), RecoveryState::Conservation);
    auto copy = into_any<Bbr>(clone->clone_box());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->recovery_state(), RecoveryState::NotInRecovery);
    EXPECT_EQ(copy->mode(), Mode::ProbeBw);
    EXPECT_EQ(copy->bandwidth_estimate(), 1'200'000U);
}

}  // namespace
}  // namespace hallet_proto::congestion::bbr

namespace hallet_proto::congestion::bbr::min_max {
namespace {

// Each row feeds a fresh ten-round filter the (round, value) samples and shows the three kept.
TEST(MinMax, KeepsTheBestThreeOfTheWindow) {
    using S = MinMax::Sample;
    struct Row {
        const char* what;
        std::vector<S> updates;
        std::array<S, 3> kept;
    };
    const std::vector<S> spread = {{0, 100}, {3, 50}, {6, 40}};
    auto then = [&](std::vector<S> more) {
        std::vector<S> all = spread;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const Row rows[] = {
        {"the first sample stands for all three", {{0, 100}}, {{{0, 100}, {0, 100}, {0, 100}}}},
        {"a lower sample early in the window is not kept", {{0, 100}, {1, 50}}, {{{0, 100}, {0, 100}, {0, 100}}}},
        {"after a quarter window it takes the second and third places",
         {{0, 100}, {3, 50}},
         {{{0, 100}, {3, 50}, {3, 50}}}},
        {"after half the window, the third", spread, {{{0, 100}, {3, 50}, {6, 40}}}},
        {"a better second replaces second and third", then({{7, 60}}), {{{0, 100}, {7, 60}, {7, 60}}}},
        {"a new best replaces all", then({{8, 200}}), {{{8, 200}, {8, 200}, {8, 200}}}},
        {"the best ages out: the others move up", then({{11, 30}}), {{{3, 50}, {6, 40}, {11, 30}}}},
        {"two age out at once", then({{14, 30}}), {{{6, 40}, {14, 30}, {14, 30}}}},
        {"everything aged out: a fresh start", then({{11, 30}, {25, 10}}), {{{25, 10}, {25, 10}, {25, 10}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MinMax filter;
        for (const S& s : row.updates) filter.update_max(s.round, s.value);
        EXPECT_EQ(filter.samples(), row.kept);
        EXPECT_EQ(filter.get(), row.kept[0].value);
    }
    MinMax filter;
    filter.update_max(3, 7);
    filter.reset();
    EXPECT_EQ(filter.get(), 0U);
    EXPECT_EQ(filter.samples()[2], (MinMax::Sample{0, 0}));
}

}  // namespace
}  // namespace hallet_proto::congestion::bbr::min_max

namespace hallet_proto::congestion::bbr::bandwidth_estimation {
namespace {

TEST(BandwidthEstimation, RatesAreBytesPerSecondRoundedDownAndClamped) {
    EXPECT_EQ(bandwidth(1200, Duration::from_millis(1)), 1'200'000U);
    EXPECT_EQ(bandwidth(1200, Duration::from_nanos(290'000'001)), 4137U);
    EXPECT_EQ(bandwidth(1200, Duration::zero()), std::nullopt);
    EXPECT_EQ(bandwidth(UINT64_MAX, Duration::from_nanos(1)), UINT64_MAX);
    EXPECT_EQ(bytes_delivered(1'200'000, Duration::from_millis(10)), 12'000U);
    EXPECT_EQ(bytes_delivered(1'200'000, Duration::from_nanos(1999)), 1U);  // whole microseconds
    EXPECT_EQ(bytes_delivered(UINT64_MAX, Duration::from_secs(5)), UINT64_MAX);
}

// A sample is the lesser of the last send's rate and the acknowledgement rate; only a sample
// above the estimate that is not application-limited changes it.
TEST(BandwidthEstimation, TakesTheLesserOfSendAndAckRates) {
    struct Step {
        bool is_send;
        std::uint64_t at_us;
        std::uint64_t bytes;
        bool app_limited;
        std::uint64_t estimate;
    };
    const Step steps[] = {
        {true, 10'000, 12'000, false, 0},            // 12000 bytes 10 ms after the start: 1.2 MB/s
        {false, 110'000, 1200, false, 0},            // no earlier acknowledgement: no rate
        {false, 111'000, 1200, false, 1'200'000},    // 1200 bytes in 1 ms; sends at 1.2 MB/s
        {false, 111'500, 1200, false, 1'200'000},    // 2.4 MB/s of acks, but sent at 1.2 MB/s
        {true, 120'000, 264'000, false, 1'200'000},  // 264000 bytes 110 ms after the last send: 2.4 MB/s
        {false, 130'000, 1200, false, 1'200'000},    // 1200 bytes in 18.5 ms: below the estimate
        {false, 130'250, 1200, true, 1'200'000},     // 2.4 MB/s, but application-limited
        {false, 130'500, 1200, false, 2'400'000},    // 4.8 MB/s of acks, sends at 2.4 MB/s
        {true, 130'500, 1200, false, 2'400'000},     // two sends at one instant: no send limit
        {true, 130'500, 1200, false, 2'400'000},    {false, 130'600, 1200, false, 12'000'000},  // 1200 bytes in 0.1 ms
        {false, 130'600, 1200, false, 12'000'000},  // no time between acks: rate 0
    };
    BandwidthEstimation estimator(at_us(0));
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at_us);
        if (s.is_send) {
            estimator.on_sent(at_us(s.at_us), s.bytes);
        } else {
            estimator.on_ack(at_us(s.at_us), at_us(0), s.bytes, 0, s.app_limited);
        }
        EXPECT_EQ(estimator.get_estimate(), s.estimate);
    }
    EXPECT_EQ(estimator.acked_total(), 8U * 1200);
}

}  // namespace
}  // namespace hallet_proto::congestion::bbr::bandwidth_estimation

/*
 * Drives MTU discovery by hand: each test supplies packet numbers, acknowledgements, losses and
 * instants, so no socket or clock is needed. run_search plays the path, answering probes at once
 * until discovery stops, and leaves the caller's packet number just past the last probe. The tests
 * of a falling MTU start from such a finished search or from a fixed MTU, then report losses of
 * ordinary packets and ask for a verdict. Without a peer limit the search tops out at 1452.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "hallet_proto/config.hpp"
#include "hallet_proto/connection/mtu_discovery.hpp"

namespace hallet_proto::connection::mtu_discovery {
namespace {

using packet::SpaceId;
using util::Duration;
using util::Instant;

const Instant kStart = Instant::from_nanos(1'000'000'000);

// Runs a search over a path that carries UDP payloads up to `path_limit`, acknowledging or
// losing each probe at once, until discovery has nothing more to send. Returns the probe sizes.
std::vector<std::uint16_t> run_search(MtuDiscovery& mtu, std::uint16_t path_limit, std::uint64_t& next_pn) {
    std::vector<std::uint16_t> probes;
    // A search that never settles ends here after 100 probes instead of hanging the test.
    for (int step = 0; step < 100; ++step) {
        const auto size = mtu.poll_transmit(kStart, next_pn);
        if (!size) break;
        probes.push_back(*size);
        EXPECT_EQ(mtu.probe_in_flight(), next_pn);
        if (*size <= path_limit) {
            EXPECT_TRUE(mtu.on_acked(SpaceId::Data, next_pn, *size));
        } else {
            mtu.on_probe_lost();
        }
        // A lost probe uses up its number too, so a retry of the same size goes out under a new
        // one.
        ++next_pn;
    }
    return probes;
}

TEST(MtuDiscovery, SearchBisectsTowardsTheLargestSizeThePathCarries) {
    struct Row {
        const char* what;
        std::uint16_t path_limit;
        std::optional<std::uint16_t> peer_max;
        std::uint16_t minimum_change;
        std::vector<std::uint16_t> probes;
        std::uint16_t final_mtu;
    };
    // Each probe is the midpoint, rounded down, of the largest confirmed size and the upper bound:
    // 1200 and 1452 give 1326, then 1326 and 1452 give 1389. After 1420 the midpoint 1436 would
    // gain only 16 bytes, under the minimum change of 20, so the bound 1452 is tried instead. On
    // the 1300-byte path three losses of 1326 bring the bound to 1325, and 1200 and 1325 give
    // 1262.
    const Row rows[] = {
        {"1500-byte path: the last step probes the bound itself",
         1500,
         std::nullopt,
         20,
         {1326, 1389, 1420, 1452},
         1452},
        {"peer limit 1400 caps the search", 1500, 1400, 20, {1300, 1350, 1375, 1400}, 1400},
        {"a size lost three times lowers the bound below it",
         1300,
         std::nullopt,
         20,
         {1326, 1326, 1326, 1262, 1293, 1325, 1325, 1325},
         1293},
        {"a minimum change of 0 still ends",
         1500,
         std::nullopt,
         0,
         {1326, 1389, 1420, 1436, 1444, 1448, 1450, 1451, 1452},
         1452},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        config::MtuDiscoveryConfig config;
        config.minimum_change = row.minimum_change;
        MtuDiscovery mtu(1200, 1200, row.peer_max, config);
        std::uint64_t pn = 10;
        EXPECT_EQ(run_search(mtu, row.path_limit, pn), row.probes);
        EXPECT_EQ(mtu.current_mtu(), row.final_mtu);
        EXPECT_EQ(mtu.search(), nullptr);
        // Every poll in run_search passes kStart, so the 600 s count from there.
        EXPECT_EQ(mtu.next_activation(), kStart + Duration::from_secs(600));
    }
}

TEST(MtuDiscovery, FinishedSearchWaitsForItsIntervalAndOnlyDataAcksCount) {
    MtuDiscovery mtu(1200, 1200, std::nullopt, config::MtuDiscoveryConfig{});
    ASSERT_EQ(mtu.poll_transmit(kStart, 7), 1326);
    EXPECT_EQ(mtu.poll_transmit(kStart, 8), std::nullopt) << "one probe in flight at a time";
    EXPECT_FALSE(mtu.on_acked(SpaceId::Handshake, 7, 1326));
    EXPECT_FALSE(mtu.on_acked(SpaceId::Data, 6, 1200)) << "an ordinary packet is no probe";
    EXPECT_TRUE(mtu.on_acked(SpaceId::Data, 7, 1326));
    EXPECT_EQ(mtu.current_mtu(), 1326);

    // Finish on a path of exactly 1326 bytes; the next search only starts after 600 s.
    std::uint64_t pn = 8;
    run_search(mtu, 1326, pn);
    ASSERT_EQ(mtu.current_mtu(), 1326);
    const Instant restart = *mtu.next_activation();
    EXPECT_EQ(mtu.poll_transmit(restart - Duration::from_nanos(1), pn), std::nullopt);
    // 1389 is halfway between 1326 and 1452: losses lowered the bound of the previous search, and
    // the new one starts with the full bound again.
    EXPECT_EQ(mtu.poll_transmit(restart, pn), 1389) << "searches again from the confirmed MTU";
}

TEST(MtuDiscovery, PeerLimitLowersOnlyAnMtuAboveIt) {
    struct Row {
        std::uint16_t path_mtu;
        std::uint16_t peer_max;
        std::uint16_t expected;
    };
    for (const Row row : {Row{1200, 1300, 1200}, Row{1452, 1300, 1300}}) {
        MtuDiscovery later(row.path_mtu, 1200, std::nullopt, config::MtuDiscoveryConfig{});
        later.apply_peer_max_payload(row.peer_max);
        // Here the limit is known at construction and discovery is off, so the cap has to hold
        // without a search. 1452 falls to 1300 either way, while 1200 is not raised by a limit
        // above it.
        const MtuDiscovery known(row.path_mtu, 1200, row.peer_max, std::nullopt);
        EXPECT_EQ(later.current_mtu(), row.expected);
        EXPECT_EQ(known.current_mtu(), row.expected);
    }
}

TEST(MtuDiscovery, DisabledDiscoveryNeverProbes) {
    MtuDiscovery mtu(1400, 1200, std::nullopt, std::nullopt);
    EXPECT_EQ(mtu.poll_transmit(kStart, 1), std::nullopt);
    EXPECT_FALSE(mtu.enabled());
    EXPECT_EQ(mtu.current_mtu(), 1400);
}

// One event for the black hole test, listed in the order it is reported, which need not be packet
// number order.
struct Loss {
    std::uint64_t pn;
    std::uint16_t size;
    bool acked = false;  // an acknowledgement of an ordinary packet instead of a loss
};

TEST(MtuDiscovery, BlackHoleNeedsFourSuspiciousBursts) {
    // Each row starts after a search to 1452 whose last probe was packet 100.
    struct Row {
        const char* what;
        std::vector<Loss> events;
        bool black_hole;
    };
    // Lost packets with consecutive numbers form one burst, so the gaps between 101, 103, 105 and
    // 107 make four. A burst is judged by its smallest packet: 108 with 1100 bytes joins 107 and
    // disqualifies that burst, leaving three. An acknowledged packet rules out bursts with lower
    // numbers that are no larger than itself: 120 at 1452 bytes covers 101 and 103, reported
    // before it, and the 1300-byte losses 105 to 111, reported after it.
    const Row rows[] = {
        {"four separate bursts of large packets", {{101, 1452}, {103, 1452}, {105, 1400}, {107, 1452}}, true},
        {"three bursts", {{101, 1452}, {103, 1452}, {105, 1452}}, false},
        {"one burst of consecutive packets", {{101, 1452}, {102, 1452}, {103, 1452}, {104, 1452}}, false},
        {"a burst holding a packet below the minimum MTU",
         {{101, 1452}, {103, 1452}, {105, 1452}, {107, 1452}, {108, 1100}},
         false},
        {"a large packet acknowledged after the bursts",
         {{101, 1452}, {103, 1452}, {105, 1452}, {107, 1452}, {109, 1452, true}},
         false},
        // One ACK frame reports its acknowledged packets before the losses they reveal.
        {"an equal packet acknowledged before the earlier bursts are declared lost",
         {{109, 1452, true}, {101, 1452}, {103, 1452}, {105, 1452}, {107, 1452}},
         false},
        {"bursts of minimum-size packets", {{101, 1200}, {103, 1200}, {105, 1200}, {107, 1200}}, false},
        {"smaller bursts sent before a larger acknowledged packet",
         {{101, 1452}, {103, 1452}, {120, 1452, true}, {105, 1300}, {107, 1300}, {109, 1300}, {111, 1300}},
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MtuDiscovery mtu(1200, 1200, std::nullopt, config::MtuDiscoveryConfig{});
        // The search takes four probes, so starting at 97 puts the last on packet 100 and leaves
        // 101 for the first event.
        std::uint64_t pn = 97;
        run_search(mtu, 1500, pn);
        ASSERT_EQ(pn, 101U);
        ASSERT_EQ(mtu.current_mtu(), 1452);
        for (const Loss& e : row.events) {
            if (e.acked) {
                EXPECT_FALSE(mtu.on_acked(SpaceId::Data, e.pn, e.size));
            } else {
                mtu.on_non_probe_lost(e.pn, e.size);
            }
        }
        const Instant now = kStart + Duration::from_secs(5);
        EXPECT_EQ(mtu.black_hole_detected(now), row.black_hole);
        if (!row.black_hole) {
            EXPECT_EQ(mtu.current_mtu(), 1452);
            continue;
        }
        EXPECT_EQ(mtu.current_mtu(), 1200);
        EXPECT_FALSE(mtu.black_hole_detected(now)) << "the bursts are forgotten once acted on";
        // Large packets sent before the fall are still being declared lost: at the minimum
        // there is nothing left to lower, and the cooldown is not started again.
        for (const std::uint64_t late : {111U, 113U, 115U, 117U}) mtu.on_non_probe_lost(late, 1452);
        // The late losses are again four separate bursts, enough for a black hole were the MTU
        // above 1200. Asking one second later exposes a restarted cooldown, which would end at 61
        // s instead of 60 s.
        EXPECT_FALSE(mtu.black_hole_detected(now + Duration::from_secs(1)));
        EXPECT_EQ(mtu.next_activation(), now + Duration::from_secs(60));
        EXPECT_EQ(mtu.poll_transmit(now + Duration::from_secs(60) - Duration::from_nanos(1), 200), std::nullopt);
        EXPECT_EQ(mtu.poll_transmit(now + Duration::from_secs(60), 200), 1326) << "searches again after the cooldown";
    }
}

TEST(MtuDiscovery, BlackHoleLowersEvenWithoutDiscovery) {
    MtuDiscovery mtu(1400, 1200, std::nullopt, std::nullopt);
    for (const std::uint64_t pn : {1U, 3U, 5U, 7U}) mtu.on_non_probe_lost(pn, 1400);
    EXPECT_TRUE(mtu.black_hole_detected(kStart));
    EXPECT_EQ(mtu.current_mtu(), 1200);
    // With no search to resume, the fall schedules nothing.
    EXPECT_EQ(mtu.next_activation(), std::nullopt);
}

TEST(BlackHoleDetector, FullListKeepsTheStrongestEvidence) {
    BlackHoleDetector detector(1200);
    // Each loss closes the burst before it. With four kept, 1350 displaces the smallest (1250)
    // and 1210 is discarded; 1220 stays open.
    for (const auto& [pn, size] : std::vector<std::pair<std::uint64_t, std::uint16_t>>{
             {1, 1300}, {3, 1250}, {5, 1300}, {7, 1300}, {9, 1350}, {11, 1210}, {13, 1220}}) {
        detector.on_non_probe_lost(pn, size);
    }
    // Seven separate losses were reported, but the open burst is not counted and no more than four
    // closed ones are kept.
    EXPECT_EQ(detector.suspicious_bursts(), 4U);
    // An acknowledged 1300-byte packet explains every burst but the 1350 one.
    detector.on_non_probe_acked(20, 1300);
    EXPECT_EQ(detector.suspicious_bursts(), 1U);
    EXPECT_FALSE(detector.black_hole_detected()) << "the open 1220 burst predates the larger acknowledged packet";
    // The check above judged the open burst as well; had it been kept as evidence, this would read
    // 2.
    EXPECT_EQ(detector.suspicious_bursts(), 1U);
}

}  // namespace
}  // namespace hallet_proto::connection::mtu_discovery

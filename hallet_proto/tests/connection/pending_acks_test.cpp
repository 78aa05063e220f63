/*
 * Covers the receive side of acknowledgements: DuplicateWindow remembers recent packet numbers,
 * and PendingAcks gathers the ranges to report and decides when an ACK is due. The Receiver helper
 * feeds each packet to both in a fixed order, after which the tests ask whether an ACK must go at
 * once, may ride along with other data, or can wait for the timer. Sending an ACK resets that
 * decision, while ranges are dropped separately, once the peer has confirmed them or when there
 * are too many.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "hallet_proto/connection/pending_acks.hpp"
#include "hallet_proto/range_set/array_range_set.hpp"

namespace hallet_proto::connection::pending_acks {
namespace {

using util::Duration;
using util::Instant;

// 2^62 - 1, the largest packet number QUIC allows.
constexpr std::uint64_t kFar = (std::uint64_t{1} << 62) - 1;

TEST(DuplicateWindow, FlagsRepeatsAndPacketsOlderThanTheWindow) {
    struct Row {
        const char* what;
        std::vector<std::uint64_t> received;
        std::vector<bool> duplicate;
    };
    // The window spans the highest number and the 128 below it: after 129, number 1 is still
    // accepted. Anything lower is reported as a duplicate even if it never arrived, as 5 is after
    // kFar, because the window can no longer tell.
    const Row rows[] = {
        {"same number twice", {10, 10}, {false, true}},
        {"back below the window", {10, 200, 10}, {false, false, true}},
        {"reordered inside the window", {10, 12, 11}, {false, false, false}},
        {"reordered then repeated", {10, 12, 11, 11}, {false, false, false, true}},
        {"oldest number the window holds", {0, 129, 1, 0}, {false, false, false, true}},
        {"far ahead empties the window", {0, kFar, 5, kFar - 128, kFar - 129}, {false, false, true, false, true}},
    };
    for (const Row& row : rows) {
        DuplicateWindow window;
        for (std::size_t i = 0; i < row.received.size(); ++i) {
            EXPECT_EQ(window.record(row.received[i]), row.duplicate[i]) << row.what << " #" << i;
        }
    }
}

TEST(DuplicateWindow, FindsTheSmallestGapInsideTheWindowOnly) {
    DuplicateWindow window;
    // The gap at 3 has slid out of the window by the time 302 arrives, so the search from 0 below
    // does not report it.
    for (const std::uint64_t pn : {1u, 2u, 4u, 5u, 300u, 302u}) window.record(pn);
    // Both bounds are exclusive, which leaves 301 as the sole candidate.
    EXPECT_EQ(window.smallest_missing_between(300, 302), 301u);
    EXPECT_EQ(window.smallest_missing_between(299, 301), std::nullopt);  // 300 received
    EXPECT_EQ(window.smallest_missing_between(301, 302), std::nullopt);  // empty interval
    // Below the window everything counts as received; the first gap is the first unseen slot in it.
    EXPECT_EQ(window.smallest_missing_between(0, 300), 174u);  // the window is 174..302
}

// One space's receive side as the receive path and payload processing drive it.
class Receiver {
public:
    // The result of packet_received: whether the max-ACK-delay timer must be armed.
    bool receive(std::uint64_t pn, bool eliciting = true) {
        // Recorded first, so that packet_received searches for gaps in a window that already holds
        // this packet. The duplicate result is dropped, as the tests using this class send each
        // number once.
        window.record(pn);
        acks.record_received(pn, now);
        return acks.packet_received(now, pn, eliciting, window);
    }
    void ack_sent() { acks.on_ack_frame_sent(); }

    Instant now = Instant::from_nanos(1'000'000);
    DuplicateWindow window;
    PendingAcks acks;
};

TEST(PendingAcks, DefaultsAckEverySecondElicitingPacket) {
    Receiver r;
    EXPECT_TRUE(r.receive(0));  // arms the timer
    EXPECT_FALSE(r.acks.ack_immediately());
    EXPECT_EQ(r.acks.ack_deadline(Duration::from_millis(25)), r.now + Duration::from_millis(25));
    // The second eliciting packet makes the ACK due at once, so there is no timer left to arm.
    EXPECT_FALSE(r.receive(1));
    EXPECT_TRUE(r.acks.ack_ready());
    r.ack_sent();
    EXPECT_FALSE(r.acks.ack_immediately());
    EXPECT_EQ(r.acks.ack_deadline(Duration::from_millis(25)), std::nullopt);
}

// Data going out anyway takes an ACK along exactly while an ack-eliciting packet waits for one.
TEST(PendingAcks, AnAckRidesAlongWhileAnElicitingPacketWaits) {
    struct Packet {
        std::uint64_t pn;
        bool eliciting;
    };
    struct Row {
        const char* what;
        std::vector<Packet> before_ack;  // received, then an ACK is sent (none when empty)
        std::vector<Packet> after_ack;
        bool forget_all;  // the peer acknowledged an ACK covering everything received
        bool wanted;
    };
    // No row leaves more than one eliciting packet unacknowledged, which stays under the default
    // of two, so ack_ready is false throughout. In the last row a packet still waits, but with its
    // range forgotten an ACK would have nothing to report.
    const Row rows[] = {
        {"nothing received", {}, {}, false, false},
        {"only non-eliciting packets", {}, {{0, false}, {1, false}}, false, false},
        {"one eliciting packet, its ACK not yet due", {}, {{0, true}}, false, true},
        {"the eliciting packet was acknowledged", {{0, true}}, {}, false, false},
        {"only non-eliciting packets since the last ACK", {{0, true}}, {{1, false}}, false, false},
        {"an eliciting packet since the last ACK", {{0, true}}, {{1, false}, {2, true}}, false, true},
        {"nothing left to acknowledge", {}, {{0, true}}, true, false},
    };
    for (const Row& row : rows) {
        Receiver r;
        for (const Packet& p : row.before_ack) r.receive(p.pn, p.eliciting);
        if (!row.before_ack.empty()) r.ack_sent();
        for (const Packet& p : row.after_ack) r.receive(p.pn, p.eliciting);
        if (row.forget_all) r.acks.forget_up_to(std::numeric_limits<std::uint64_t>::max());
        EXPECT_EQ(r.acks.ack_wanted(), row.wanted) << row.what;
        EXPECT_FALSE(r.acks.ack_ready()) << row.what << ": riding along is not being due";
    }
}

TEST(PendingAcks, ReorderingForcesAnAckByThreshold) {
    struct Row {
        const char* what;
        std::uint64_t eliciting_threshold;
        std::uint64_t reordering_threshold;
        std::vector<std::uint64_t> before_ack;  // received, then an ACK is sent
        std::vector<std::uint64_t> after_ack;   // received one by one
        std::vector<bool> immediate;            // ack_immediately after each of after_ack
    };
    // An eliciting threshold of 10 is out of reach for the few packets after the ACK, so only
    // reordering can force one. In the last row 9 is well past the missing 1, yet nothing is due,
    // as no ACK has been sent to measure from.
    const Row rows[] = {
        {"gap ahead then the hole filled", 10, 1, {3}, {5, 4}, {true, true}},
        {"in order", 10, 1, {3}, {4, 5}, {false, false}},
        {"threshold 0 ignores reordering", 10, 0, {3}, {5, 4}, {false, false}},
        // L = 9, t = 3: 10 is missing; the ACK is due once the largest is 3 past it.
        {"draft rule", 10, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {11, 12, 13}, {false, false, true}},
        {"draft rule without a gap", 10, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12}, {false, false, false}},
        {"draft rule before any ACK", 10, 3, {}, {0, 5, 9}, {false, false, false}},
    };
    for (const Row& row : rows) {
        Receiver r;
        // The second and fourth fields carry the thresholds under test; the other two are the same
        // in every row.
        r.acks.apply_ack_frequency({VarInt{0}, VarInt::from_u64_checked(row.eliciting_threshold), VarInt{1000},
                                    VarInt::from_u64_checked(row.reordering_threshold)});
        for (const std::uint64_t pn : row.before_ack) r.receive(pn);
        if (!row.before_ack.empty()) r.ack_sent();
        for (std::size_t i = 0; i < row.after_ack.size(); ++i) {
            // No ACK is sent between these packets, so one that has become due stays due for the
            // rest of the row.
            r.receive(row.after_ack[i]);
            EXPECT_EQ(r.acks.ack_immediately(), row.immediate[i]) << row.what << " at " << row.after_ack[i];
        }
    }
}

TEST(PendingAcks, ElevenNonElicitingPacketsMakeTheNextPacketCarryAnAck) {
    Receiver r;
    // Numbers 0 to 9 are ten packets, one short of the backlog that calls for an ACK, and none of
    // them arms the timer.
    for (std::uint64_t pn = 0; pn < 10; ++pn) EXPECT_FALSE(r.receive(pn, false));
    r.acks.check_non_eliciting_backlog();
    EXPECT_FALSE(r.acks.ack_immediately());
    // The eleventh packet; as none was eliciting, the backlog check alone makes the ACK ready.
    r.receive(10, false);
    r.acks.check_non_eliciting_backlog();
    EXPECT_TRUE(r.acks.ack_ready());
}

TEST(PendingAcks, KeepsAtMost64RangesDroppingTheOldest) {
    Receiver r;
    // Even numbers only, so no two packets touch and each makes a range of its own. The last 64
    // remain, from 19872 to 19998.
    for (std::uint64_t k = 0; k < 10'000; ++k) r.acks.record_received(2 * k, r.now);
    EXPECT_EQ(r.acks.ranges().len(), kMaxAckRanges);
    EXPECT_EQ(r.acks.ranges().min(), 2 * (10'000 - 64));
    EXPECT_EQ(r.acks.ranges().max(), 2 * 9'999);
}

TEST(PendingAcks, AckDelayCountsFromTheLargestPacketAndAcknowledgedRangesAreForgotten) {
    Receiver r;
    // With nothing received there is no largest packet to count from, and the delay is zero.
    EXPECT_EQ(r.acks.ack_delay_since_largest(r.now), Duration::zero());
    r.receive(7);
    const Instant later = r.now + Duration::from_millis(3);
    r.now = later;
    r.receive(2);  // older: not the largest
    // Packet 7 arrived 5 ms before this moment and packet 2 only 2 ms before, so 5 ms shows that
    // the late, lower number did not restart the count.
    EXPECT_EQ(r.acks.ack_delay_since_largest(later + Duration::from_millis(2)), Duration::from_millis(5));
    r.receive(9);
    // The bound is inclusive: 7 goes along with 2, leaving packet 9 as the half-open range 9 to
    // 10.
    r.acks.forget_up_to(7);
    EXPECT_EQ(std::vector<range_set::Range>(r.acks.ranges().begin(), r.acks.ranges().end()),
              (std::vector<range_set::Range>{{9, 10}}));
    r.acks.forget_up_to(std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(r.acks.ranges().is_empty());
}

TEST(PendingAcks, AckDelayTimerAsksForAnAckOnlyWhenElicitingPacketsWait) {
    Receiver r;
    // The timer may fire with nothing waiting, and must not ask for an ACK then.
    r.acks.on_ack_delay_timer();
    EXPECT_FALSE(r.acks.ack_immediately());
    r.receive(0);
    // A single eliciting packet is below the default threshold, so it is the timer that makes this
    // ACK ready.
    r.acks.on_ack_delay_timer();
    EXPECT_TRUE(r.acks.ack_ready());
}

}  // namespace
}  // namespace hallet_proto::connection::pending_acks

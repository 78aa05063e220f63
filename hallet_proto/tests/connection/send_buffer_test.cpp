/*
 * Checks the send side of a stream, from bytes written by the application to bytes released by
 * acknowledgements. The tests push data in with `write`, let `poll_transmit` choose the offset
 * range of the next frame, and fetch that range with `get`. `ack` and `retransmit` then report the
 * fate of a range. Expected content is recomputed from the stream offset, so a test needs no copy
 * of what it wrote. The last test mixes these calls at random and expects an empty buffer at the
 * end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "hallet_proto/connection/send_buffer.hpp"

namespace hallet_proto::connection::send_buffer {
namespace {

// Each byte depends on its absolute stream offset alone, so a slice can be checked without the
// bytes before it. As 7 is odd, 256 neighbouring bytes all differ, and data shifted by less than
// 256 is noticed.
util::Bytes counting(std::uint64_t from, std::uint64_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((from + i) * 7);
    return util::Bytes::from_vector(std::move(v));
}

struct SizingCase {
    std::uint64_t already_sent;  // bytes sent and acknowledged before
    std::uint64_t unsent;
    std::size_t max_len;
    Range range;
    bool encode_length;
};

// The third row gives 1000 - 2 = 998 bytes, hence 64 to 1062. In the fourth, 992 + 8 = 1000 still
// leaves room for a length field.
TEST(SendBuffer, SizesStreamFramesToTheRoomLeft) {
    const std::vector<SizingCase> cases = {
        {0, 100, 1000, {0, 100}, true},       // fits with a length field
        {0, 2000, 1000, {0, 1000}, false},    // fills the packet, no length field
        {64, 2000, 1000, {64, 1062}, false},  // two bytes for the offset field
        {0, 992, 1000, {0, 992}, true},       // exactly fits with the 8-byte length reserve
        {0, 0, 1000, {0, 0}, true},           // an empty frame (a FIN alone)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.already_sent << "+" << c.unsent << " in " << c.max_len);
        SendBuffer b;
        // Sending and acknowledging a prefix moves the next frame to a nonzero offset, which then
        // costs room in the frame.
        if (c.already_sent > 0) {
            b.write(counting(0, c.already_sent));
            (void)b.poll_transmit(c.already_sent + 16);
            b.ack({0, c.already_sent});
        }
        b.write(counting(c.already_sent, c.unsent));
        const Transmit t = b.poll_transmit(c.max_len);
        EXPECT_EQ(t.range, c.range);
        EXPECT_EQ(t.encode_length, c.encode_length);
    }
}

TEST(SendBuffer, OutOfOrderAcknowledgementsReleaseOnlyAContiguousPrefix) {
    SendBuffer b;
    b.write(counting(0, 150));
    b.write(counting(150, 150));
    (void)b.poll_transmit(1000);
    b.ack({100, 200});
    // Offsets 100 to 200 are acknowledged but sit behind a gap, so they still count as unacked
    // until the bytes below them are released.
    EXPECT_EQ(b.unacked_len(), 300U);
    EXPECT_EQ(b.acked_ahead(), 100U);
    b.ack({0, 100});
    // Filling the gap releases up to 200 in one go: the new 100 bytes and the 100 that were
    // acknowledged ahead.
    EXPECT_EQ(b.unacked_len(), 100U);
    EXPECT_EQ(b.acked_ahead(), 0U);
    b.ack({0, 250});  // partly released already
    EXPECT_EQ(b.unacked_len(), 50U);
    util::BytesMut out;
    b.get({250, 300}, out);
    EXPECT_TRUE(counting(250, 50) == std::span<const std::uint8_t>(out.span()));
}

TEST(SendBuffer, LostRangesGoBeforeNewData) {
    SendBuffer b;
    b.write(counting(0, 1500));
    EXPECT_EQ(b.poll_transmit(500).range, (Range{0, 500}));
    b.retransmit({0, 500});
    EXPECT_EQ(b.poll_transmit(300).range, (Range{0, 300}));
    // There is room for 2000 bytes, yet the frame stops at 500: a lost range is not merged with
    // the unsent data that follows it.
    EXPECT_EQ(b.poll_transmit(2000).range, (Range{300, 500}));
    EXPECT_EQ(b.poll_transmit(2000).range, (Range{500, 1500}));
    EXPECT_FALSE(b.has_unsent_data());
    // Nothing was acknowledged, so the restart makes all 1500 bytes unsent again, from offset 0.
    b.restart_for_0rtt();
    EXPECT_EQ(b.poll_transmit(5000).range, (Range{0, 1500}));
}

TEST(SendBuffer, LostBytesAcknowledgedMeanwhileAreNotSentAgain) {
    SendBuffer b;
    b.write(counting(0, 1000));
    (void)b.poll_transmit(2000);
    b.retransmit({0, 600});
    b.ack({0, 400});  // another copy got through
    EXPECT_EQ(b.poll_transmit(2000).range, (Range{400, 600}));
    // With everything acknowledged, a late loss report for the same range must not queue anything.
    b.ack({0, 1000});
    b.retransmit({0, 1000});
    EXPECT_FALSE(b.has_unsent_data());
}

TEST(SendBuffer, CopiesWrittenBytesIntoBlocksThatAcknowledgementsGiveBack) {
    const auto pool = std::make_shared<BlockPool>();
    SendBuffer b(pool);
    const util::Bytes written = counting(0, 10'000);
    std::vector<std::uint8_t> caller(written.begin(), written.end());
    b.write(caller);
    std::fill(caller.begin(), caller.end(), 0);  // the buffer holds its own copy
    EXPECT_EQ(b.blocks(), 3U);
    util::BytesMut out;
    b.get({4000, 8200}, out);  // across three blocks
    EXPECT_TRUE(counting(4000, 4200) == std::span<const std::uint8_t>(out.span()));

    // Offset 5000 lies inside the second block, so only the first is wholly acknowledged and goes
    // back to the pool.
    b.ack({0, 5000});
    EXPECT_EQ(b.blocks(), 2U);
    EXPECT_EQ(pool->idle(), 1U);
    b.ack({5000, 10'000});
    EXPECT_EQ(b.blocks(), 0U);
    EXPECT_EQ(pool->idle(), 3U);
    b.write(counting(10'000, 100));  // reuses a block
    EXPECT_EQ(pool->idle(), 2U);
    pool->trim(1);
    EXPECT_EQ(pool->idle(), 1U);
}

// Random segment sizes, frame sizes, losses and acknowledgement order: every byte sent
// comes out of `get` as written, and everything is released once all is acknowledged.
TEST(SendBuffer, SurvivesRandomLossAndAcknowledgementOrder) {
    // Fixed seeds make a failure repeatable; the trace names the seed.
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        SendBuffer b;
        std::uint64_t written = 0;
        std::vector<Range> in_flight;
        for (int step = 0; step < 400; ++step) {
            if (rng() % 3 == 0) {
                const std::uint64_t n = 1 + rng() % 3000;
                b.write(counting(written, n));
                written += n;
            }
            if (b.has_unsent_data()) {
                const Transmit t = b.poll_transmit(20 + rng() % 1400);
                util::BytesMut out;
                b.get(t.range, out);
                // The content is compared before any acknowledgement of this range can release its
                // bytes.
                ASSERT_TRUE(counting(t.range.start, t.range.end - t.range.start) ==
                            std::span<const std::uint8_t>(out.span()));
                in_flight.push_back(t.range);
            }
            if (!in_flight.empty() && rng() % 2 == 0) {
                const std::size_t i = rng() % in_flight.size();
                const Range r = in_flight[i];
                // A range leaves the list whether lost or acknowledged; if lost, it returns in
                // later frames, perhaps split differently.
                in_flight.erase(in_flight.begin() + static_cast<std::ptrdiff_t>(i));
                if (rng() % 10 == 0) {
                    b.retransmit(r);
                } else {
                    b.ack(r);
                }
            }
        }
        // No more losses happen here, so the drain ends: send what is left, then acknowledge it
        // all.
        while (b.has_unsent_data() || !in_flight.empty()) {
            while (b.has_unsent_data()) in_flight.push_back(b.poll_transmit(1200).range);
            for (const Range& r : in_flight) b.ack(r);
            in_flight.clear();
        }
        EXPECT_EQ(b.offset(), written);
        EXPECT_EQ(b.unacked_len(), 0U);
        EXPECT_TRUE(b.is_fully_acked());
    }
}

}  // namespace
}  // namespace hallet_proto::connection::send_buffer

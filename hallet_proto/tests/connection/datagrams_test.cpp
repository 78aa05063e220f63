/*
 * Checks the datagram queues of a connection: sending through a Datagrams handle, writing queued
 * frames into a packet buffer, and receiving within a window. The handle works on the
 * DatagramState it was built with, so a call on one shows up in the other. Payloads go in through
 * send and out through write, or in through received and out through recv. The queue totals count
 * payload bytes without frame headers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "hallet_proto/connection/datagrams.hpp"
#include "hallet_proto/frame.hpp"

namespace hallet_proto::connection::datagrams {
namespace {

util::Bytes payload(std::size_t n, std::uint8_t fill = 0) {
    return util::Bytes::from_vector(std::vector<std::uint8_t>(n, fill));
}

TEST(Datagrams, MaxSizeIsTheSmallerOfPeerAndPathLimits) {
    // The path limit loses 38 bytes here: the 8 and 16 passed in and 14 more, so 1200 leaves 1162.
    // The peer's limit loses 9: 500 leaves 491, and 5 stops at 0 instead of wrapping. A missing
    // peer limit gives no size, which differs from 0.
    EXPECT_EQ(max_size(65535, 1200, 8, 16), 1162U);
    EXPECT_EQ(max_size(500, 1200, 8, 16), 491U);
    EXPECT_EQ(max_size(5, 1200, 8, 16), 0U);
    EXPECT_EQ(max_size(std::nullopt, 1200, 8, 16), std::nullopt);
}

struct RefusalCase {
    std::string_view name;
    Datagrams::Limits limits;
    std::size_t len;
    bool drop;
    std::optional<SendErrorKind> expected;
};

TEST(Datagrams, SendChecksRunInOrder) {
    // The first row also lacks a max_size, so Disabled must be decided before UnsupportedByPeer.
    // The 5000-byte buffer in the size rows has room for 600 + 1163 bytes, so only the size limit
    // can refuse them.
    const std::vector<RefusalCase> cases = {
        {"disabled here comes first", {std::nullopt, 1000, std::nullopt}, 2000, true, SendErrorKind::Disabled},
        {"peer takes none", {1000, 1000, std::nullopt}, 10, true, SendErrorKind::UnsupportedByPeer},
        {"too large", {1000, 5000, 1162}, 1163, true, SendErrorKind::TooLarge},
        {"exactly max", {1000, 5000, 1162}, 1162, true, std::nullopt},
        {"full without drop", {1000, 1000, 1162}, 1001 - 600, false, SendErrorKind::SendBufferFull},
        {"fits without drop", {1000, 1000, 1162}, 400, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DatagramState state;
        Datagrams d(state, c.limits);
        // The 600 bytes queued first set up the buffer rows: with a buffer of 1000, 400 more fill
        // it exactly and 401 do not fit. Rows without a max_size skip this, since the send would
        // be refused there.
        if (c.limits.max_size) {
            ASSERT_TRUE(d.send(payload(600), false));
        }
        auto r = d.send(payload(c.len, 9), c.drop);
        if (!c.expected) {
            EXPECT_TRUE(r);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, *c.expected);
        if (*c.expected == SendErrorKind::SendBufferFull) {
            EXPECT_EQ(r.error().payload, payload(c.len, 9));  // handed back
            EXPECT_TRUE(state.writer_blocked());
        }
    }
}

// The drop test looks at the queue before the new payload joins it.
TEST(Datagrams, SendDropsOldestWhileTheQueueIsAboveItsBuffer) {
    DatagramState state;
    const Datagrams::Limits limits{1'250'000, 1'048'576, 65527};
    Datagrams d(state, limits);
    for (int i = 0; i < 1048; ++i) ASSERT_TRUE(d.send(payload(1000), true));
    EXPECT_EQ(state.outgoing_total(), 1'048'000U);
    ASSERT_TRUE(d.send(payload(1000), true));
    EXPECT_EQ(state.outgoing_total(), 1'049'000U);
    EXPECT_EQ(state.outgoing_len(), 1049U);
    // The 1049th send found 1,048,000 bytes queued, not above 1,048,576, so it dropped nothing and
    // overshot the buffer. This one finds 1,049,000, drops the oldest 1000 and then adds its own.
    ASSERT_TRUE(d.send(payload(1000, 1), true));
    EXPECT_EQ(state.outgoing_total(), 1'048'000U + 1000U);  // one dropped to get to 1,048,000
    EXPECT_EQ(state.outgoing_len(), 1049U);
}

TEST(Datagrams, WriteNeverSkipsTheHead) {
    DatagramState state;
    const Datagrams::Limits limits{1'250'000, 1'048'576, 1162};
    Datagrams d(state, limits);
    ASSERT_TRUE(d.send(payload(1000, 1), false));
    ASSERT_TRUE(d.send(payload(10, 2), false));
    util::BytesMut buf;
    buf.put_zeros(100);
    EXPECT_EQ(state.head_frame_size(), 1003U);
    // The second argument caps the whole buffer, including the 100 bytes already in it. The head
    // frame takes 1 type byte, 2 length bytes and 1000 of data, so it needs 100 + 1003 = 1103.
    EXPECT_FALSE(state.write(buf, 1102));  // one byte short; the small one must wait too
    EXPECT_EQ(buf.size(), 100U);
    EXPECT_TRUE(state.write(buf, 1103));
    EXPECT_TRUE(state.write(buf, 2000));
    EXPECT_FALSE(state.write(buf, 2000));
    EXPECT_EQ(state.outgoing_total(), 0U);

    // The frames decode back to the payloads, in order.
    auto frames = frame::Iter::make(std::move(buf).freeze().slice(100, 100 + 1003 + 12));
    ASSERT_TRUE(frames);
    std::vector<std::size_t> lens;
    for (auto f = frames->next(); f; f = frames->next()) {
        ASSERT_TRUE(*f);
        const auto* datagram = (*f)->get<frame::Datagram>();
        ASSERT_NE(datagram, nullptr);
        lens.push_back(datagram->data.size());
    }
    EXPECT_EQ(lens, (std::vector<std::size_t>{1000, 10}));
}

TEST(Datagrams, ReceivedFloodKeepsTheNewestWithinTheWindow) {
    DatagramState state;
    constexpr std::uint64_t kWindow = 1'250'000;
    int wakeups = 0;
    const util::Bytes one = payload(1162);
    for (int i = 0; i < 100'000; ++i) {
        // The result is true only when the queue was empty before, so the flood wakes the reader
        // once. 1,250,000 / 1162 leaves room for 1075 datagrams, or 1,249,150 bytes.
        auto r = state.received(one, kWindow);
        ASSERT_TRUE(r);
        wakeups += *r ? 1 : 0;
        ASSERT_LE(state.inbound_bytes(), kWindow);
    }
    EXPECT_EQ(wakeups, 1);
    EXPECT_EQ(state.inbound_len(), kWindow / 1162);

    const auto disabled = state.received(payload(1), std::nullopt);
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error(),
              transport_error::Error(transport_error::Code::PROTOCOL_VIOLATION, "unexpected DATAGRAM frame"));
    // Neither refusal touches the queue: the read count below is still 1075.
    const auto oversized = state.received(payload(101), 100);
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error(),
              transport_error::Error(transport_error::Code::PROTOCOL_VIOLATION, "oversized datagram"));

    const Datagrams::Limits limits{kWindow, 1'048'576, 1162};
    Datagrams d(state, limits);
    std::size_t read = 0;
    while (d.recv()) ++read;
    EXPECT_EQ(read, kWindow / 1162);
    EXPECT_EQ(state.inbound_bytes(), 0U);
    EXPECT_EQ(*state.received(one, kWindow), true);  // empty again: wakes the reader
}

// Empty datagrams add no bytes; the count bound still keeps the queues finite.
TEST(Datagrams, EmptyDatagramsCannotPileUp) {
    DatagramState state;
    constexpr std::uint64_t kWindow = 1'250'000;
    for (int i = 0; i < 100'000; ++i) ASSERT_TRUE(state.received(util::Bytes{}, kWindow));
    EXPECT_EQ(state.inbound_len(), max_queued(kWindow));

    const Datagrams::Limits limits{kWindow, 1'048'576, 1162};
    Datagrams d(state, limits);
    for (int i = 0; i < 100'000; ++i) ASSERT_TRUE(d.send(util::Bytes{}, true));
    EXPECT_EQ(state.outgoing_len(), max_queued(1'048'576));
    // With drop set, the sends above made room for themselves; without it a full count refuses,
    // though the queue holds no bytes.
    auto refused = d.send(util::Bytes{}, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SendErrorKind::SendBufferFull);
}

TEST(Datagrams, DropTooLargeKeepsTheOthersInOrder) {
    DatagramState state;
    const Datagrams::Limits limits{1'250'000, 1'048'576, 1162};
    Datagrams d(state, limits);
    for (const std::size_t n : {100U, 1100U, 200U, 1162U, 300U}) ASSERT_TRUE(d.send(payload(n), true));
    // Takes out 1100 and 1162 and leaves 100 + 200 + 300 = 600 bytes. Each frame is 3 bytes longer
    // than its data, because a length of 64 or more needs a 2-byte varint after the type byte.
    state.drop_too_large(1000);
    EXPECT_EQ(state.outgoing_total(), 600U);
    util::BytesMut buf;
    std::vector<std::uint64_t> sizes;
    while (state.head_frame_size()) {
        sizes.push_back(*state.head_frame_size());
        ASSERT_TRUE(state.write(buf, 100'000));
    }
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{103, 203, 303}));
}

}  // namespace
}  // namespace hallet_proto::connection::datagrams

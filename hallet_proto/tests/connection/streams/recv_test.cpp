/*
 * Checks the receiving half of one stream: which STREAM and RESET_STREAM frames it accepts, how
 * many new bytes it reports, and what reading, resetting and stopping do to its data and credit.
 * The half is not told about other streams, so each call passes in the connection's received total
 * and limit, and the caller adds the new bytes to that total. A table of frame sequences covers
 * the error rules, and the later tests follow single halves through their life.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hallet_proto/connection/streams/recv.hpp"
#include "hallet_proto/util/bytes.hpp"

namespace hallet_proto::connection::streams::recv {
namespace {

using transport_error::Code;

constexpr std::uint64_t kWindow = 1'250'000;
// One more than the largest value a QUIC variable-length integer can hold, so the highest usable
// offset is `k2_62 - 1`.
constexpr std::uint64_t k2_62 = std::uint64_t{1} << 62;

// The content is irrelevant, as these tests look at offsets and lengths only.
util::Bytes zeros(std::uint64_t n) { return util::Bytes::from_vector(std::vector<std::uint8_t>(n, 0)); }

frame::Stream data(std::uint64_t offset, std::uint64_t len, bool fin = false) {
    return frame::Stream{StreamId(0), offset, fin, zeros(len)};
}

// One step against a half: a STREAM frame, or a RESET_STREAM with its final size.
struct Frame {
    std::uint64_t offset;
    std::uint64_t len;
    bool fin = false;
};
struct Reset {
    std::uint64_t final_size;
};
using Step = std::variant<Frame, Reset>;

// A default-constructed value means accepted. An expected error with an empty reason also demands
// that the reported reason is empty.
struct Outcome {
    std::optional<Code> code;  // none: accepted
    std::string reason;
};

// Plays the connection's part: the sum of new bytes so far and the limit it is held against.
struct Connection {
    std::uint64_t received = 0;
    std::uint64_t max_data = 10'000'000;
};

// Feeds one step to the half and flattens either kind of result into an `Outcome`. The total grows
// only after an accepted STREAM frame, so a rejected frame leaves it as it was.
Outcome apply(Recv& recv, Connection& conn, const Step& step) {
    if (const auto* f = std::get_if<Frame>(&step)) {
        auto r = recv.ingest(data(f->offset, f->len, f->fin), 1200, conn.received, conn.max_data);
        if (!r) return {r.error().code, r.error().reason};
        conn.received += r->new_bytes;
        return {};
    }
    auto r = recv.reset(VarInt(7), std::get<Reset>(step).final_size, conn.received, conn.max_data);
    if (!r) return {r.error().code, r.error().reason};
    return {};
}

struct Case {
    std::string_view name;
    std::uint64_t window;
    std::vector<Step> before;
    Step last;
    Outcome expected;
};

// Each row feeds the `before` steps to a fresh half, then judges `last`. With a window of 1000, a
// frame at 990 may carry 10 bytes, ending exactly at the limit, but not 11. An empty frame is
// checked by its offset too.
TEST(Recv, FlowControlAndFinalSizeRules) {
    const std::vector<Case> cases = {
        {"within the stream window", 1000, {}, Frame{990, 10}, {}},
        {"past the stream window", 1000, {}, Frame{990, 11}, {Code::FLOW_CONTROL_ERROR, ""}},
        {"ending at 2^62",
         k2_62,
         {},
         Frame{k2_62 - 1, 1},
         {Code::FLOW_CONTROL_ERROR, "maximum stream offset too large"}},
        {"empty at 2^62-1 past the window", kWindow, {}, Frame{k2_62 - 1, 0}, {Code::FLOW_CONTROL_ERROR, ""}},
        {"empty at 2^62-1 within the window", k2_62, {}, Frame{k2_62 - 1, 0}, {}},
        {"FIN below data received", kWindow, {Frame{0, 120}}, Frame{0, 100, true}, {Code::FINAL_SIZE_ERROR, ""}},
        {"same FIN twice", kWindow, {Frame{0, 100, true}}, Frame{50, 50, true}, {}},
        {"data past the final size", kWindow, {Frame{0, 100, true}}, Frame{100, 1}, {Code::FINAL_SIZE_ERROR, ""}},
        {"final size changed", kWindow, {Frame{0, 100, true}}, Frame{0, 90, true}, {Code::FINAL_SIZE_ERROR, ""}},
        {"duplicate below the final size", kWindow, {Frame{0, 100, true}}, Frame{10, 20}, {}},
        {"reset below the high-water mark",
         kWindow,
         {Frame{0, 120}},
         Reset{100},
         {Code::FINAL_SIZE_ERROR, "lower than high water mark"}},
        {"reset against the FIN",
         kWindow,
         {Frame{0, 100, true}},
         Reset{120},
         {Code::FINAL_SIZE_ERROR, "inconsistent value"}},
        {"reset at the FIN", kWindow, {Frame{0, 100, true}}, Reset{100}, {}},
        {"second reset, same size", kWindow, {Reset{50}}, Reset{50}, {}},
        {"second reset, other size", kWindow, {Reset{50}}, Reset{60}, {Code::FINAL_SIZE_ERROR, "inconsistent value"}},
        {"reset past the window", 1000, {}, Reset{1001}, {Code::FLOW_CONTROL_ERROR, ""}},
        {"data after a reset past its size", kWindow, {Reset{50}}, Frame{40, 20}, {Code::FINAL_SIZE_ERROR, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recv recv(c.window);
        // The connection limit is set out of the way, so a flow control error in these rows comes
        // from the stream's own rules.
        Connection conn{0, k2_62};
        // The preparation must be accepted, or the last step would be judged from the wrong state.
        for (const auto& step : c.before) ASSERT_FALSE(apply(recv, conn, step).code);
        const Outcome got = apply(recv, conn, c.last);
        EXPECT_EQ(got.code, c.expected.code);
        EXPECT_EQ(got.reason, c.expected.reason);
    }
}

TEST(Recv, ConnectionCreditCountsOnlyNewOffsets) {
    Recv recv(kWindow);
    Connection conn{0, 1000};
    // New bytes are measured by how far the highest offset moves: 0 to 200, then unchanged twice,
    // then 200 to 250.
    const std::vector<std::pair<Frame, std::uint64_t>> steps = {
        {{100, 100}, 200},  // a gap counts: the peer used the offsets
        {{0, 100}, 0},      // fills the gap below the high-water mark
        {{0, 200}, 0},      // a duplicate
        {{150, 100}, 50},
    };
    for (const auto& [f, expected] : steps) {
        auto r = recv.ingest(data(f.offset, f.len), 1200, conn.received, conn.max_data);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->new_bytes, expected);
        conn.received += r->new_bytes;
    }
    // The connection limit applies to the sum over streams, checked before anything changes.
    auto over = recv.ingest(data(250, 751), 1200, conn.received, conn.max_data);
    // 250 received plus 751 new makes 1001, one past the limit of 1000.
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, Code::FLOW_CONTROL_ERROR);
    // The rejected frame did not move the highest offset.
    EXPECT_EQ(recv.end(), 250U);
}

TEST(Recv, ReadsToTheFinThenFinishes) {
    Recv recv(kWindow);
    // The second half arrives first, carrying the FIN, so the final size of 10 is known before the
    // data is complete.
    ASSERT_TRUE(recv.ingest(data(5, 5, true), 1200, 0, kWindow));
    // Bytes 0 to 5 are still missing, so nothing can be read in order yet.
    EXPECT_FALSE(recv.read(100));
    EXPECT_FALSE(recv.is_finished());
    // The connection total is already 10, because the gap was counted with the first frame.
    ASSERT_TRUE(recv.ingest(data(0, 5), 1200, 10, kWindow));
    std::uint64_t total = 0;
    while (auto chunk = recv.read(3)) total += chunk->bytes.size();
    // Small reads must add up to the whole stream; the half is finished only once they have
    // consumed it.
    EXPECT_EQ(total, 10U);
    EXPECT_TRUE(recv.is_finished());
}

TEST(Recv, ResetDropsUnreadDataAndKeepsOffsets) {
    Recv recv(kWindow);
    ASSERT_TRUE(recv.ingest(data(0, 300), 1200, 0, kWindow));
    ASSERT_TRUE(recv.read(100));
    // The final size of 500 lies beyond the 300 bytes received, which is allowed: the sender may
    // have used offsets that never arrived.
    auto r = recv.reset(VarInt(9), 500, 300, kWindow);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_TRUE(recv.is_reset());
    EXPECT_EQ(recv.reset_code(), VarInt(9));
    // The 200 bytes received but not read are gone.
    EXPECT_EQ(recv.assembler().buffered(), 0U);
    EXPECT_EQ(recv.assembler().bytes_read(), 100U);  // the table credits 500 - 100 to the connection
    // A reset half yields no data, and it does not count as finished, since its end was never
    // read.
    EXPECT_FALSE(recv.read(100));
    EXPECT_FALSE(recv.is_finished());
}

TEST(Recv, StopDropsDataAndReturnsTheUnreadCredit) {
    Recv recv(kWindow);
    ASSERT_TRUE(recv.ingest(data(0, 100), 1200, 0, kWindow));
    ASSERT_TRUE(recv.ingest(data(200, 100), 1200, 100, kWindow));
    ASSERT_TRUE(recv.read(40));
    // The highest offset is 300 and 40 bytes were read, leaving 260. The hole from 100 to 200 is
    // part of that.
    EXPECT_EQ(recv.stop(), 260U);  // gaps included
    EXPECT_TRUE(recv.stopped());
    // Later data is counted but dropped; its FIN lets the table free the half.
    auto more = recv.ingest(data(300, 50), 1200, 300, kWindow);
    ASSERT_TRUE(more);
    // The peer still spends connection credit on a stopped stream, so its bytes have to be
    // counted.
    EXPECT_EQ(more->new_bytes, 50U);
    EXPECT_FALSE(more->closed);
    EXPECT_EQ(recv.assembler().buffered(), 0U);
    // An empty frame is enough to carry the FIN, and this is what reports the half as closed.
    auto fin = recv.ingest(data(350, 0, true), 1200, 350, kWindow);
    ASSERT_TRUE(fin);
    EXPECT_TRUE(fin->closed);
    EXPECT_FALSE(recv.final_size());  // a stopped half records no final size
}

TEST(Recv, MaxStreamDataIsDueAfterAnEighthOfTheWindowIsRead) {
    // An eighth of 1,250,000 is 156,250: reading exactly that much makes an update due, one byte
    // less does not.
    for (const auto& [read, due] : {std::pair{156'250U, true}, std::pair{156'249U, false}}) {
        SCOPED_TRACE(read);
        Recv recv(kWindow);
        ASSERT_TRUE(recv.ingest(data(0, 200'000), 200'000, 0, kWindow));
        ASSERT_TRUE(recv.read(read));
        EXPECT_EQ(recv.wants_max_stream_data(kWindow), due);
        if (due) {
            // The new limit is the read position plus a full window, here 156,250 + 1,250,000 =
            // 1,406,250. Taking it also records it, so no second update is due until more is read.
            EXPECT_EQ(recv.take_max_stream_data(kWindow), read + kWindow);
            EXPECT_FALSE(recv.wants_max_stream_data(kWindow));
        }
    }
    // Far more than an eighth is read here, so only the known final size can hold the update back.
    Recv finished(kWindow);
    ASSERT_TRUE(finished.ingest(data(0, 200'000, true), 200'000, 0, kWindow));
    ASSERT_TRUE(finished.read(200'000));
    EXPECT_FALSE(finished.wants_max_stream_data(kWindow));  // no credit once the size is known
}

}  // namespace
}  // namespace hallet_proto::connection::streams::recv

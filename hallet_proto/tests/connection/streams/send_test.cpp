/*
 * Exercises the sending half of a stream on its own, together with the byte source its writes draw
 * from. The tests put a Send through writes, credit raises, finish, stop, reset and
 * acknowledgements and compare what the calls return. Stream credit lives in the object, while
 * connection credit is passed in with the write. Earlier calls leave the state that later ones are
 * judged by, so the order of the lines in a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <variant>
#include <vector>

#include "hallet_proto/connection/streams/send.hpp"

namespace hallet_proto::connection::streams::send {
namespace {

constexpr std::uint64_t kUnlimited = UINT64_MAX;

// The source is local to the call, so bytes that the limits refuse are gone afterwards; the tests
// look at the returned count alone.
std::expected<std::uint64_t, errors::WriteError> write(Send& s, std::size_t n, std::uint64_t limit = kUnlimited) {
    const std::vector<std::uint8_t> bytes(n, 0x5a);
    ByteSlice source(bytes);
    return s.write(source, limit);
}

TEST(ByteSlice, HandsOutAtMostTheLimitAndReportsExhaustion) {
    const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
    ByteSlice source(bytes);
    EXPECT_TRUE(source.pop_chunk(0).bytes.empty());
    const Popped first = source.pop_chunk(3);
    EXPECT_TRUE(std::ranges::equal(first.bytes, std::span<const std::uint8_t>(bytes).first(3)));
    EXPECT_EQ(first.bytes.data(), bytes.data());  // a view: the send buffer makes the one copy
    EXPECT_EQ(first.chunks_consumed, 0U);
    const Popped rest = source.pop_chunk(10);
    EXPECT_EQ(rest.bytes.size(), 2U);
    // The chunk counts once its last byte is handed out: 3 of 5 bytes gave 0, the remaining 2 give
    // 1.
    EXPECT_EQ(rest.chunks_consumed, 1U);
    EXPECT_TRUE(source.pop_chunk(10).bytes.empty());
}

TEST(Send, WritesStopAtTheStreamAndConnectionLimits) {
    Send s(3000);
    EXPECT_EQ(write(s, 5000), 3000U);
    EXPECT_EQ(write(s, 10), std::unexpected(errors::WriteError(errors::Blocked{})));
    EXPECT_FALSE(s.increase_max_data(2000));  // never lowers
    EXPECT_TRUE(s.increase_max_data(4000));   // the writer is woken: it had used it all
    EXPECT_EQ(write(s, 5000, 600), 600U);     // the connection's credit
    EXPECT_FALSE(s.increase_max_data(5000));  // had credit left: nobody waits
    EXPECT_EQ(s.buffer().offset(), 3600U);
    EXPECT_TRUE(s.is_pending());
}

TEST(Send, FinishStopAndResetRefuseWhatTheirStateForbids) {
    Send finished(100);
    ASSERT_TRUE(finished.finish());
    EXPECT_TRUE(finished.fin_pending());
    EXPECT_TRUE(finished.is_pending());
    EXPECT_EQ(write(finished, 1), std::unexpected(errors::WriteError(errors::ClosedStream{})));
    EXPECT_EQ(finished.finish(), std::unexpected(errors::FinishError(errors::ClosedStream{})));

    Send stopped(100);
    EXPECT_TRUE(stopped.stop(VarInt(42)));
    EXPECT_FALSE(stopped.stop(VarInt(43)));  // the first code stays
    EXPECT_EQ(write(stopped, 1), std::unexpected(errors::WriteError(errors::Stopped{VarInt(42)})));
    EXPECT_EQ(stopped.finish(), std::unexpected(errors::FinishError(errors::Stopped{VarInt(42)})));

    Send reset(100);
    ASSERT_TRUE(reset.finish());
    ASSERT_TRUE(reset.reset());
    EXPECT_EQ(reset.state(), SendState::Resetting);
    EXPECT_EQ(reset.reset(), std::unexpected(errors::ClosedStream{}));
    EXPECT_EQ(write(reset, 1), std::unexpected(errors::WriteError(errors::ClosedStream{})));
}

// 800 bytes unacknowledged, 300 of them acknowledged out of order: 500 go back to the window.
TEST(Send, ResetReleasesTheBytesStillCountedAgainstTheWindow) {
    Send s(10'000);
    ASSERT_EQ(write(s, 800), 800U);
    (void)s.buffer().poll_transmit(2000);
    // The range is half-open and starts past 0, so the acknowledged prefix is still empty and the
    // release cannot be worked out from it.
    s.buffer().ack({100, 400});
    EXPECT_EQ(s.reset(), 500U);
}

TEST(Send, FinishedOnceTheFinAndEveryByteAreAcknowledged) {
    Send s(10'000);
    ASSERT_EQ(write(s, 100), 100U);
    ASSERT_TRUE(s.finish());
    // Bytes 0 to 50 are still missing, so an acknowledged FIN alone does not finish the stream.
    EXPECT_FALSE(s.ack(frame::StreamMeta{StreamId(0), {50, 100}, true}));
    EXPECT_TRUE(s.fin_acked());
    EXPECT_TRUE(s.ack(frame::StreamMeta{StreamId(0), {0, 50}, false}));
}

}  // namespace
}  // namespace hallet_proto::connection::streams::send

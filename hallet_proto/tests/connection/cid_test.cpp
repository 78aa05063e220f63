/*
 * Checks both halves of connection-id bookkeeping: the queue of ids received from the peer, and
 * the record of ids issued to it. The small helpers derive an id, a token and a whole frame from
 * one sequence number, so an expected result can be written from the number alone. When the queue
 * switches ids it yields a range to retire and the new reset token, and one test feeds such ranges
 * into the bounded list of pending retirements. Table rows start from a fresh object, while steps
 * within a test build on each other and depend on their order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "hallet_proto/cid_queue.hpp"
#include "hallet_proto/connection/cid_state.hpp"

namespace hallet_proto {
namespace {

using cid_queue::CidQueue;
using cid_queue::InsertError;
using cid_queue::Rotation;
using cid_queue::SeqRange;
using connection::cid_state::CidState;
using connection::cid_state::IssuedCid;
using util::Duration;
using util::Instant;

// The largest value a QUIC variable-length integer can carry, and so the highest sequence number a
// frame can name.
constexpr std::uint64_t kTop = (std::uint64_t{1} << 62) - 1;

// Only the low 16 bits of n reach the id, so ids differ for sequences below 65536; the two fixed
// bytes just fill it to four.
shared::ConnectionId cid(std::uint64_t n) {
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 0xc1, 0xd0};
    return shared::ConnectionId(bytes);
}

// Distinct only for sequences below 256, because just the low byte of n is stored; token(kTop)
// therefore starts with 0xff.
frame::ResetTokenBytes token(std::uint64_t n) {
    frame::ResetTokenBytes t{};
    t[0] = static_cast<std::uint8_t>(n);
    t[15] = 0xee;
    return t;
}

frame::NewConnectionId ncid(std::uint64_t seq, std::uint64_t retire_prior_to = 0) {
    return {seq, retire_prior_to, cid(seq), token(seq)};
}

// Each row starts with id 0 active and applies its steps in order to one queue. The queue spans
// five sequences from its base: with base 0, sequence 4 is accepted and 5 is refused.
TEST(CidQueue, InsertFollowsTheSequenceWindowAndRetirePriorTo) {
    struct Step {
        std::uint64_t seq;
        std::uint64_t retire_prior_to;
        std::expected<std::optional<Rotation>, InsertError> result;
    };
    struct Row {
        const char* what;
        std::vector<Step> steps;
        std::uint64_t active_seq;
    };
    const std::optional<Rotation> none;
    // Retire ranges are half-open, so {0, 3} covers 0, 1 and 2, including ids that never arrived.
    // A jump to kTop still yields only {0, 5}, the width of the queue. In the limit row, 9 fits
    // because it is counted from Retire Prior To 5 (9 - 5 = 4). Then 9 is active, so 13 fits (13 -
    // 9 = 4) and 15 does not.
    const Row rows[] = {
        {"sequence 4 fits, 5 exceeds the queue", {{4, 0, none}, {5, 0, std::unexpected(InsertError::ExceedsLimit)}}, 0},
        {"retire prior to 2 with ids 0-2 known", {{1, 0, none}, {2, 0, none}, {3, 2, Rotation{{0, 2}, token(2)}}}, 2},
        {"an id below the active one is retired",
         {{3, 3, Rotation{{0, 3}, token(3)}}, {2, 0, std::unexpected(InsertError::Retired)}},
         3},
        {"retire prior to jumping near 2^62 retires at most five",
         {{1, 0, none}, {kTop, kTop, Rotation{{0, 5}, token(kTop)}}},
         kTop},
        {"the limit counts from the retired ids",
         {{9, 5, Rotation{{0, 5}, token(9)}}, {15, 0, std::unexpected(InsertError::ExceedsLimit)}, {13, 0, none}},
         9},
        {"a repeated sequence replaces the slot", {{2, 0, none}, {2, 0, none}}, 0},
    };
    for (const Row& row : rows) {
        CidQueue queue(cid(0));
        for (const Step& step : row.steps) {
            EXPECT_EQ(queue.insert(ncid(step.seq, step.retire_prior_to)), step.result)
                << row.what << ": sequence " << step.seq;
        }
        EXPECT_EQ(queue.active_seq(), row.active_seq) << row.what;
        EXPECT_EQ(queue.active(), cid(row.active_seq)) << row.what;
    }
}

TEST(CidQueue, NextSwitchesToTheNextKnownIdOrChangesNothing) {
    CidQueue queue(cid(0));
    EXPECT_EQ(queue.next(), std::nullopt);
    EXPECT_EQ(queue.active_seq(), 0u);
    EXPECT_EQ(queue.active_reset_token(), std::nullopt);

    // Sequence 1 is left out on purpose: next() must skip the gap to 2, and the range {0, 2} then
    // retires 1 along with 0 although it was never received.
    ASSERT_TRUE(queue.insert(ncid(2)).has_value());
    EXPECT_EQ(queue.next(), (Rotation{{0, 2}, token(2)}));
    EXPECT_EQ(queue.active(), cid(2));
    EXPECT_EQ(queue.next(), std::nullopt);
    // The ring wraps: sequences 3..6 now fit, 7 does not.
    for (std::uint64_t seq = 3; seq <= 6; ++seq) EXPECT_TRUE(queue.insert(ncid(seq)).has_value()) << seq;
    EXPECT_EQ(queue.insert(ncid(7)), std::unexpected(InsertError::ExceedsLimit));
    EXPECT_EQ(queue.next(), (Rotation{{2, 3}, token(3)}));
}

// A peer that keeps raising Retire Prior To while our retirements go unacknowledged.
TEST(CidQueue, PendingRetirementsStopAtFifty) {
    CidQueue queue(cid(0));
    std::vector<std::uint64_t> pending;
    std::uint64_t seq = 0;
    std::optional<transport_error::Error> failure;
    while (!failure && seq < 1000) {
        // Steps of five make each frame retire a full queue's worth: {0, 5}, then {5, 10} and so
        // on. Ten frames bring the pending list to 50, and the eleventh, sequence 55, is refused.
        // The bound of 1000 ends the loop if no refusal ever comes.
        seq += 5;
        const auto rotated = queue.insert(ncid(seq, seq));
        ASSERT_TRUE(rotated.has_value() && rotated->has_value());
        const auto queued = cid_queue::queue_retirements((*rotated)->retire, pending, 0);
        if (!queued) failure = queued.error();
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, transport_error::Code::CONNECTION_ID_LIMIT_ERROR);
    // The refused range adds nothing, not even in part: the list still holds exactly the limit.
    EXPECT_EQ(pending.size(), cid_queue::kMaxPendingRetirements);
    EXPECT_EQ(seq, 55u);  // the frame that would make 51..55 pending
    // One more id on top of 49 reaches the limit and is accepted; the next would be the 51st. In
    // the last call the list is empty, but the final argument counts toward the same limit, so 50
    // there leaves no room.
    std::vector<std::uint64_t> one_short(49);
    EXPECT_TRUE(cid_queue::queue_retirements({7, 8}, one_short, 0).has_value());
    EXPECT_FALSE(cid_queue::queue_retirements({8, 9}, one_short, 0).has_value());
    std::vector<std::uint64_t> empty;
    EXPECT_FALSE(cid_queue::queue_retirements({0, 1}, empty, 50).has_value());
}

TEST(CidState, ExpiryRecordsShareAnInstantAndRetirePriorToWaitsForThePeer) {
    const Instant t0 = Instant::from_nanos(1'000);
    const CidState no_lifetime(8, std::nullopt, t0, 1);
    EXPECT_EQ(no_lifetime.next_timeout(), std::nullopt);
    EXPECT_EQ(no_lifetime.expiry_records(), 0u);

    const Duration life = Duration::from_secs(10);
    // The last argument is the number of ids already issued: id 0 exists from the start and gets
    // its own expiry at t0 + life. That is why three more ids make issued() 4.
    CidState state(8, life, t0, 1);
    const std::vector<IssuedCid> batch1 = {{1, cid(1), token(1)}, {2, cid(2), token(2)}};
    const std::vector<IssuedCid> batch2 = {{3, cid(3), token(3)}};
    state.new_cids(batch1, t0);
    state.new_cids(batch2, t0);
    EXPECT_EQ(state.expiry_records(), 1u);  // one instant, the later batch's last id
    EXPECT_EQ(state.issued(), 4u);
    EXPECT_EQ(state.next_timeout(), t0 + life);

    const Instant t1 = t0 + Duration::from_secs(1);
    const std::vector<IssuedCid> batch3 = {{4, cid(4), token(4)}};
    state.new_cids(batch3, t1);
    EXPECT_EQ(state.expiry_records(), 2u);

    // Ids 0..3 expire: Retire Prior To becomes 4 and a new id must go out.
    EXPECT_TRUE(state.on_cid_timeout());
    // on_cid_timeout takes no time; it consumes the oldest record. The shared record ends at id 3,
    // so Retire Prior To becomes 3 + 1 = 4.
    EXPECT_EQ(state.retire_prior_to(), 4u);
    EXPECT_EQ(state.next_timeout(), t1 + life);
    // The peer has not retired 0..3 yet: the next expiry does not raise it again.
    EXPECT_FALSE(state.on_cid_timeout());
    EXPECT_EQ(state.retire_prior_to(), 4u);
    // The second record is used up even though it raised nothing, so no deadline is left behind.
    EXPECT_EQ(state.next_timeout(), std::nullopt);
}

TEST(CidState, RetirementCountsAgainstThePeerLimit) {
    struct Row {
        const char* what;
        std::size_t cid_len;
        std::uint64_t issued;
        std::uint64_t limit;
        std::uint64_t retired;
        std::expected<bool, std::string> result;
    };
    // True means the active count after the retirement is below the limit. With 2 issued and limit
    // 2, retiring one leaves 1, so another may go out; with 9 issued and limit 8, 8 remain and the
    // answer is false. Sequences start at 0, so with 3 issued, sequence 3 is the first invalid
    // one.
    const Row rows[] = {
        {"limit 2: one left, another may be issued", 8, 2, 2, 0, true},
        {"limit 8: seven left is below the limit", 8, 8, 8, 3, true},
        {"limit 8 with nine issued: still eight active", 8, 9, 8, 0, false},
        {"unissued sequence", 8, 3, 8, 3, std::unexpected("RETIRE_CONNECTION_ID for unissued sequence number")},
        {"far beyond what was issued", 8, 3, 8, kTop,
         std::unexpected("RETIRE_CONNECTION_ID for unissued sequence number")},
        {"zero-length ids", 0, 1, 2, 0, std::unexpected("RETIRE_CONNECTION_ID when CIDs aren't in use")},
    };
    for (const Row& row : rows) {
        CidState state(row.cid_len, std::nullopt, Instant{}, row.issued);
        const auto got = state.on_cid_retirement(row.retired, row.limit);
        if (row.result) {
            ASSERT_TRUE(got.has_value()) << row.what;
            EXPECT_EQ(*got, *row.result) << row.what;
            // The id is retired whether or not a replacement may be issued, so this also holds for
            // the row that answers false.
            EXPECT_FALSE(state.is_active(row.retired)) << row.what;
        } else {
            ASSERT_FALSE(got.has_value()) << row.what;
            EXPECT_EQ(got.error().code, transport_error::Code::PROTOCOL_VIOLATION) << row.what;
            EXPECT_EQ(got.error().reason, row.result.error()) << row.what;
        }
    }
    // Retiring twice changes nothing.
    CidState state(8, std::nullopt, Instant{}, 3);
    EXPECT_EQ(state.on_cid_retirement(1, 8), true);
    EXPECT_EQ(state.on_cid_retirement(1, 8), true);
    EXPECT_EQ(state.active_count(), 2u);
}

// The result is the peer's limit capped at 8, less the one id the handshake already supplied: 20
// gives 8 - 1 = 7. Zero-length ids need no issuing at all.
TEST(CidState, FirstIdsAskedForFollowThePeerLimitUpToEight) {
    using connection::cid_state::first_cids_to_issue;
    EXPECT_EQ(first_cids_to_issue(8, 2), 1u);
    EXPECT_EQ(first_cids_to_issue(8, 8), 7u);
    EXPECT_EQ(first_cids_to_issue(8, 20), 7u);
    EXPECT_EQ(first_cids_to_issue(0, 20), 0u);
}

}  // namespace
}  // namespace hallet_proto

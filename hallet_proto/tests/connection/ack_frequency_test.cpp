/*
 * Covers both directions of ACK frequency negotiation. On the sending side, a delay is chosen from
 * the configuration, the RTT and the peer's minimum, a frame goes out if that delay is new enough,
 * and the peer's delay changes once the packet carrying the frame is acknowledged. On the
 * receiving side, a frame from the peer updates the local delay and the thresholds in PendingAcks,
 * provided its sequence number is newer and its delay is long enough.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "hallet_proto/config.hpp"
#include "hallet_proto/connection/ack_frequency.hpp"
#include "hallet_proto/connection/pending_acks.hpp"
#include "hallet_proto/transport_parameters.hpp"

namespace hallet_proto::connection::ack_frequency {
namespace {

using util::Duration;
using util::Instant;

constexpr Duration ms(std::uint64_t n) { return Duration::from_millis(n); }

// The first value is the ack-eliciting threshold that write_frame puts in the frame; an empty
// delay means the peer's current one is kept.
config::AckFrequencyConfig with_delay(std::optional<Duration> delay) { return {VarInt{2}, delay, VarInt{1}}; }

// The minimum is in microseconds, so 1000 is 1 ms. Without a value the parameter stays unset, as
// for a peer that does not offer the extension.
transport_parameters::TransportParameters peer_with_min(std::optional<std::uint32_t> min_us) {
    transport_parameters::TransportParameters peer;
    if (min_us) peer.min_ack_delay = VarInt{*min_us};
    return peer;
}

TEST(AckFrequencyState, FirstFrameAlwaysGoesOutThenOnlyPast20PercentError) {
    struct Row {
        const char* what;
        Duration configured;
        bool send;
    };
    const Row rows[] = {
        {"31 ms against 25 ms is 24 % off", ms(31), true},
        {"29 ms against 25 ms is 16 % off", ms(29), false},
        {"19 ms against 25 ms is 24 % off", ms(19), true},
        {"the same delay", ms(25), false},
    };
    // A 1 ms minimum and the 40 ms RTT leave every configured delay in the table unclamped, so the
    // rows test the error threshold alone.
    const auto peer = peer_with_min(1000);
    for (const Row& row : rows) {
        AckFrequencyState state;
        EXPECT_TRUE(state.should_send_ack_frequency(ms(40), with_delay(row.configured), peer)) << row.what;
        (void)state.next_sequence_number();
        // Taking a sequence number ended the first-frame case, but nothing was acknowledged, so
        // the comparison is still with 25 ms: |31 - 25| / 25 = 0.24 is past 0.2, |29 - 25| / 25 =
        // 0.16 is not.
        EXPECT_EQ(state.should_send_ack_frequency(ms(40), with_delay(row.configured), peer), row.send) << row.what;
    }
}

TEST(AckFrequencyState, FrameIsDueOnlyWithConfigDataSpaceAndAPeerMinimum) {
    struct Row {
        const char* what;
        bool configured;
        std::optional<std::uint32_t> peer_min_us;
        bool data_space;
        bool due;
    };
    const Row rows[] = {
        {"all present: the first frame", true, 1000, true, true},
        {"no configuration", false, 1000, true, false},
        {"peer without min_ack_delay", true, std::nullopt, true, false},
        {"handshake not done", true, 1000, false, false},
    };
    for (const Row& row : rows) {
        // A fresh state always wants its first frame, so a false result can come only from the one
        // input that the row takes away.
        const AckFrequencyState state;
        const auto config = row.configured ? std::optional(with_delay(ms(30))) : std::nullopt;
        EXPECT_EQ(state.ack_frequency_due(ms(40), config, peer_with_min(row.peer_min_us), row.data_space), row.due)
            << row.what;
    }
}

TEST(AckFrequencyState, RequestedDelayIsClampedBetweenThePeerMinimumAndTheRtt) {
    struct Row {
        const char* what;
        std::optional<Duration> configured;
        std::optional<std::uint32_t> peer_min_us;
        Duration rtt;
        Duration expected;
    };
    // The ceiling is the larger of the RTT and 25 ms, and it wins over the peer's minimum. The
    // last row has the bounds crossed, 80 ms over 40 ms, a case for which std::clamp would be
    // undefined.
    const Row rows[] = {
        {"configured within bounds", ms(30), 1000, ms(40), ms(30)},
        {"above max(rtt, 25 ms)", ms(90), 1000, ms(40), ms(40)},
        {"rtt below 25 ms still allows 25 ms", ms(90), std::nullopt, ms(5), ms(25)},
        {"below the peer's minimum", ms(2), 5000, ms(40), ms(5)},
        {"unconfigured: the peer's current delay", std::nullopt, std::nullopt, ms(40), ms(25)},
        {"peer minimum above the ceiling gives the ceiling", ms(30), 80'000, ms(40), ms(40)},
    };
    for (const Row& row : rows) {
        const AckFrequencyState state;
        EXPECT_EQ(state.candidate_max_ack_delay(row.rtt, with_delay(row.configured), peer_with_min(row.peer_min_us)),
                  row.expected)
            << row.what;
    }
}

TEST(AckFrequencyState, ProbeTimeoutUsesTheLargerDelayUntilTheFrameIsAcknowledged) {
    AckFrequencyState state;
    // Packet 12 carries the frame. The 100 ms RTT keeps the ceiling above 60 ms, so the request
    // goes out unchanged, as 60000 microseconds.
    const frame::AckFrequency sent = state.write_frame(12, ms(100), with_delay(ms(60)), peer_with_min(1000));
    EXPECT_EQ(sent.sequence, VarInt{0});
    EXPECT_EQ(sent.request_max_ack_delay, VarInt{60'000});
    EXPECT_EQ(sent.ack_eliciting_threshold, VarInt{2});
    EXPECT_EQ(state.max_ack_delay_for_pto(), ms(60));
    // Acknowledging another packet proves nothing about the frame, so the peer's delay stays at 25
    // ms until 12 itself is acknowledged.
    state.on_acked(11);
    EXPECT_EQ(state.peer_ack_delay(), ms(25));
    state.on_acked(12);
    EXPECT_EQ(state.peer_ack_delay(), ms(60));
    EXPECT_EQ(state.in_flight(), std::nullopt);

    // A smaller request in flight does not shorten the timeout before it is acknowledged.
    (void)state.write_frame(20, ms(100), with_delay(ms(30)), peer_with_min(1000));
    // The peer may still be using 60 ms until it has the new frame; a timeout based on 30 ms could
    // fire too early.
    EXPECT_EQ(state.max_ack_delay_for_pto(), ms(60));
    state.on_acked(20);
    EXPECT_EQ(state.max_ack_delay_for_pto(), ms(30));
}

TEST(AckFrequencyState, ReceivedFramesChangeThresholdsUnlessStaleOrTooShort) {
    AckFrequencyState state;
    pending_acks::PendingAcks acks;
    pending_acks::DuplicateWindow window;
    const Instant t0 = Instant::from_nanos(7'000'000);
    window.record(0);
    acks.record_received(0, t0);
    // An ack-eliciting packet must be pending before the frame arrives, as the returned timer is
    // counted from its arrival: t0 + 40 ms.
    ASSERT_TRUE(acks.packet_received(t0, 0, true, window));

    const auto first = state.ack_frequency_received({VarInt{5}, VarInt{9}, VarInt{40'000}, VarInt{3}}, acks);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->processed);
    EXPECT_EQ(first->max_ack_delay_timer, t0 + ms(40));
    EXPECT_EQ(state.max_ack_delay(), ms(40));
    EXPECT_EQ(acks.ack_eliciting_threshold(), 9u);
    EXPECT_EQ(acks.reordering_threshold(), 3u);

    // 3 is older than the accepted 5, and 5 is a repeat. Both are ignored without an error, and
    // their different delay and thresholds would show if they were applied.
    for (const std::uint32_t stale : {3u, 5u}) {
        const auto again = state.ack_frequency_received({VarInt{stale}, VarInt{1}, VarInt{2'000}, VarInt{1}}, acks);
        ASSERT_TRUE(again.has_value());
        EXPECT_FALSE(again->processed);
        EXPECT_EQ(state.max_ack_delay(), ms(40));
        EXPECT_EQ(acks.ack_eliciting_threshold(), 9u);
    }

    // Sequence 6 is newer than 5, so the refusal comes from the 500 microsecond delay and not from
    // staleness.
    const auto too_short = state.ack_frequency_received({VarInt{6}, VarInt{1}, VarInt{500}, VarInt{1}}, acks);
    ASSERT_FALSE(too_short.has_value());
    EXPECT_EQ(too_short.error().code, transport_error::Code::PROTOCOL_VIOLATION);
    EXPECT_EQ(too_short.error().reason, "Requested Max Ack Delay in ACK_FREQUENCY frame is less than min_ack_delay");
}

}  // namespace
}  // namespace hallet_proto::connection::ack_frequency

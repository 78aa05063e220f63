// Frames of 0-RTT and 1-RTT packets that a peer must not send, or that carry values no
// connection can honour: each ends the packet with its transport error, and the accepted
// edge values pass.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connection_fixture.hpp"
#include "hallet_proto/varint.hpp"

namespace hallet_proto::connection {
namespace {

using namespace hallet_proto::connection::testing;
using transport_error::Code;

// Stream ids are 62-bit numbers whose two low bits give the kind, so no more than 2^60 streams of
// one kind can be numbered.
constexpr std::uint64_t k2p60 = std::uint64_t{1} << 60;

// A payload of varints (frame types and fields) and raw bytes.
util::BytesMut payload(std::initializer_list<std::uint64_t> varints) {
    util::BytesMut out;
    // Values under 64 encode to one byte, so small literals can also stand for raw data such as a
    // token or id byte. Larger ones, such as the type 0xaf, take two bytes or more.
    for (const std::uint64_t v : varints) varint::write(out, v);
    return out;
}

// Hands a plaintext packet straight to process_payload, so no keys or header protection are
// involved, and returns its verdict. The packet has number 1, comes from kClientAddr and is
// addressed to kServerCid, whichever side is under test.
std::expected<void, transport_error::Error> process(Connection& c, util::Instant now, util::BytesMut body,
                                                    bool zero_rtt = false) {
    packet::Header header = zero_rtt
                                ? packet::Header{packet::LongHeader{packet::LongType::ZeroRtt, kServerCid, kClientCid,
                                                                    packet::PacketNumber(4, 1), kVersion}}
                                : short_header(kServerCid, 1);
    return c.process_payload(now, kClientAddr, 1, packet::Packet{std::move(header), {}, std::move(body)});
}

TEST(FrameProcessing, RefusedFramesEndThePacketWithTheirError) {
    struct Case {
        std::string name;
        Side side;
        util::BytesMut body;
        bool zero_rtt;
        std::optional<std::pair<Code, std::string>> expected;  // none: accepted
    };
    // ACK_FREQUENCY gives its delay in microseconds, so the bound of 2^14 ms is 16,384,000: one
    // less passes and the value itself is refused. At the low end 1000 passes and 999 does not.
    // The delay is the fourth number in those payloads, after the type, a sequence number and a
    // threshold.
    const std::uint64_t us_2p14_ms = (std::uint64_t{1} << 14) * 1000;
    std::vector<Case> cases;
    const auto add = [&](std::string name, Side side, util::BytesMut body, bool zero_rtt,
                         std::optional<std::pair<Code, std::string>> expected) {
        cases.push_back({std::move(name), side, std::move(body), zero_rtt, std::move(expected)});
    };
    add("empty payload", Side::Server, util::BytesMut{}, false,
        std::pair{Code::PROTOCOL_VIOLATION, "packet payload is empty"});
    add("NEW_TOKEN to a server", Side::Server, payload({0x07, 1, 0x2a}), false,
        std::pair{Code::PROTOCOL_VIOLATION, "client sent NEW_TOKEN"});
    add("NEW_TOKEN with a token to a client", Side::Client, payload({0x07, 1, 0x2a}), false, std::nullopt);
    add("HANDSHAKE_DONE to a server", Side::Server, payload({0x1e}), false,
        std::pair{Code::PROTOCOL_VIOLATION, "client sent HANDSHAKE_DONE"});
    // The low bits of the stream id decide these rows: bit 0 is set for server-initiated streams,
    // bit 1 for unidirectional ones. With a server under test, id 2 is a stream it can only
    // receive on, 3 one it can only send on, and 1 a bidirectional one of its own that it has not
    // opened.
    add("STOP_SENDING on a client's uni stream", Side::Server, payload({0x05, 2, 0}), false,
        std::pair{Code::STREAM_STATE_ERROR, "STOP_SENDING on recv-only stream"});
    add("STOP_SENDING on our unopened stream", Side::Server, payload({0x05, 1, 0}), false,
        std::pair{Code::STREAM_STATE_ERROR, "STOP_SENDING on unopened stream"});
    add("STREAM_DATA_BLOCKED on our uni stream", Side::Server, payload({0x15, 3, 0}), false,
        std::pair{Code::STREAM_STATE_ERROR, "STREAM_DATA_BLOCKED on send-only stream"});
    add("STREAM_DATA_BLOCKED on the peer's uni stream", Side::Server, payload({0x15, 2, 0}), false, std::nullopt);
    add("MAX_STREAMS of 2^60", Side::Server, payload({0x12, k2p60}), false, std::nullopt);
    add("MAX_STREAMS of 2^60 + 1", Side::Server, payload({0x12, k2p60 + 1}), false,
        std::pair{Code::FRAME_ENCODING_ERROR, "unrepresentable stream limit"});
    add("STREAMS_BLOCKED of 2^60 + 1", Side::Server, payload({0x16, k2p60 + 1}), false,
        std::pair{Code::FRAME_ENCODING_ERROR, "unrepresentable stream limit"});
    add("ACK_FREQUENCY asking 999 us", Side::Server, payload({0xaf, 0, 2, 999, 1}), false,
        std::pair{Code::PROTOCOL_VIOLATION,
                  "Requested Max Ack Delay in ACK_FREQUENCY frame is less than min_ack_delay"});
    add("ACK_FREQUENCY asking 1 ms", Side::Server, payload({0xaf, 0, 2, 1000, 1}), false, std::nullopt);
    add("ACK_FREQUENCY just under 2^14 ms", Side::Server, payload({0xaf, 0, 2, us_2p14_ms - 1, 1}), false,
        std::nullopt);
    add("ACK_FREQUENCY asking 2^14 ms", Side::Server, payload({0xaf, 0, 2, us_2p14_ms, 1}), false,
        std::pair{Code::PROTOCOL_VIOLATION, "Requested Max Ack Delay in ACK_FREQUENCY frame is too large"});
    add("ACK_FREQUENCY asking 2^62 - 1 us", Side::Server, payload({0xaf, 0, 2, VarInt::kMax, 1}), false,
        std::pair{Code::PROTOCOL_VIOLATION, "Requested Max Ack Delay in ACK_FREQUENCY frame is too large"});
    add("CRYPTO in 0-RTT", Side::Server, payload({0x06, 0, 1, 0xab}), true,
        std::pair{Code::PROTOCOL_VIOLATION, "illegal frame type in 0-RTT"});
    add("APPLICATION_CLOSE in 0-RTT", Side::Server, payload({0x1d, 7, 0}), true,
        std::pair{Code::PROTOCOL_VIOLATION, "illegal frame type in 0-RTT"});
    // The transport form carries an error code, a frame type and a reason length; the application
    // form above has no frame type, hence its shorter list. Of the two, only the transport form is
    // accepted in 0-RTT.
    add("transport CONNECTION_CLOSE in 0-RTT", Side::Server, payload({0x1c, 0, 0, 0}), true, std::nullopt);
    // The frame type stands alone, without the stream limit that should follow, so the decoder
    // runs out of input.
    add("undecodable frame", Side::Server, payload({0x12}), false,
        std::pair{Code::FRAME_ENCODING_ERROR, "unexpected end"});

    for (Case& c : cases) {
        // Each row gets a fresh connection, so that no state left by one frame can affect the
        // verdict on the next.
        Harness h(Options{.side = c.side});
        h.establish();
        const auto got = process(*h.conn, h.t0, std::move(c.body), c.zero_rtt);
        if (!c.expected) {
            EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? "" : got.error().reason);
            continue;
        }
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().code, c.expected->first) << c.name;
        EXPECT_EQ(got.error().reason, c.expected->second) << c.name;
    }
}

// A client waits for the server's session tickets from the HANDSHAKE_DONE that confirms its
// handshake, once: a repeated HANDSHAKE_DONE does not put the end of the wait back.
TEST(FrameProcessing, HandshakeDoneStartsTheClientsOneWaitForTickets) {
    Harness h(Options{.side = Side::Client});
    h.establish();
    Connection& c = *h.conn;
    // Handshake keys are put in place before the first HANDSHAKE_DONE and not again before the
    // second, which leaves the deadline as it was.
    c.space(SpaceId::Handshake).keys = fake_keys(kHandshakeKey);
    ASSERT_TRUE(process(c, h.t0, payload({0x1e})).has_value());
    const std::optional<util::Instant> end = c.timers.get(timer::Timer::TicketWait);
    ASSERT_TRUE(end);
    EXPECT_GE(*end, h.t0 + util::Duration::from_millis(1000));
    // Sent 1 ms before the deadline, this one would move the end at least 999 ms later if it
    // started the wait again.
    ASSERT_TRUE(process(c, *end - util::Duration::from_millis(1), payload({0x1e})).has_value());
    EXPECT_EQ(c.timers.get(timer::Timer::TicketWait), end);

    // The timer fires at its deadline and not before: 1 ms early ends no wait, while the exact
    // instant ends it and disarms the timer.
    c.handle_timeout(*end - util::Duration::from_millis(1));
    EXPECT_EQ(h.tls->ticket_waits_ended, 0);
    c.handle_timeout(*end);
    EXPECT_EQ(h.tls->ticket_waits_ended, 1);
    EXPECT_FALSE(c.timers.is_armed(timer::Timer::TicketWait));
}

TEST(FrameProcessing, RetirementsQueueUpToFifty) {
    // 47 queued plus the 3 that the frame retires make 50, which passes; 48 plus 3 make 51, which
    // is refused.
    for (const std::size_t queued : {47U, 48U}) {
        Harness h;
        h.establish();
        Connection& c = *h.conn;
        c.space(SpaceId::Data).pending.retire_cids.assign(queued, 100);
        // Sequence 3 with Retire Prior To 3 retires ids 0 to 2.
        util::BytesMut body = payload({0x18, 3, 3, 8, 1, 2, 3, 4, 5, 6, 7, 8});
        // The frame ends with a 16-byte reset token, after the id length of 8 and the eight id
        // bytes. Cut short, it would fail to decode and never reach the limit under test.
        body.put_zeros(16);
        const auto got = process(c, h.t0, std::move(body));
        if (queued + 3 <= 50) {
            EXPECT_TRUE(got.has_value());
            EXPECT_EQ(c.space(SpaceId::Data).pending.retire_cids.size(), 50U);
            EXPECT_EQ(c.remote_cids.active_seq(), 3U);
            continue;
        }
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().code, Code::CONNECTION_ID_LIMIT_ERROR);
        EXPECT_EQ(got.error().reason, "queued too many retired CIDs");
    }
}

TEST(FrameProcessing, RepeatedRetirementAsksForNoSecondReplacement) {
    // Five ids issued, as many as the peer allows. Retiring the first asks for one replacement;
    // a copy of the same retirement in the same packet (before the replacement is issued)
    // frees nothing, and asking again would give the peer a sixth id.
    Harness h;
    h.establish();
    Connection& c = *h.conn;
    c.peer_parameters.active_connection_id_limit = VarInt(5);
    std::vector<cid_state::IssuedCid> ids;
    for (std::uint64_t seq = c.local_cids.active_count(); seq < 5; ++seq) ids.push_back({seq, kServerCid, {}});
    c.local_cids.new_cids(ids, h.t0);
    ASSERT_EQ(c.local_cids.active_count(), 5U);
    // Empties the event queue first, so that the loop below sees only what the packet causes.
    while (c.poll_endpoint_events()) {
    }
    // Two frames of type 0x19, both for sequence 0. Each yields a CidRetired event, so the repeat
    // shows up as a second event with issue_replacement false, not as a missing one.
    ASSERT_TRUE(process(c, h.t0, payload({0x19, 0, 0x19, 0})).has_value());
    std::vector<bool> replacements;
    while (const auto event = c.poll_endpoint_events()) {
        if (const auto* retired = std::get_if<events::endpoint_event::CidRetired>(&event->value)) {
            replacements.push_back(retired->issue_replacement);
        }
    }
    EXPECT_EQ(replacements, (std::vector<bool>{true, false}));
}

TEST(FrameProcessing, CloseTakesEffectAfterThePacketAndTheLastOneWins) {
    Harness h;
    h.establish();
    Connection& c = *h.conn;
    // PING, transport close, application close 42: ack-eliciting, Draining, the second close kept.
    util::BytesMut body = payload({0x01, 0x1c, 0x0a, 0, 0, 0x1d, 42, 0});
    // 0x1c carries code 0x0a, frame type 0 and an empty reason; 0x1d carries code 42 and an empty
    // reason. A peer's close is not a processing error, so the call succeeds and the outcome is
    // read from the connection.
    ASSERT_TRUE(process(c, h.t0, std::move(body)).has_value());
    EXPECT_TRUE(c.state.is_draining());
    EXPECT_TRUE(c.close_pending);
    ASSERT_TRUE(c.error.has_value());
    const auto* app = c.error->get<events::error::ApplicationClosed>();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->frame.error_code.into_inner(), 42U);
}

TEST(FrameProcessing, PathChallengeFromElsewhereQueuesOnlyTheResponse) {
    Harness h;
    h.establish();
    Connection& c = *h.conn;
    util::BytesMut body = payload({0x1a});
    // The challenge data is 8 raw bytes, so it cannot be written as a varint.
    body.put_u64(0xfeedface);
    // Bypasses the helper, which fixes the source at kClientAddr: the challenge must come from an
    // address other than the current path's.
    ASSERT_TRUE(c.process_payload(h.t0, kOtherAddr, 1, packet::Packet{short_header(kServerCid, 1), {}, std::move(body)})
                    .has_value());
    EXPECT_EQ(c.path_responses.size(), 1U);
    EXPECT_FALSE(c.space(SpaceId::Data).ping_queued);
    EXPECT_FALSE(c.space(SpaceId::Data).immediate_ack_queued);
    EXPECT_EQ(c.path.remote, kClientAddr);  // probing only: no migration
}

}  // namespace
}  // namespace hallet_proto::connection

// The decisions of the transmit path that need no wire: admitting a datagram, the pacer, and
// the order and room rules of the frame writer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connection_fixture.hpp"
#include "hallet_proto/connection/frame_writer.hpp"
#include "hallet_proto/connection/pacer.hpp"
#include "hallet_proto/connection/packet_builder.hpp"
#include "hallet_proto/connection/send_admission.hpp"

namespace hallet_proto::connection {
namespace {

using namespace hallet_proto::connection::testing;
using send_admission::Verdict;

const util::Instant kT = util::Instant::from_nanos(5'000'000'000);

// A datagram that the window and pacer would both hold back, and an answer for the pacer.
send_admission::Input full_window() {
    return {.validated = true, .segment_size = 1200, .ack_eliciting = true, .in_flight = 10'000, .window = 12'000};
}

TEST(SendAdmission, Table) {
    struct Case {
        std::string name;
        send_admission::Input in;
        std::optional<util::Instant> pacer_answer;
        Verdict expected;
        bool pacer_asked;
    };
    const auto with = [](auto change) {
        send_admission::Input in = full_window();
        change(in);
        return in;
    };
    const util::Instant later = kT + util::Duration::from_millis(3);
    const std::vector<Case> cases = {
        // Anti-amplification counts each datagram of the call as a whole segment.
        {"budget exactly one segment",
         with([](auto& in) { in = {.bytes_received = 400, .segment_size = 1200, .window = 100'000}; }), std::nullopt,
         Verdict::Open, false},
        {"one byte short of a segment",
         with([](auto& in) { in = {.bytes_received = 400, .bytes_sent = 1, .segment_size = 1200, .window = 100'000}; }),
         std::nullopt, Verdict::AmplificationBlocked, false},
        {"second segment of the call needs twice the budget", with([](auto& in) {
             in = {.bytes_received = 799, .segment_size = 1200, .datagram_count = 1, .window = 100'000};
         }),
         std::nullopt, Verdict::AmplificationBlocked, false},
        {"amplification holds probes too", with([](auto& in) {
             in = {.bytes_received = 10, .segment_size = 1200, .ack_eliciting = true, .probe = true};
         }),
         std::nullopt, Verdict::AmplificationBlocked, false},
        {"validated path has no budget", with([](auto& in) { in.in_flight = 0; }), std::nullopt, Verdict::Open, true},
        // The window is compared with >=.
        {"in flight plus segment equal to the window", with([](auto& in) { in.in_flight = 10'800; }), std::nullopt,
         Verdict::CongestionBlocked, false},
        {"one byte under the window", with([](auto& in) { in.in_flight = 10'799; }), std::nullopt, Verdict::Open, true},
        {"pacer wants a wait", with([](auto& in) { in.in_flight = 0; }), later, Verdict::PacingBlocked, true},
        // Probes and ACK-only packets never meet the window or pacer.
        {"probe with a full window", with([](auto& in) { in.probe = true; }), later, Verdict::Open, false},
        {"ACK-only with a full window", with([](auto& in) { in.ack_eliciting = false; }), later, Verdict::Open, false},
        // The bypass: window skipped, pacer still asked and ignored.
        {"bypass, full window, empty pacer", with([](auto& in) { in.cc_bypass = true; }), later, Verdict::Open, true},
        {"bypass keeps amplification", with([](auto& in) {
             in.cc_bypass = true;
             in.validated = false;
         }),
         later, Verdict::AmplificationBlocked, false},
    };
    for (const Case& c : cases) {
        bool asked = false;
        const send_admission::Admission got = send_admission::admit(c.in, c.in.segment_size, [&](std::uint64_t bytes) {
            asked = true;
            EXPECT_EQ(bytes, c.in.segment_size) << c.name;
            return c.pacer_answer;
        });
        EXPECT_EQ(got.verdict, c.expected) << c.name;
        EXPECT_EQ(asked, c.pacer_asked) << c.name;
        if (c.expected == Verdict::PacingBlocked) {
            EXPECT_EQ(got.pacing_until, c.pacer_answer) << c.name;
        }
    }
}

TEST(Pacer, BurstCapacityFollowsRttWindowAndMtu) {
    struct Case {
        util::Duration rtt;
        std::uint64_t window;
        std::uint64_t expected;
    };
    for (const Case& c : std::vector<Case>{
             {util::Duration::from_millis(100), 12'000, 12'000},       // 2 ms of the window < 10 packets
             {util::Duration::from_millis(1), 1'200'000, 38'400},      // 2.4 MB clamped to 32 packets
             {util::Duration::from_millis(1), 9'000'000'000, 38'400},  // no overflow on the way
             {util::Duration::zero(), 50'000, 38'400},                 // a zero RTT counts as 1 ns
             {util::Duration::from_millis(100), 1'000'000, 20'000},    // 2 ms of the window
         }) {
        const std::uint64_t capacity = pacer::Pacer::burst_capacity(c.rtt, c.window, 1200);
        EXPECT_EQ(capacity, std::clamp<std::uint64_t>(c.expected, 12'000, 38'400)) << c.window;
    }
}

TEST(Pacer, WaitsForFourFifthsOfTheDeficitsShare) {
    const util::Duration rtt = util::Duration::from_millis(100);
    pacer::Pacer p(rtt, 12'000, 1200, kT);
    EXPECT_EQ(p.capacity(), 12'000U);
    // A full bucket answers at once and does not move the refill time.
    EXPECT_EQ(p.delay(rtt, 12'000, 1200, 12'000, kT + util::Duration::from_millis(50)), std::nullopt);
    p.consume(12'000);
    EXPECT_EQ(p.tokens(), 0U);
    // 10 ms after the start: 1.25 x 12000 x 0.1 = 1500 tokens (1499 after the float division
    // and truncation), still short of a 2400-byte send.
    const util::Instant t1 = kT + util::Duration::from_millis(10);
    const auto wait = p.delay(rtt, 2400, 1200, 12'000, t1);
    ASSERT_TRUE(wait.has_value());
    EXPECT_EQ(p.tokens(), 1499U);
    // deficit = max(2400, 12000) - 1499 = 10501; wait = 100 ms x 10501 / 12000 = 87,508,333 ns;
    // divided by 5 first, then times 4.
    EXPECT_EQ(*wait, t1 + util::Duration::from_nanos(87'508'333 / 5 * 4));
    // Consuming more than is there empties the bucket, no further.
    p.consume(1'000'000);
    EXPECT_EQ(p.tokens(), 0U);
}

TEST(Pacer, EdgesNeverWaitOrFault) {
    const util::Duration rtt = util::Duration::from_millis(100);
    pacer::Pacer p(rtt, 12'000, 1200, kT);
    p.consume(12'000);
    // A window of 0 means no pacing (no division by it).
    EXPECT_EQ(p.delay(rtt, 1200, 1200, 0, kT), std::nullopt);
    // Windows beyond 32 bits are not paced.
    EXPECT_EQ(p.delay(rtt, 1200, 1200, std::uint64_t{1} << 33, kT), std::nullopt);
    // A clock that goes backwards counts as no time elapsed.
    pacer::Pacer q(rtt, 12'000, 1200, kT);
    q.consume(12'000);
    EXPECT_TRUE(q.delay(rtt, 1200, 1200, 12'000, kT - util::Duration::from_millis(5)).has_value());
    EXPECT_EQ(q.tokens(), 0U);
    // A zero RTT disables the wait.
    EXPECT_EQ(q.delay(util::Duration::zero(), 1200, 1200, 12'000, kT), std::nullopt);
    // A smaller window shrinks the tokens to the new capacity at once.
    pacer::Pacer r(util::Duration::from_millis(1), 1'200'000, 1200, kT);
    EXPECT_EQ(r.tokens(), 38'400U);
    (void)r.delay(util::Duration::from_millis(1), 1, 1200, 15'000, kT);
    EXPECT_EQ(r.capacity(), 30'000U);
    EXPECT_EQ(r.tokens(), 30'000U);
    // A default-made pacer (a new path's) starts with a full bucket on its first question.
    pacer::Pacer fresh;
    EXPECT_EQ(fresh.delay(rtt, 1200, 1200, 12'000, util::Instant::from_nanos(0)), std::nullopt);
    EXPECT_EQ(fresh.tokens(), 12'000U);
}

// A sender that takes every packet the pacer lets go, and waits for the instant it names
// otherwise (as the connection's pacing timer does), until one window has left: the window
// leaves within about one round trip, never faster than the controller's rate allows, and
// never more than the bucket at once.
TEST(Pacer, ReleasesAWindowAtTheControllersRateInSmallBursts) {
    struct Case {
        const char* name;
        util::Duration rtt;
        std::uint64_t window;
        std::uint16_t mtu;
        std::uint64_t largest_burst;  // packets leaving at one instant
    };
    const Case cases[] = {
        {"loopback: a large window, a short RTT", util::Duration::from_micros(100), 4'000'000, 1452, 32},
        {"a rack: 1 MB in 1 ms", util::Duration::from_millis(1), 1'000'000, 1200, 32},
        {"a long path: 2 ms of the window", util::Duration::from_millis(100), 1'000'000, 1200, 16},
        {"the initial window goes at once", util::Duration::from_millis(333), 12'000, 1200, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pacer::Pacer p;
        util::Instant now = kT;
        util::Instant burst_at = kT;
        std::uint64_t sent = 0;
        std::uint64_t burst = 0;
        std::uint64_t largest = 0;
        for (int step = 0; sent < c.window && step < 100'000; ++step) {
            const auto wait = p.delay(c.rtt, c.mtu, c.mtu, c.window, now);
            if (wait) {
                ASSERT_GT(*wait, now) << "a deadline that has passed would never let the timer fire";
                now = *wait;
                continue;
            }
            p.consume(c.mtu);
            sent += c.mtu;
            burst = now == burst_at ? burst + 1 : 1;
            burst_at = now;
            largest = std::max(largest, burst);
        }
        ASSERT_GE(sent, c.window);
        EXPECT_EQ(largest, c.largest_burst);
        // What the first burst does not carry leaves at 1.25 windows per RTT (less what the
        // token arithmetic truncates), and the window is never held back past the RTT.
        const double rtt = c.rtt.as_secs_f64();
        const double unpaced = static_cast<double>(c.largest_burst * c.mtu);
        const double fastest = 0.8 * rtt * std::max(0.0, static_cast<double>(c.window) - unpaced - c.mtu) /
                               static_cast<double>(c.window);
        const double elapsed = (now - kT).as_secs_f64();
        EXPECT_GE(elapsed, 0.95 * fastest);
        EXPECT_LE(elapsed, rtt);
    }
}

std::vector<std::uint64_t> frame_types(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint64_t> out;
    auto it = frame::Iter::make(util::Bytes::copy_from(bytes));
    EXPECT_TRUE(it.has_value());
    while (auto f = it->next()) {
        EXPECT_TRUE(f->has_value());
        if (!*f) break;
        if ((**f).get<frame::Padding>() == nullptr) out.push_back((**f).ty().code);
    }
    return out;
}

TEST(FrameWriter, WritesInItsFixedOrder) {
    Harness h;
    h.establish();
    Connection& c = *h.conn;
    auto& data = c.space(SpaceId::Data);
    data.pending.retire_cids = {4, 5};
    data.pending.crypto.push_back(frame::Crypto{0, util::Bytes::copy_from(std::vector<std::uint8_t>(20, 0xcc))});
    data.pending.handshake_done = true;
    data.pending.max_data = true;
    data.ping_queued = true;
    data.immediate_ack_queued = true;
    data.pending_acks.record_received(7, h.t0);
    data.pending_acks.require_immediate_ack();
    c.path.challenge_token = 0x1122334455667788;
    c.path.challenge_due = true;

    util::BytesMut buf;
    const frame_writer::SentFrames sent = c.fill_packet(h.t0, SpaceId::Data, buf, 1000, 3);
    EXPECT_EQ(frame_types(buf.span()),
              (std::vector<std::uint64_t>{0x1e, 0x01, 0x1f, 0x02, 0x1a, 0x06, 0x10, 0x19, 0x19}));
    EXPECT_EQ(sent.largest_acked, 7U);
    EXPECT_TRUE(sent.needs_padding);
    ASSERT_NE(sent.resend_data.get(), nullptr);
    EXPECT_TRUE(sent.resend_data.get()->handshake_done);
    // Retirements go newest first.
    EXPECT_EQ(sent.resend_data.get()->retire_cids, (std::vector<std::uint64_t>{5, 4}));
    EXPECT_FALSE(c.path.challenge_due);
    EXPECT_TRUE(c.path.challenge_token.has_value());  // repeated until answered

    // A packet with only an ACK leaves no resend data behind.
    data.pending_acks.record_received(8, h.t0);
    data.pending_acks.require_immediate_ack();
    util::BytesMut ack_only;
    c.path.challenge_token.reset();
    const frame_writer::SentFrames plain = c.fill_packet(h.t0, SpaceId::Data, ack_only, 1000, 4);
    EXPECT_EQ(frame_types(ack_only.span()), std::vector<std::uint64_t>{0x02});
    EXPECT_FALSE(plain.resend_data.has_value());
}

TEST(FrameWriter, CountsTheStreamControlFramesItWrites) {
    Harness h;
    h.establish();
    Connection& c = *h.conn;
    c.peer_parameters.initial_max_streams_bidi = VarInt(1);
    c.streams.set_params(c.peer_parameters);
    const std::optional<StreamId> id = c.streams_handle().open(Dir::Bi);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(c.send_stream(*id).reset(VarInt(7)).has_value());
    ASSERT_TRUE(c.recv_stream(*id).stop(VarInt(9)).has_value());
    auto& data = c.space(SpaceId::Data);
    data.pending.max_data = true;
    data.pending.max_stream_id = {true, true};

    util::BytesMut buf;
    (void)c.fill_packet(h.t0, SpaceId::Data, buf, 1000, 3);
    EXPECT_EQ(frame_types(buf.span()), (std::vector<std::uint64_t>{0x04, 0x05, 0x10, 0x12, 0x13}));
    const stats::FrameStats& tx = c.stats().frame_tx;
    EXPECT_EQ(tx.reset_stream, 1U);
    EXPECT_EQ(tx.stop_sending, 1U);
    EXPECT_EQ(tx.max_data, 1U);
    EXPECT_EQ(tx.max_streams_bidi, 1U);
    EXPECT_EQ(tx.max_streams_uni, 1U);

    // Only what a packet carries is counted: a packet without room for them counts nothing.
    data.pending.max_data = true;
    util::BytesMut tight;
    (void)c.fill_packet(h.t0, SpaceId::Data, tight, 5, 4);
    EXPECT_EQ(c.stats().frame_tx.max_data, 1U);
}

TEST(FrameWriter, CryptoRoomIsStrictAndLongDataIsSplit) {
    Harness h;
    h.establish();
    Connection& c = *h.conn;
    auto& hs = c.space(SpaceId::Handshake);
    hs.keys = fake_keys(kHandshakeKey);
    hs.pending.crypto.push_back(frame::Crypto{100, util::Bytes::copy_from(std::vector<std::uint8_t>(20'000, 1))});

    util::BytesMut tight;
    tight.put_zeros(3);
    (void)c.fill_packet(h.t0, SpaceId::Handshake, tight, 3 + 17, 0);
    EXPECT_EQ(tight.size(), 3U);  // length + 17 == max_end: no frame started

    util::BytesMut wide;
    const frame_writer::SentFrames sent = c.fill_packet(h.t0, SpaceId::Handshake, wide, 40'000, 1);
    ASSERT_NE(sent.resend_data.get(), nullptr);
    const auto& pieces = sent.resend_data.get()->crypto;
    ASSERT_EQ(pieces.size(), 2U);
    EXPECT_EQ(pieces[0].offset, 100U);
    EXPECT_EQ(pieces[0].data.size(), 16383U);
    EXPECT_EQ(pieces[1].offset, 100U + 16383);
    EXPECT_EQ(pieces[1].data.size(), 20'000U - 16383);
    EXPECT_TRUE(hs.pending.crypto.empty());
}

TEST(FrameWriter, ZeroRttPacketCarriesNeitherHandshakeDoneNorCrypto) {
    Harness h;
    Connection& c = *h.conn;
    auto& data = c.space(SpaceId::Data);
    ASSERT_FALSE(data.keys.has_value());
    data.pending.handshake_done = true;
    data.pending.crypto.push_back(frame::Crypto{0, util::Bytes::copy_from(std::vector<std::uint8_t>(5, 1))});
    data.ping_queued = true;
    util::BytesMut buf;
    (void)c.fill_packet(h.t0, SpaceId::Data, buf, 1000, 0);
    EXPECT_EQ(frame_types(buf.span()), std::vector<std::uint64_t>{0x01});
    EXPECT_TRUE(data.pending.handshake_done);
    EXPECT_EQ(data.pending.crypto.size(), 1U);
}

TEST(PacketBuilder, LimitsOfOnePacket) {
    using packet_builder::PacketBuilder;
    Harness h;
    h.establish();
    Connection& c = *h.conn;
    c.space(SpaceId::Handshake).keys = fake_keys(kHandshakeKey);

    // A long header's Length takes two bytes: a limit beyond them is cut to 16383 after it.
    util::BytesMut big;
    auto hs = PacketBuilder::make(h.t0, SpaceId::Handshake, kClientCid, big, 20'000, 0, false, c);
    ASSERT_TRUE(hs.has_value());
    const std::size_t header_len = big.size();  // first byte to packet number
    big.resize(hs->max_end());
    (void)std::move(*hs).finish(c, big);
    const std::size_t length_at = header_len - 1 - 2;  // a one-byte packet number follows the Length
    EXPECT_EQ((big[length_at] & 0x3f) << 8 | big[length_at + 1], 16383);
    EXPECT_EQ(big.size(), length_at + 2 + 16383);

    // A short header has no Length: the limit stands.
    util::BytesMut wide;
    auto short_packet = PacketBuilder::make(h.t0, SpaceId::Data, kClientCid, wide, 20'000, 0, false, c);
    ASSERT_TRUE(short_packet.has_value());
    EXPECT_EQ(short_packet->max_end(), 20'000U - kTag);
    EXPECT_TRUE(short_packet->is_short());

    // A probe never relies on an MTU above 1200 and uses up one probe.
    c.space(SpaceId::Data).probes_due = 1;
    util::BytesMut probe_buf;
    auto probe = PacketBuilder::make(h.t0, SpaceId::Data, kClientCid, probe_buf, 1452, 0, true, c);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->max_end(), 1200U - kTag);
    EXPECT_EQ(c.space(SpaceId::Data).probes_due, 0U);

    // An empty packet is padded so that the header-protection sample and the minimum size hold:
    // 1 + 8 (id) + 1 (number) header, padded to id length + 6 from the start, then the tag.
    util::BytesMut small;
    auto empty = PacketBuilder::make(h.t0, SpaceId::Data, kClientCid, small, 1200, 0, false, c);
    ASSERT_TRUE(empty.has_value());
    const PacketBuilder::Finished done = std::move(*empty).finish(c, small);
    EXPECT_TRUE(done.padded);
    EXPECT_EQ(done.size, 8U + 6 + kTag);
}

}  // namespace
}  // namespace hallet_proto::connection

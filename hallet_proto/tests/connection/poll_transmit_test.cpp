// Datagrams out of `poll_transmit` that loss detection never sees: close packets, ACK-only
// packets and the previous path's challenge. Each datagram is read back packet by packet
// (the fixture's keys leave payloads in clear).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "connection_fixture.hpp"

namespace hallet_proto::connection {
namespace {

using namespace hallet_proto::connection::testing;

struct SeenPacket {
    SpaceId space;
    std::vector<std::uint64_t> frames;  // types, PADDING left out
    std::size_t len;
    std::size_t payload = 0;  // bytes between the packet number and the tag
};

// The packets of one datagram sent by the server (its peer's ids are 8 bytes long).
std::vector<SeenPacket> read_datagram(std::span<const std::uint8_t> bytes) {
    std::vector<SeenPacket> out;
    std::optional<util::BytesMut> rest = util::BytesMut::copy_from(bytes);
    const std::uint32_t versions[] = {kVersion};
    while (rest && !rest->empty()) {
        auto split = packet::PartialDecode::make(std::move(*rest), 8, versions, false);
        EXPECT_TRUE(split.has_value());
        if (!split) break;
        const SpaceId space = split->first.space();
        const std::size_t len = split->first.len();
        rest = std::move(split->rest);
        const FakeHeaderKey header_key;
        auto packet = std::move(split->first).finish(&header_key);
        EXPECT_TRUE(packet.has_value());
        if (!packet) break;
        packet->payload.truncate(packet->payload.size() - kTag);
        SeenPacket seen{space, {}, len, packet->payload.size()};
        auto frames = frame::Iter::make(std::move(packet->payload).freeze());
        EXPECT_TRUE(frames.has_value());
        while (frames) {
            auto f = frames->next();
            if (!f) break;
            EXPECT_TRUE(f->has_value());
            if (!*f) break;
            if ((**f).get<frame::Padding>() == nullptr) seen.frames.push_back((**f).ty().code);
        }
        out.push_back(std::move(seen));
    }
    return out;
}

std::shared_ptr<config::TransportConfig> without_mtu_discovery() {
    auto transport = std::make_shared<config::TransportConfig>();
    transport->mtu_discovery_config(std::nullopt);
    return transport;
}

TEST(PollTransmit, CloseGoesOutInEverySpaceWithKeysThenStops) {
    Harness h;
    Connection& c = *h.conn;
    c.space(SpaceId::Handshake).keys = fake_keys(kHandshakeKey);
    c.top_space = SpaceId::Handshake;
    c.close(h.t0, VarInt(42), util::Bytes::copy_from(std::vector<std::uint8_t>{'b', 'y', 'e'}));

    util::BytesMut buf;
    const auto sent = c.poll_transmit(h.t0, 10, buf);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->destination, kClientAddr);
    EXPECT_EQ(sent->segment_size, std::nullopt);
    const auto packets = read_datagram(std::span(buf.data(), sent->size));
    ASSERT_EQ(packets.size(), 2U);
    // Before the handshake ends an application close is hidden behind APPLICATION_ERROR.
    EXPECT_EQ(packets[0].space, SpaceId::Initial);
    EXPECT_EQ(packets[0].frames, std::vector<std::uint64_t>{0x1c});
    EXPECT_EQ(packets[1].space, SpaceId::Handshake);
    EXPECT_EQ(packets[1].frames, std::vector<std::uint64_t>{0x1c});
    // A server's Initial that elicits nothing is not padded.
    EXPECT_LT(sent->size, 1200U);
    EXPECT_FALSE(c.close_pending);

    util::BytesMut again;
    EXPECT_EQ(c.poll_transmit(h.t0, 10, again), std::nullopt);
    EXPECT_TRUE(c.app_limited);
}

TEST(PollTransmit, EstablishedCloseCarriesTheApplicationReason) {
    // A close packet elicits no acknowledgement: neither a full window nor frames still
    // waiting from before the close hold it back (in Closing nothing frees the window).
    for (const bool window_full_and_work_left : {false, true}) {
        SCOPED_TRACE(window_full_and_work_left ? "full window, work left" : "idle");
        Harness h;
        h.establish();
        Connection& c = *h.conn;
        if (window_full_and_work_left) {
            c.path.in_flight.bytes = c.path.controller->window();
            c.space(SpaceId::Data).pending.max_data = true;
            c.space(SpaceId::Data).ping_queued = true;
        }
        c.close(h.t0, VarInt(42), util::Bytes());
        util::BytesMut buf;
        const auto sent = c.poll_transmit(h.t0, 10, buf);
        ASSERT_TRUE(sent.has_value());
        const auto packets = read_datagram(std::span(buf.data(), sent->size));
        ASSERT_EQ(packets.size(), 1U);
        EXPECT_EQ(packets[0].space, SpaceId::Data);
        EXPECT_EQ(packets[0].frames, std::vector<std::uint64_t>{0x1d});
    }
}

void queue_stream_data(Connection& c, std::size_t bytes) {
    c.peer_parameters.initial_max_streams_bidi = VarInt(10);
    c.peer_parameters.initial_max_data = VarInt(10'000'000);
    c.peer_parameters.initial_max_stream_data_bidi_remote = VarInt(10'000'000);
    c.peer_parameters.max_datagram_frame_size = VarInt(65535);
    c.streams.set_params(c.peer_parameters);
    const auto id = c.streams_handle().open(Dir::Bi);
    ASSERT_TRUE(id.has_value());
    const std::vector<std::uint8_t> data(bytes, 0x5a);
    ASSERT_EQ(c.send_stream(*id).write(data), bytes);
}

TEST(PollTransmit, AckOnlyPacketIgnoresAFullWindowButNotAmplification) {
    // With stream data waiting behind the window or the pacer, the ACK still goes, alone.
    struct Case {
        const char* name;
        bool validated;
        bool stream_data;
        bool pacer_empty;  // instead of a full window
    };
    for (const Case& k : std::vector<Case>{
             {"full window", true, false, false},
             {"unvalidated path", false, false, false},
             {"stream data behind a full window", true, true, false},
             {"stream data behind an empty pacer", true, true, true},
         }) {
        Harness h(Options{.transport = without_mtu_discovery()});
        h.establish();
        Connection& c = *h.conn;
        c.path.validated = k.validated;
        if (!k.validated) c.path.bytes_received = 0;
        if (k.stream_data) queue_stream_data(c, 3000);
        const std::uint64_t window = c.path.controller->window();
        if (k.pacer_empty) {
            (void)c.path.pacer.delay(c.path.rtt.estimate(), 1, c.path.current_mtu(), window, h.t0);
            c.path.pacer.consume(std::uint64_t{1} << 40);
        } else {
            c.path.in_flight.bytes = window;
        }
        const std::uint64_t in_flight = c.path.in_flight.bytes;
        auto& data = c.space(SpaceId::Data);
        data.pending_acks.record_received(3, h.t0);
        data.pending_acks.require_immediate_ack();

        util::BytesMut buf;
        const auto sent = c.poll_transmit(h.t0, 10, buf);
        if (!k.validated) {
            EXPECT_EQ(sent, std::nullopt) << k.name;
            continue;
        }
        ASSERT_TRUE(sent.has_value()) << k.name;
        const auto packets = read_datagram(std::span(buf.data(), sent->size));
        ASSERT_EQ(packets.size(), 1U) << k.name;
        EXPECT_EQ(packets[0].frames, std::vector<std::uint64_t>{0x02}) << k.name;
        EXPECT_EQ(c.path.bytes_sent, sent->size) << k.name;
        EXPECT_EQ(c.path.in_flight.bytes, in_flight) << k.name;
        EXPECT_FALSE(data.pending_acks.ack_ready()) << k.name;
        EXPECT_EQ(c.timers.is_armed(Timer::Pacing), k.pacer_empty) << k.name;
        util::BytesMut again;
        EXPECT_EQ(c.poll_transmit(h.t0, 10, again), std::nullopt) << k.name << ": the data still waits";
    }
}

TEST(PollTransmit, PreviousPathChallengeWaitsForThatPathsBudget) {
    Harness h(Options{.transport = without_mtu_discovery()});
    h.establish();
    Connection& c = *h.conn;
    c.path.validated = true;
    auto previous = paths::PathData::make(kOtherAddr, false, std::nullopt, h.t0, false, *c.transport);
    previous.challenge_token = 0xabcdef;
    previous.challenge_due = true;
    previous.bytes_received = 399;  // 3 x 399 is one byte short of the padded challenge
    c.previous_path.emplace(kClientCid, std::move(previous));

    util::BytesMut blocked;
    EXPECT_EQ(c.poll_transmit(h.t0, 10, blocked), std::nullopt);
    EXPECT_TRUE(c.previous_path->second.challenge_due);

    c.previous_path->second.bytes_received = 400;
    util::BytesMut buf;
    const auto sent = c.poll_transmit(h.t0, 10, buf);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->destination, kOtherAddr);
    EXPECT_EQ(sent->size, 1200U);
    EXPECT_EQ(sent->ecn, std::nullopt);
    const auto packets = read_datagram(std::span(buf.data(), sent->size));
    ASSERT_EQ(packets.size(), 1U);
    EXPECT_EQ(packets[0].frames, std::vector<std::uint64_t>{0x1a});
    EXPECT_FALSE(c.previous_path->second.challenge_due);
    EXPECT_EQ(c.previous_path->second.bytes_sent, 1200U);
    EXPECT_EQ(c.path.bytes_sent, 0U);  // the current path's counters are untouched
}

// An established server whose peer takes streams and datagrams, with `bytes` of stream data
// (and a FIN) queued on a new bidirectional stream.
TEST(PollTransmit, BypassMatrix) {
    struct Case {
        const char* name;
        bool bypass;
        bool datagram_queued;
        bool window_full;
        bool pacer_empty;
        bool sends;
    };
    for (const Case& k : std::vector<Case>{
             {"switch on, datagram queued, full window, empty pacer", true, true, true, true, true},
             {"switch on, datagram queued, full window", true, true, true, false, true},
             {"switch on, datagram queued, empty pacer", true, true, false, true, true},
             {"switch on, queue empty, full window", true, false, true, false, false},
             {"switch on, queue empty, empty pacer", true, false, false, true, false},
             {"switch off, datagram queued, full window", false, true, true, false, false},
             {"switch off, datagram queued, empty pacer", false, true, false, true, false},
             {"switch off, nothing in the way", false, true, false, false, true},
         }) {
        Harness h(Options{.transport = without_mtu_discovery()});
        h.establish();
        Connection& c = *h.conn;
        c.path.validated = true;
        queue_stream_data(c, 3000);
        if (k.datagram_queued) {
            ASSERT_TRUE(c.datagrams_handle().send(util::Bytes::copy_from(std::vector<std::uint8_t>(100, 1)), false))
                << k.name;
        }
        c.set_ignore_cc_on_dgram_egress(k.bypass);
        const std::uint64_t window = c.path.controller->window();
        if (k.window_full) c.path.in_flight.bytes = window;
        if (k.pacer_empty) {
            (void)c.path.pacer.delay(c.path.rtt.estimate(), 1, c.path.current_mtu(), window, h.t0);
            c.path.pacer.consume(std::uint64_t{1} << 40);
        }

        util::BytesMut buf;
        const auto sent = c.poll_transmit(h.t0, 10, buf);
        EXPECT_EQ(sent.has_value(), k.sends) << k.name;
        if (!sent) {
            EXPECT_FALSE(c.app_limited) << k.name;  // held back, not idle
            EXPECT_EQ(c.timers.is_armed(Timer::Pacing), k.pacer_empty && !k.window_full) << k.name;
            continue;
        }
        EXPECT_FALSE(c.timers.is_armed(Timer::Pacing)) << k.name;
        // Everything of the call went out: the datagram and the stream data with it.
        const std::size_t segment = sent->segment_size.value_or(sent->size);
        std::vector<std::uint64_t> types;
        for (std::size_t at = 0; at < sent->size; at += segment) {
            const auto one = read_datagram(std::span(buf.data() + at, std::min(segment, sent->size - at)));
            for (const auto& p : one) types.insert(types.end(), p.frames.begin(), p.frames.end());
        }
        EXPECT_NE(std::ranges::find(types, frame::Type::DATAGRAM.code), types.end()) << k.name;
        EXPECT_GE(std::ranges::count_if(types, [](std::uint64_t t) { return (t & ~std::uint64_t{7}) == 0x08; }), 1)
            << k.name;
        EXPECT_EQ(c.datagrams.outgoing_len(), 0U) << k.name;
        EXPECT_LE(sent->size, segment * 10) << k.name;
    }
}

TEST(PollTransmit, BatchesEqualDatagramsOnlyWithSegmentationOffload) {
    for (const bool gso : {true, false}) {
        auto transport = without_mtu_discovery();
        transport->enable_segmentation_offload(gso);
        Harness h(Options{.transport = transport});
        h.establish();
        Connection& c = *h.conn;
        c.path.validated = true;
        queue_stream_data(c, 5000);
        util::BytesMut buf;
        const auto sent = c.poll_transmit(h.t0, 64, buf);
        ASSERT_TRUE(sent.has_value());
        if (!gso) {
            EXPECT_EQ(sent->segment_size, std::nullopt);
            EXPECT_EQ(sent->size, c.path.current_mtu());
            continue;
        }
        ASSERT_TRUE(sent->segment_size.has_value());
        EXPECT_EQ(*sent->segment_size, c.path.current_mtu());
        const std::size_t count = (sent->size + *sent->segment_size - 1) / *sent->segment_size;
        EXPECT_GE(count, 2U);
        EXPECT_LE(count, 10U);
        EXPECT_EQ(c.counters.udp_tx.datagrams, count);
        EXPECT_EQ(c.counters.udp_tx.io_calls, 1U);
        for (std::size_t at = 0; at < sent->size; at += *sent->segment_size) {
            const auto packets = read_datagram(
                std::span(buf.data() + at, std::min(*sent->segment_size, sent->size - at)));
            ASSERT_EQ(packets.size(), 1U);
            EXPECT_EQ(packets[0].space, SpaceId::Data);
        }
    }
}

// Unreliable datagrams of chosen sizes, one per packet, make datagrams of chosen lengths: the
// first fixes the batch's segment size, a later one up to 16 bytes shorter is padded up to it, a
// shorter one ends the batch unpadded, and no packet is too short for its header-protection sample.
TEST(PollTransmit, BatchPadsShortDatagramsOnlyUpToSixteenBytes) {
    struct Case {
        const char* name;
        std::vector<std::size_t> payloads;  // queued unreliable datagrams
        std::vector<std::size_t> short_by;  // each datagram of the batch: bytes below the segment size
        std::vector<std::size_t> padding;   // each datagram of the batch: PADDING bytes in it
        std::size_t left_queued;
    };
    const std::vector<std::size_t> twelve(12, 700);
    for (const Case& k : std::vector<Case>{
             {"equal datagrams", {700, 700, 700}, {0, 0, 0}, {0, 0, 0}, 0},
             {"16 bytes short is padded, the last never", {700, 684, 684}, {0, 0, 16}, {0, 16, 0}, 0},
             {"17 bytes short ends the batch", {700, 683, 700}, {0, 17}, {0, 0}, 1},
             {"ten datagrams at most", twelve, std::vector<std::size_t>(10, 0), std::vector<std::size_t>(10, 0), 2},
             {"a tiny datagram is padded to the shortest packet", {0}, {0}, {2}, 0},
         }) {
        SCOPED_TRACE(k.name);
        Harness h(Options{.transport = without_mtu_discovery()});
        h.establish();
        Connection& c = *h.conn;
        c.path.validated = true;
        c.peer_parameters.max_datagram_frame_size = VarInt(65535);
        for (const std::size_t n : k.payloads) {
            ASSERT_TRUE(c.datagrams_handle().send(util::Bytes::copy_from(std::vector<std::uint8_t>(n, 7)), false));
        }
        util::BytesMut buf;
        const auto sent = c.poll_transmit(h.t0, 10, buf);
        ASSERT_TRUE(sent.has_value());
        const std::size_t segment = sent->segment_size.value_or(sent->size);
        EXPECT_EQ(sent->segment_size.has_value(), k.short_by.size() > 1);
        std::size_t at = 0;
        for (std::size_t i = 0; i < k.short_by.size(); ++i) {
            const std::size_t len = segment - k.short_by[i];
            ASSERT_LE(at + len, sent->size) << i;
            const auto packets = read_datagram(std::span(buf.data() + at, len));
            ASSERT_EQ(packets.size(), 1U) << i;
            EXPECT_EQ(packets[0].len, len) << i;
            EXPECT_EQ(packets[0].frames, std::vector<std::uint64_t>{frame::Type::DATAGRAM.code}) << i;
            const std::size_t frame_len = 1 + (k.payloads[i] < 64 ? 1 : 2) + k.payloads[i];  // type, length, data
            EXPECT_EQ(packets[0].payload, frame_len + k.padding[i]) << i;
            // Packet number, payload and tag of a short header (1 + 8-byte id) cover the sample
            // taken 4 bytes past the packet number's start.
            EXPECT_GE(len - 1 - 8, FakeHeaderKey().sample_size() + 4) << i;
            at += len;
        }
        EXPECT_EQ(at, sent->size);
        EXPECT_EQ(c.counters.udp_tx.datagrams, k.short_by.size());
        EXPECT_EQ(c.datagrams.outgoing_len(), k.left_queued);
    }
}

TEST(PollTransmit, AmplificationCountsEachDatagramAsAWholeSegment) {
    for (const std::uint64_t received : {399U, 400U, 800U}) {
        Harness h(Options{.transport = without_mtu_discovery()});
        h.establish();
        Connection& c = *h.conn;
        c.path.validated = false;
        c.path.bytes_received = received;
        queue_stream_data(c, 5000);
        util::BytesMut buf;
        const auto sent = c.poll_transmit(h.t0, 10, buf);
        // 3 x received must cover every datagram of the call as a full 1200-byte segment.
        const std::uint64_t allowed = 3 * received / 1200;
        if (allowed == 0) {
            EXPECT_EQ(sent, std::nullopt) << received;
            continue;
        }
        ASSERT_TRUE(sent.has_value()) << received;
        EXPECT_LE(sent->size, 3 * received) << received;
        EXPECT_EQ(c.counters.udp_tx.datagrams, allowed) << received;
        util::BytesMut again;
        EXPECT_EQ(c.poll_transmit(h.t0, 10, again), std::nullopt) << received;
    }
}

TEST(PollTransmit, AMovedPeersChallengeGoesAtOnceCutDownToTheBudgetWhenAWholeDatagramDoesNotFit) {
    // The peer moved and sent `received` bytes from there. A budget (three times that) of a
    // whole datagram carries the challenge padded to 1200 bytes; a smaller one carries it at
    // once in a datagram cut down to the budget, with the stream data that fits, however far
    // the validation deadline is; and the challenge is marked as not proving the path's size.
    // Below the smallest useful datagram nothing goes.
    struct Case {
        const char* name;
        std::uint64_t received;
        bool stream_data;
        std::optional<std::size_t> size;  // none: nothing sent
    };
    for (const Case& k : std::vector<Case>{{"budget below the smallest datagram", 20, false, std::nullopt},
                                           {"small budget", 100, false, 300},
                                           {"small budget, stream data queued", 100, true, 300},
                                           {"whole datagram", 500, false, 1200}}) {
        SCOPED_TRACE(k.name);
        Harness h(Options{.transport = without_mtu_discovery()});
        h.establish();
        Connection& c = *h.conn;
        c.path.validated = false;
        c.path.bytes_received = k.received;
        c.path.challenge_token = 0x0102030405060708;
        c.path.challenge_due = true;
        c.timers.set(Timer::PathValidation, h.t0 + 3 * c.pto(SpaceId::Data));
        if (k.stream_data) queue_stream_data(c, 3000);
        util::BytesMut buf;
        const auto sent = c.poll_transmit(h.t0, 10, buf);
        if (!k.size) {
            EXPECT_EQ(sent, std::nullopt);
            continue;
        }
        ASSERT_TRUE(sent.has_value());
        EXPECT_EQ(sent->size, *k.size);
        const auto packets = read_datagram(std::span(buf.data(), sent->size));
        ASSERT_EQ(packets.size(), 1U);
        EXPECT_NE(std::ranges::find(packets[0].frames, frame::Type::PATH_CHALLENGE.code), packets[0].frames.end());
        // STREAM frames are types 0x08 to 0x0f.
        EXPECT_EQ(std::ranges::any_of(packets[0].frames, [](std::uint64_t type) { return (type & ~0x07U) == 0x08; }),
                  k.stream_data);
        EXPECT_LE(c.path.bytes_sent, 3 * k.received);
        EXPECT_EQ(c.path.challenge_undersized, *k.size < 1200);
        util::BytesMut again;
        EXPECT_EQ(c.poll_transmit(h.t0, 10, again), std::nullopt) << "the budget is spent";
    }
}

TEST(PollTransmit, MtuProbeGoesOnlyToAValidatedAddress) {
    // Nothing else to send: a validated path gets its probe; an address that has sent nothing
    // since the peer moved there gets nothing, the probe's size being beyond its budget.
    for (const bool validated : {true, false}) {
        SCOPED_TRACE(validated ? "validated" : "unvalidated");
        Harness h;
        h.establish();
        Connection& c = *h.conn;
        c.path.validated = validated;
        c.path.bytes_received = 0;
        util::BytesMut buf;
        const auto sent = c.poll_transmit(h.t0, 10, buf);
        EXPECT_EQ(sent.has_value(), validated);
        EXPECT_EQ(c.counters.path.sent_mtu_probes, validated ? 1U : 0U);
        if (!validated) {
            EXPECT_EQ(c.path.bytes_sent, 0U);
        }
    }
}

TEST(PollTransmit, OffPathResponseIsPaddedOnlyWithinThatAddressesBudget) {
    struct Case {
        std::uint64_t datagram_bytes;     // what the challenge arrived in
        std::optional<std::size_t> size;  // none: dropped
    };
    for (const Case& k : std::vector<Case>{{400, 1200}, {50, 35}, {5, std::nullopt}}) {
        Harness h(Options{.transport = without_mtu_discovery()});
        h.establish();
        Connection& c = *h.conn;
        c.path.validated = true;
        c.path_responses.push(1, 0x0102030405060708, kOtherAddr, k.datagram_bytes);
        util::BytesMut buf;
        const auto sent = c.poll_transmit(h.t0, 10, buf);
        if (!k.size) {
            EXPECT_EQ(sent, std::nullopt) << k.datagram_bytes;
            EXPECT_TRUE(c.path_responses.is_empty());
            continue;
        }
        ASSERT_TRUE(sent.has_value()) << k.datagram_bytes;
        EXPECT_EQ(sent->destination, kOtherAddr);
        EXPECT_EQ(sent->size, *k.size) << k.datagram_bytes;
        EXPECT_LE(sent->size, 3 * k.datagram_bytes);
        const auto packets = read_datagram(std::span(buf.data(), sent->size));
        ASSERT_EQ(packets.size(), 1U);
        EXPECT_EQ(packets[0].frames, std::vector<std::uint64_t>{0x1b});
        EXPECT_EQ(c.path.bytes_sent, 0U);  // off the current path's counters
    }
}

// A peer that acknowledges nothing would in the end leave our packet numbers unencodable: once
// twice the distance to the largest acknowledged number reaches 2^32 - 2^16, the connection
// closes instead of numbering more data. The Data space starts far up through the numbering a
// replacing space inherits, counted out on a space of its own.
TEST(PollTransmit, PeerThatNeverAcknowledgesIsClosed) {
    const std::uint64_t limit = (std::uint64_t{1} << 31) - (std::uint64_t{1} << 15);
    packet_space::PacketSpace far(util::Instant::from_nanos(0));
    for (std::uint64_t n = 0; n + 1 < limit; ++n) (void)far.next_tx_number();
    for (const bool at_limit : {false, true}) {
        SCOPED_TRACE(at_limit ? "at the limit" : "one below");
        if (at_limit) (void)far.next_tx_number();
        Harness h(Options{.transport = without_mtu_discovery()});
        h.establish();
        Connection& c = *h.conn;
        c.path.validated = true;
        c.space(SpaceId::Data).continue_numbering_from(far);
        queue_stream_data(c, 100);
        util::BytesMut buf;
        const auto sent = c.poll_transmit(h.t0, 10, buf);
        ASSERT_TRUE(sent.has_value());
        const auto packets = read_datagram(std::span(buf.data(), sent->size));
        ASSERT_EQ(packets.size(), 1U);
        if (!at_limit) {
            EXPECT_FALSE(c.error.has_value());
            EXPECT_EQ(packets[0].frames.back() & ~std::uint64_t{7}, 0x08U);  // the stream data
            continue;
        }
        EXPECT_EQ(packets[0].frames, std::vector<std::uint64_t>{0x1c});
        EXPECT_TRUE(c.state.is_closing());
        ASSERT_TRUE(c.error.has_value());
        const auto* error = c.error->get<events::error::TransportError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->error.code, transport_error::Code::PROTOCOL_VIOLATION);
        EXPECT_EQ(error->error.reason, "peer does not acknowledge packets");
    }
}

}  // namespace
}  // namespace hallet_proto::connection

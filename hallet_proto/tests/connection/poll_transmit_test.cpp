// Datagrams out of `poll_transmit` that loss detection never sees: close packets, ACK-only
// packets and the previous path's challenge. Each datagram is read back packet by packet
// (the fixture's keys leave payloads in clear).

#include <gtest/gtest.h>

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
        SeenPacket seen{space, {}, len};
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
    Harness h;
    h.establish();
    Connection& c = *h.conn;
    c.close(h.t0, VarInt(42), util::Bytes());
    util::BytesMut buf;
    const auto sent = c.poll_transmit(h.t0, 10, buf);
    ASSERT_TRUE(sent.has_value());
    const auto packets = read_datagram(std::span(buf.data(), sent->size));
    ASSERT_EQ(packets.size(), 1U);
    EXPECT_EQ(packets[0].space, SpaceId::Data);
    EXPECT_EQ(packets[0].frames, std::vector<std::uint64_t>{0x1d});
}

TEST(PollTransmit, AckOnlyPacketIgnoresAFullWindowButNotAmplification) {
    for (const bool validated : {true, false}) {
        Harness h(Options{.transport = without_mtu_discovery()});
        h.establish();
        Connection& c = *h.conn;
        c.path.validated = validated;
        if (!validated) c.path.bytes_received = 0;
        c.path.in_flight.bytes = c.path.controller->window();
        auto& data = c.space(SpaceId::Data);
        data.pending_acks.record_received(3, h.t0);
        data.pending_acks.require_immediate_ack();

        util::BytesMut buf;
        const auto sent = c.poll_transmit(h.t0, 10, buf);
        if (!validated) {
            EXPECT_EQ(sent, std::nullopt);
            continue;
        }
        ASSERT_TRUE(sent.has_value());
        const auto packets = read_datagram(std::span(buf.data(), sent->size));
        ASSERT_EQ(packets.size(), 1U);
        EXPECT_EQ(packets[0].frames, std::vector<std::uint64_t>{0x02});
        EXPECT_EQ(c.path.bytes_sent, sent->size);
        EXPECT_FALSE(data.pending_acks.ack_ready());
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

}  // namespace
}  // namespace hallet_proto::connection

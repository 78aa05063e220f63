// Packets by connection state during the handshake: Version Negotiation, Retry, the frames
// allowed before 1-RTT, CRYPTO limits, the peer's parameters and the server's first Initial.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include "connection_fixture.hpp"
#include "support/test_pki.hpp"  // the fixture's server certificate

namespace hallet_proto::connection {
namespace {

using namespace testing;

// A Version Negotiation packet to the client listing `versions`, then `tail` extra bytes.
util::BytesMut version_negotiation(const std::vector<std::uint32_t>& versions, std::size_t tail = 0) {
    util::BytesMut out;
    // 0x80 sets the long header bit, and version 0 is what marks the packet as Version
    // Negotiation. The destination id comes first, then the source id, each after its length byte;
    // the rest is a list of 4-byte versions.
    out.put_u8(0x80);
    out.put_u32(0);
    out.put_u8(8);
    out.put(kClientCid.bytes());
    out.put_u8(8);
    out.put(kServerCid.bytes());
    for (const std::uint32_t v : versions) out.put_u32(v);
    for (std::size_t i = 0; i < tail; ++i) out.put_u8(0xab);
    return out;
}

// A Retry with a `payload_len`-byte payload (token and tag).
util::BytesMut retry(const shared::ConnectionId& dst, std::size_t payload_len) {
    util::BytesMut out;
    // 0xf0 is a long header with the Retry type in bits 4 and 5. Token and tag are plain zeros:
    // whether the tag counts as valid is set through valid_retry on the fake TLS session.
    out.put_u8(0xf0);
    out.put_u32(kVersion);
    out.put_u8(static_cast<std::uint8_t>(dst.size()));
    out.put(dst.bytes());
    out.put_u8(8);
    out.put(kServerCid.bytes());
    out.put_zeros(payload_len);
    return out;
}

TEST(QuicHandshakeProcessing, VersionNegotiationEndsTheAttemptOnlyWithoutOurVersionAsFirstPacket) {
    struct Row {
        std::string name;
        util::BytesMut packet;
        std::uint64_t authenticated_before;
        bool mismatch;
    };
    // A list that includes our own version gives no reason to stop, so the first packet changes
    // nothing. The second holds one 4-byte version and 3 stray bytes, and the odd length does not
    // keep it from counting. In the third row an authenticated packet has already arrived, after
    // which Version Negotiation is ignored.
    Row rows[] = {
        {"lists our version", version_negotiation({0xff00001d, kVersion}), 0, false},
        {"7-byte payload of another version", version_negotiation({0xff00001d}, 3), 0, true},
        {"after another authenticated packet", version_negotiation({0xff00001d}), 1, false},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h(Options{.side = Side::Client});
        Connection& c = *h.conn;
        c.authenticated_packet_count = row.authenticated_before;
        deliver(c, h.t0, kServerAddr, std::move(row.packet));
        EXPECT_EQ(c.state.is_draining(), row.mismatch);
        const auto events = app_events(c);
        if (!row.mismatch) {
            EXPECT_TRUE(c.is_handshaking());
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(fmt::format("{}", std::get<events::event::ConnectionLost>(events[0]).reason),
                  "peer doesn't implement any supported version");
        // The attempt is over at once for the application, while the connection drains until the
        // Close timer. No close is queued for the peer.
        EXPECT_TRUE(c.timers.is_armed(Timer::Close));
        EXPECT_FALSE(c.close_pending);
    }
}

TEST(QuicHandshakeProcessing, InvalidRetriesAreIgnoredAndARetryToAServerIsAViolation) {
    struct Row {
        std::string name;
        Side side;
        std::size_t payload_len;
        bool valid_tag;
        std::uint64_t authenticated_before;
        bool violation;
    };
    // The tag takes 16 bytes, so a 16-byte payload leaves no token and is ignored even with a
    // valid tag; 17 gives a one-byte token. Each client row spoils one condition and keeps the
    // others good, so each check is tested alone.
    const Row rows[] = {
        {"tag only", Side::Client, 16, true, 0, false},
        {"bad tag", Side::Client, 17, false, 0, false},
        {"after another authenticated packet", Side::Client, 17, true, 1, false},
        {"sent to a server", Side::Server, 17, true, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h(Options{.side = row.side});
        Connection& c = *h.conn;
        h.tls->valid_retry = row.valid_tag;
        c.authenticated_packet_count = row.authenticated_before;
        const auto from = row.side == Side::Client ? kServerAddr : kClientAddr;
        deliver(c, h.t0, from, retry(h.our_cid(), row.payload_len));
        // Taking a Retry would change these three: the recorded source id, the token to send back
        // and the id that packets go to. The client still addresses kInitialCid, and the server
        // the client's id.
        EXPECT_FALSE(c.retry_source_cid.has_value());
        EXPECT_TRUE(c.initial_token.empty());
        EXPECT_EQ(c.remote_cids.active(), row.side == Side::Client ? kInitialCid : kClientCid);
        EXPECT_EQ(c.state.is_closing(), row.violation);
        if (!row.violation) continue;
        // On a server the packet is not just dropped: the connection closes, and the Closing state
        // keeps the close frame with its code and reason.
        const auto* closing = std::get_if<state::Closing>(&c.state.value);
        const auto& sent = std::get<frame::ConnectionClose>(closing->reason.value);
        EXPECT_EQ(sent.error_code, transport_error::Code::PROTOCOL_VIOLATION);
        EXPECT_EQ(std::string(sent.reason.begin(), sent.reason.end()), "client sent Retry");
    }
}

TEST(QuicHandshakeProcessing, FirstInitialKeepsItsProxyHeaderAndRefusesFramesNotAllowedBeforeOneRtt) {
    struct Row {
        std::string name;
        std::vector<std::uint8_t> payload;
        bool with_ppv2;
        std::optional<frame::Type> illegal;
    };
    const util::Bytes data = util::Bytes::copy_from(std::vector<std::uint8_t>{'h', 'i'});
    const Row rows[] = {
        {"PADDING and PING", frames({frame::Frame{frame::Ping{}}}), true, std::nullopt},
        {"STREAM", frames({frame::Frame{frame::Stream{StreamId(0), 0, false, data}}}), true, frame::Type::STREAM},
        {"STREAM without a PROXY header", frames({frame::Frame{frame::Stream{StreamId(0), 0, false, data}}}), false,
         frame::Type::STREAM},
    };
    const std::vector<std::uint8_t> ppv2 = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        Connection& c = *h.conn;
        const std::vector<std::uint8_t> token = {5, 6};
        util::BytesMut sealed = seal(initial_header(kServerCid, kClientCid, 0, token), row.payload, kInitialKey, 0);
        const std::uint32_t versions[] = {kVersion};
        // handle_first_packet takes a packet that is already opened, so the test does the earlier
        // steps itself: parse with 8-byte local ids, remove header protection, then decrypt in
        // place with the connection's own Initial keys and the header as associated data.
        auto split = packet::PartialDecode::make(std::move(sealed), 8, versions, true);
        const FakeHeaderKey header_key;
        packet::Packet decoded = *std::move(split->first).finish(&header_key);
        ASSERT_TRUE(
            c.space(SpaceId::Initial).keys->packet.remote->decrypt(0, decoded.header_data.span(), decoded.payload));
        packet::InitialPacket initial{std::get<packet::InitialHeader>(decoded.header.value), decoded.header_data,
                                      std::move(decoded.payload), std::nullopt};
        // The PROXY header travels beside the packet and not in its payload, so it has to be
        // attached before the packet is moved into the call.
        if (row.with_ppv2) initial.ppv2_header = util::Bytes::copy_from(ppv2);

        const auto result = c.handle_first_packet(h.t0, kClientAddr, std::nullopt, 0, std::move(initial), std::nullopt);
        // These checks hold for the refused rows too: the PROXY header, the token and the packet
        // count are kept even when a frame in the payload is illegal.
        ASSERT_EQ(c.ppv2_header.has_value(), row.with_ppv2);
        if (row.with_ppv2) {
            EXPECT_TRUE(std::ranges::equal(c.ppv2_header->span(), ppv2));
        }
        EXPECT_TRUE(std::ranges::equal(c.state.handshake()->required_token.span(), token));
        EXPECT_EQ(c.authenticated_packet_count, 1u);
        if (!row.illegal) {
            EXPECT_TRUE(result.has_value());
            // PING asks for an acknowledgement, and in an Initial packet it is due without delay.
            EXPECT_TRUE(c.space(SpaceId::Initial).pending_acks.ack_immediately());
            continue;
        }
        ASSERT_FALSE(result.has_value());
        const auto* error = result.error().get<events::error::TransportError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->error.code, transport_error::Code::PROTOCOL_VIOLATION);
        EXPECT_EQ(error->error.frame, row.illegal);
        EXPECT_EQ(error->error.reason, "illegal frame type in handshake");
    }
}

TEST(QuicHandshakeProcessing, CryptoDataIsBoundedFromTheReadPointAndNewDataMustBeAtTheExpectedLevel) {
    struct Row {
        std::string name;
        SpaceId level_reached;  // top_space before the frame
        SpaceId space;
        std::uint64_t offset;
        std::size_t len;
        std::optional<transport_error::Code> error;
        std::size_t fed = 0;  // bytes the session has read in all
    };
    // The bound runs from the read point, here 3, to the end of the frame. 3 + 16,384 ends at
    // 16,387, exactly 16,384 ahead, and passes; one byte more does not. A single byte at 20,000
    // fails as well, because it ends 19,998 ahead.
    const Row rows[] = {
        {"a full buffer at the read point", SpaceId::Initial, SpaceId::Initial, 3, 16'384, std::nullopt, 16'387},
        {"one byte more", SpaceId::Initial, SpaceId::Initial, 3, 16'385, transport_error::Code::CRYPTO_BUFFER_EXCEEDED},
        {"far ahead of the read point", SpaceId::Initial, SpaceId::Initial, 20'000, 1,
         transport_error::Code::CRYPTO_BUFFER_EXCEEDED},
        {"Initial data already read, resent", SpaceId::Handshake, SpaceId::Initial, 0, 3, std::nullopt, 3},
        {"new Initial data once at Handshake", SpaceId::Handshake, SpaceId::Initial, 3, 1,
         transport_error::Code::PROTOCOL_VIOLATION},
        {"Handshake data while 1-RTT keys exist", SpaceId::Data, SpaceId::Handshake, 0, 10, std::nullopt, 13},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        Connection& c = *h.conn;
        // Three Initial bytes have been read already.
        ASSERT_TRUE(c.read_crypto(SpaceId::Initial,
                                  frame::Crypto{0, util::Bytes::copy_from(std::vector<std::uint8_t>(3, 1))}, 100));
        // With top_space moved on, Initial is an old level. Data there that ends by the read point
        // (0 + 3 = 3) is a resend and is ignored, while one byte at offset 3 ends at 4 and is a
        // violation. Handshake data is still accepted at Data, since the peer's last handshake
        // messages can arrive after our 1-RTT keys exist.
        c.top_space = row.level_reached;
        const frame::Crypto frame{row.offset, util::Bytes::copy_from(std::vector<std::uint8_t>(row.len, 7))};
        const auto result = c.read_crypto(row.space, frame, row.len + 20);
        if (row.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().code, *row.error);
            continue;
        }
        ASSERT_TRUE(result.has_value());
        // The session's count covers every level, so the 3 Initial bytes are part of it: the
        // Handshake row gives 3 + 10 = 13.
        EXPECT_EQ(h.tls->received.size(), row.fed);
    }
}

TEST(QuicHandshakeProcessing, TlsOutputGoesToTheLevelItWasWrittenAtAsKeysArrive) {
    Harness h;
    Connection& c = *h.conn;
    // Each entry is a piece of TLS output and the id of the keys that arrive after it. So {1, 1}
    // is written while only Initial keys exist, {2, 2, 2} once Handshake keys do, and {3} with
    // 1-RTT keys.
    h.tls->writes = {{{1, 1}, kHandshakeKey}, {{2, 2, 2}, kOneRttKey}, {{3}, std::nullopt}};
    // One call takes all the output and raises top_space as keys arrive. Bytes must be filed
    // before their entry's keys move the level, or they would go out one level too high.
    c.write_crypto();
    EXPECT_EQ(c.top_space, SpaceId::Data);
    EXPECT_EQ(key_id(c.space(SpaceId::Handshake).keys->packet.local), kHandshakeKey);
    EXPECT_EQ(key_id(c.space(SpaceId::Data).keys->packet.local), kOneRttKey);
    EXPECT_FALSE(c.next_keys.has_value());  // made when the first key update needs them
    const std::pair<SpaceId, std::size_t> expected[] = {
        {SpaceId::Initial, 2}, {SpaceId::Handshake, 3}, {SpaceId::Data, 1}};
    for (const auto& [space, len] : expected) {
        const auto& crypto = c.space(space).pending.crypto;
        ASSERT_EQ(crypto.size(), 1u) << fmt::format("{}", space);
        // Each level has its own CRYPTO stream, so offsets start at 0 again and crypto_send_offset
        // ends at that level's own length.
        EXPECT_EQ(crypto.front().offset, 0u);
        EXPECT_EQ(crypto.front().data.size(), len);
        EXPECT_EQ(c.space(space).crypto_send_offset, len);
    }
}

TEST(QuicHandshakeProcessing, ZeroRttUsesTheRememberedLimitsWithoutTheOldConnectionsIds) {
    transport_parameters::TransportParameters remembered;
    remembered.initial_max_data = VarInt(50'000);
    // This value must not carry over: until the server's new parameters arrive, the client uses
    // the protocol's default of 25 ms, which the check below expects in place of 100.
    remembered.max_ack_delay = VarInt(100);
    remembered.initial_source_connection_id = kServerCid;
    remembered.stateless_reset_token = frame::ResetTokenBytes{};
    struct Row {
        std::string name;
        std::expected<std::optional<transport_parameters::TransportParameters>, transport_error::Error> params;
        bool enabled;
    };
    // Both rows offer early keys, so the parameters alone decide. Malformed ones turn 0-RTT off
    // and leave no early keys, but the connection is still built.
    const Row rows[] = {
        {"remembered parameters", std::optional(remembered), true},
        {"malformed remembered parameters",
         std::unexpected(transport_error::Error(transport_error::Code::TRANSPORT_PARAMETER_ERROR, "malformed")), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h(Options{.side = Side::Client, .offers_early_keys = true, .remembered = row.params});
        Connection& c = *h.conn;
        EXPECT_EQ(c.early_data_enabled, row.enabled);
        EXPECT_EQ(c.early_keys.has_value(), row.enabled);
        if (!row.enabled) continue;
        EXPECT_EQ(c.peer_parameters.initial_max_data, VarInt(50'000));
        EXPECT_EQ(c.peer_parameters.max_ack_delay, VarInt(25));
        EXPECT_FALSE(c.peer_parameters.initial_source_connection_id.has_value());
        EXPECT_FALSE(c.peer_parameters.stateless_reset_token.has_value());
        // Reaching 1-RTT ends 0-RTT on the client.
        h.tls->writes = {{{}, kHandshakeKey}, {{}, kOneRttKey}};
        c.write_crypto();
        EXPECT_FALSE(c.early_keys.has_value());
    }
}

TEST(QuicHandshakeProcessing, PeerCloseInAHandshakePacketDrainsWithoutReadingWhatFollows) {
    Harness h;
    Connection& c = *h.conn;
    // Puts the server where it stands once the handshake has moved past Initial: those keys gone,
    // Handshake keys in place and top_space raised. Without the Handshake keys the packet could
    // not be opened.
    c.space(SpaceId::Initial).keys.reset();
    c.space(SpaceId::Handshake).keys = fake_keys(kHandshakeKey);
    c.top_space = SpaceId::Handshake;
    const frame::Close close{frame::ConnectionClose{transport_error::Code::CONNECTION_REFUSED, std::nullopt,
                                                    util::Bytes::copy_from(std::vector<std::uint8_t>{'n', 'o'})}};
    const frame::Crypto crypto{0, util::Bytes::copy_from(std::vector<std::uint8_t>{1, 2, 3})};
    // The close comes before the CRYPTO frame in one packet. The session receives nothing, so
    // reading stops at the close, whereas in a 1-RTT packet a second close is still read and
    // replaces the first.
    deliver(c, h.t0, kClientAddr,
            seal(handshake_header(kServerCid, kClientCid, 0), frames({frame::Frame{close}, frame::Frame{crypto}}),
                 kHandshakeKey, 0));
    EXPECT_TRUE(c.state.is_draining());
    EXPECT_TRUE(h.tls->received.empty());
    // Neither a close nor an immediate acknowledgement is due in reply; only the Close timer is
    // left to end the draining.
    EXPECT_FALSE(c.close_pending);
    EXPECT_FALSE(c.space(SpaceId::Handshake).pending_acks.ack_immediately());
    EXPECT_TRUE(c.timers.is_armed(Timer::Close));
    const auto events = app_events(c);
    ASSERT_EQ(events.size(), 1u);
    // Only the prefix is compared, so the wording of the code and reason after it is left open.
    EXPECT_TRUE(
        fmt::format("{}", std::get<events::event::ConnectionLost>(events[0]).reason).starts_with("aborted by peer: "));
}

TEST(QuicHandshakeProcessing, PeerParametersMustAuthenticateTheConnectionIds) {
    const shared::ConnectionId retry_cid(std::vector<std::uint8_t>{4, 4, 4, 4});
    struct Row {
        std::string name;
        Side side;
        std::function<void(transport_parameters::TransportParameters&)> edit;
        std::optional<shared::ConnectionId> accepted_retry;
        bool authentic;
    };
    // Each edit starts from a set that is right for a connection without a Retry. The client wants
    // retry_source_connection_id to match what it took: equal after a Retry, absent without one. A
    // server does not need the original destination id, which only servers send.
    const Row rows[] = {
        {"client, all ids match", Side::Client, [](auto&) {}, std::nullopt, true},
        {"client, no initial source id", Side::Client, [](auto& p) { p.initial_source_connection_id.reset(); },
         std::nullopt, false},
        {"client, another original destination", Side::Client,
         [](auto& p) { p.original_destination_connection_id = kClientCid; }, std::nullopt, false},
        {"client, a Retry source id although no Retry was taken", Side::Client,
         [&](auto& p) { p.retry_source_connection_id = retry_cid; }, std::nullopt, false},
        {"client, the Retry it took", Side::Client, [&](auto& p) { p.retry_source_connection_id = retry_cid; },
         retry_cid, true},
        {"client, the Retry id missing", Side::Client, [](auto&) {}, retry_cid, false},
        {"server ignores the client-only ids", Side::Server,
         [](auto& p) { p.original_destination_connection_id.reset(); }, std::nullopt, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h(Options{.side = row.side});
        Connection& c = *h.conn;
        // Stands in for a Retry taken earlier, so the check can be run without delivering one.
        c.retry_source_cid = row.accepted_retry;
        transport_parameters::TransportParameters params;
        params.initial_source_connection_id = c.first_remote_cid;
        params.original_destination_connection_id = kInitialCid;
        // 40 differs from the default of 25, so the last check shows that accepted parameters also
        // reach ack_frequency and are not merely stored.
        params.max_ack_delay = VarInt(40);
        row.edit(params);
        const auto result = c.handle_peer_params(params);
        EXPECT_EQ(result.has_value(), row.authentic);
        if (!row.authentic) {
            EXPECT_EQ(result.error().code, transport_error::Code::TRANSPORT_PARAMETER_ERROR);
            EXPECT_EQ(result.error().reason, "CID authentication failure");
            continue;
        }
        EXPECT_EQ(c.peer_parameters, params);
        EXPECT_EQ(c.ack_frequency.peer_ack_delay(), util::Duration::from_millis(40));
    }
}

}  // namespace
}  // namespace hallet_proto::connection

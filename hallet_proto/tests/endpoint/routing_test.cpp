// Routing of received datagrams, Version Negotiation, the PROXY v2 prefix, stateless resets
// and the connection events the endpoint keeps its maps by.

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

#include "endpoint_fixture.hpp"
#include "hallet_proto/endpoint/ppv2.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "support/log_capture.hpp"
#include "support/test_pki.hpp"  // the fixture's certificates

namespace hallet_proto::endpoint::testing {
namespace {

using kestrune::common::logging::Level;
using kestrune::testing::LogCapture;
namespace ev = connection::events::endpoint_event;

const SocketAddress kOtherAddr = SocketAddress::v4({127, 0, 0, 3}, 40000);

// Clears `buf` first, so that after the call it holds this datagram's answer alone and its size
// can be compared with `transmit.size`. An answer must be examined before the next call. The input
// is copied, so the same bytes can be fed again.
std::optional<DatagramEvent> feed(Endpoint& endpoint, util::Instant now, std::span<const std::uint8_t> bytes,
                                  util::BytesMut& buf, const SocketAddress& from = kClientAddr) {
    buf.clear();
    return endpoint.handle(now, from, std::nullopt, std::nullopt, util::BytesMut::copy_from(bytes), buf);
}

// Gives nothing both for a dropped datagram and for one that led to an answer or a new attempt. A
// negative check with it says "not delivered to a connection", no more.
std::optional<std::size_t> routed_to(const std::optional<DatagramEvent>& event) {
    if (!event) return std::nullopt;
    const auto* to = std::get_if<datagram_event::ToConnection>(&*event);
    return to ? std::optional(to->handle.value) : std::nullopt;
}

// A server endpoint with one accepted connection.
struct Accepted {
    // Runs the real path, a client Initial fed in and the resulting attempt accepted, so the maps
    // hold what a live connection leaves there: the client's first id and our own local id.
    Accepted() : endpoint(make_endpoint_config(), make_server_config(), false, seed_of(1)) {
        initial = client_initial(cid_of(0xd1));
        util::BytesMut buf;
        auto event = feed(endpoint, kStart, initial.bytes, buf);
        auto& incoming = std::get<datagram_event::NewIncoming>(*event).incoming;
        auto accepted = endpoint.accept(std::move(incoming), kStart, buf);
        EXPECT_TRUE(accepted.has_value());
        handle = accepted->first;
        connection = std::move(accepted->second);
        local_cid = endpoint.connection_meta(handle)->loc_cids.at(0);
    }

    Endpoint endpoint;
    ClientInitial initial;
    ConnectionHandle handle;
    // The endpoint keeps routes and metadata under the handle, while the connection object belongs
    // to whoever accepted it. The fixture holds it for the length of the test.
    std::unique_ptr<Connection> connection;
    ConnectionId local_cid;
};

TEST(HalletEndpointRouting, FirstMatchWinsCidThenInitialThenResetToken) {
    Accepted a;
    // Fifteen values for sixteen bytes: the last one is zero.
    const token::ResetToken peer_token(std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    ASSERT_FALSE(a.endpoint.handle_event(a.handle, EndpointEvent{ev::ResetTokenChanged{kClientAddr, peer_token}}));
    // Overwrites the last 16 bytes, where a stateless reset carries its token. At 60 bytes the
    // header and its id stay untouched, so such a datagram still has an unknown id.
    const auto tail = [&](std::vector<std::uint8_t> d) {
        std::copy(peer_token.bytes().begin(), peer_token.bytes().end(), d.end() - 16);
        return d;
    };

    struct Case {
        std::string name;
        std::vector<std::uint8_t> datagram;
        SocketAddress from;
        bool to_connection;
    };
    // The reset token counts together with the remote address it was registered for, so the same
    // bytes from `kOtherAddr` do not match. The rows that match nothing may still be answered with
    // a reset, which `routed_to` reports as nothing.
    const std::vector<Case> cases{
        {"our local id", short_datagram(a.local_cid, 60), kClientAddr, true},
        {"the client's first id, again", a.initial.bytes, kClientAddr, true},
        // An Initial naming a live local id belongs to that connection, not to a new attempt.
        {"an Initial to our local id", client_initial(a.local_cid).bytes, kClientAddr, true},
        {"unknown id ending in the peer's reset token", tail(short_datagram(cid_of(0xee), 60)), kClientAddr, true},
        {"the same from another address", tail(short_datagram(cid_of(0xee), 60)), kOtherAddr, false},
        {"unknown id", short_datagram(cid_of(0xef), 60), kClientAddr, false},
    };
    util::BytesMut buf;
    util::Instant now = kStart;
    for (const auto& c : cases) {
        now += util::Duration::from_millis(50);  // past the reset interval
        const auto event = feed(a.endpoint, now, c.datagram, buf, c.from);
        EXPECT_EQ(routed_to(event), c.to_connection ? std::optional(a.handle.value) : std::nullopt) << c.name;
    }
    // Two of the datagrams were Initials and could have opened attempts of their own. None did,
    // and the counts in the text below are likewise those of one connection with one token.
    EXPECT_EQ(a.endpoint.pending_incoming(), 0u);
    const std::string debug = fmt::format("{}", a.endpoint);
    EXPECT_TRUE(
        debug.starts_with("Endpoint { rng: .., index: ConnectionIndex { connection_ids_initial: 1, "
                          "connection_ids: 1, incoming_connection_remotes: 0, outgoing_connection_remotes: 0, "
                          "connection_reset_tokens: 1 }, connections: 1, config: EndpointConfig {"))
        << debug;
    EXPECT_TRUE(debug.ends_with("incoming_buffers.len: 0, all_incoming_buffers_total_bytes: 0 }")) << debug;
}

// The look-up a caller makes before it copies a datagram names the connection that routing
// gives a short-header datagram, behind a PROXY v2 header too, and nothing for other forms.
TEST(HalletEndpointRouting, ShortHeaderLookupNamesTheConnectionRoutingGivesTheDatagram) {
    Accepted a;
    struct Case {
        std::string name;
        std::vector<std::uint8_t> datagram;
        bool ppv2;
        bool named;
    };
    const auto ours = short_datagram(a.local_cid, 60);
    // In the last row the PROXY header is not removed, so its first bytes are read as a QUIC
    // header and the id found there is unknown. The row before it shows the reverse: a missing
    // header does not stop the look-up when the server expects one.
    const std::vector<Case> cases{
        {"our local id", ours, false, true},
        {"an unknown id", short_datagram(cid_of(0xef), 60), false, false},
        {"shorter than an id", std::vector<std::uint8_t>(ours.begin(), ours.begin() + 4), false, false},
        {"a long header to our id", client_initial(a.local_cid).bytes, false, false},
        {"our local id behind a PROXY v2 header", concat(ppv2_header(12), ours), true, true},
        {"our local id without the header the server takes", ours, true, true},
        {"a PROXY v2 header where the server takes none", concat(ppv2_header(12), ours), false, false},
    };
    util::BytesMut buf;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = make_server_config();
        server->ppv2_enabled(c.ppv2);
        // Replaces the configuration under a live connection. The connection was accepted with
        // another one and must still be found.
        a.endpoint.set_server_config(server);
        const auto named = a.endpoint.short_header_connection(c.datagram);
        EXPECT_EQ(named, c.named ? std::optional(a.handle) : std::nullopt);
        // The comparison goes one way. A datagram without a name here may still be routed, as the
        // long header to our id is in the test above; the look-up merely leaves such forms to
        // `handle`.
        if (named) {
            EXPECT_EQ(routed_to(feed(a.endpoint, kStart, c.datagram, buf)), named->value);
        }
    }
}

TEST(HalletEndpointRouting, EmptyIdsRouteByAddress) {
    // A client endpoint with empty ids: the server's packets come back without a destination id.
    Endpoint client(make_endpoint_config(0), nullptr, false, seed_of(2));
    config::ClientConfig config(client_crypto());
    auto connected = client.connect(kStart, config, kServerAddr, "localhost");
    ASSERT_TRUE(connected.has_value());
    util::BytesMut buf;
    // There are no id bytes to look up, so the sender's address is all that can decide. The same
    // datagram serves for the client and for the server below.
    const auto empty_short = short_datagram(ConnectionId{}, 40);
    EXPECT_EQ(routed_to(feed(client, kStart, empty_short, buf, kServerAddr)), connected->first.value);
    EXPECT_EQ(routed_to(feed(client, kStart, empty_short, buf, kOtherAddr)), std::nullopt);

    // A server endpoint with empty ids routes by the four-tuple.
    Endpoint server(make_endpoint_config(0), make_server_config(), false, seed_of(3));
    // The client's Initial still names an id, because the client picks that one itself. The
    // server's own id is empty, so later short-header packets from this client carry none.
    auto event = feed(server, kStart, client_initial(cid_of(0xd2)).bytes, buf);
    auto accepted = server.accept(std::move(std::get<datagram_event::NewIncoming>(*event).incoming), kStart, buf);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(routed_to(feed(server, kStart, empty_short, buf)), accepted->first.value);
    EXPECT_EQ(routed_to(feed(server, kStart, empty_short, buf, kOtherAddr)), std::nullopt);
}

TEST(HalletEndpointRouting, VersionNegotiationOnlyForLargeEnoughDatagramsAtServers) {
    struct Case {
        std::uint32_t offered;
        std::size_t len;
        bool server;
        std::optional<std::uint32_t> grease;  // none: no answer
        std::string log;
    };
    // The answer offers a reserved version first. If the client offered exactly that one, as in
    // the second row, another must be taken: a client discards a Version Negotiation that lists
    // the version it asked for. The 24-byte row is just the header: 1 + 4 + 1 + 12 + 1 + 5.
    const std::vector<Case> cases{
        {0x1a2a3a4a, 1200, true, 0x0a1a2a3a, "sending version negotiation"},
        {0x0a1a2a3a, 1200, true, 0x0a1a2a4a, "sending version negotiation"},
        {0x1a2a3a4a, 1199, true, std::nullopt, "dropping short packet with unsupported version (1199 bytes)"},
        {0x1a2a3a4a, 24, true, std::nullopt, "dropping short packet with unsupported version (24 bytes)"},
        {0x1a2a3a4a, 1200, false, std::nullopt, "dropping packet with unsupported version"},
    };
    // Different lengths, 12 and 5, so an answer that failed to swap the ids or their length bytes
    // could not match.
    const ConnectionId dcid = cid_of(0xaa, 12);
    const ConnectionId scid = cid_of(0xbb, 5);
    for (const auto& c : cases) {
        // A new capture per row, so a count of 1 belongs to this datagram alone.
        LogCapture logs;
        Endpoint endpoint(make_endpoint_config(), c.server ? make_server_config() : nullptr, false, seed_of(4));
        util::BytesMut buf;
        const auto event = feed(endpoint, kStart, long_datagram(c.offered, dcid, scid, c.len), buf);
        EXPECT_EQ(logs.count(c.log), 1u) << c.log;
        if (!c.grease) {
            EXPECT_FALSE(event.has_value());
            continue;
        }
        ASSERT_TRUE(event && std::holds_alternative<datagram_event::Response>(*event));
        const auto& transmit = std::get<datagram_event::Response>(*event).transmit;
        EXPECT_EQ(transmit.destination, kClientAddr);
        EXPECT_EQ(transmit.size, buf.size());
        // Long form and fixed bit, version 0, the ids swapped, then the versions.
        std::vector<std::uint8_t> expected{0, 0, 0, 0, 5, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 12};
        expected.insert(expected.end(), 12, 0xaa);
        // Eight versions of four bytes: the reserved one, version 1 and drafts 29 to 34. With the
        // first byte and the 23 bytes of version and ids, the answer has 56 bytes.
        for (const std::uint32_t v :
             {*c.grease, 0x00000001u, 0xff00001du, 0xff00001eu, 0xff00001fu, 0xff000020u, 0xff000021u, 0xff000022u}) {
            // Versions travel most significant byte first, hence the shifts 24, 16, 8, 0.
            for (int shift = 24; shift >= 0; shift -= 8) expected.push_back(static_cast<std::uint8_t>(v >> shift));
        }
        // Two bits of the first byte are checked and the comparison starts at byte 1, since the
        // remaining bits carry no meaning in a Version Negotiation packet.
        EXPECT_EQ(buf[0] & 0xc0, 0xc0);
        EXPECT_EQ(std::vector<std::uint8_t>(buf.begin() + 1, buf.end()), expected);
        // The answer must not exceed what was received, or a forged source address would turn the
        // server into an amplifier.
        EXPECT_LE(buf.size(), c.len);
    }
}

TEST(HalletEndpointPpv2, LengthRule) {
    using ppv2::ProxyProtocolDecodeError;
    using Result = std::expected<std::size_t, ProxyProtocolDecodeError>;
    const auto header = ppv2_header(12);  // 28 bytes
    // The first `n` bytes of a valid 28-byte header, for cutting it at each limit.
    const auto sig = [&](std::size_t n) {
        return std::vector<std::uint8_t>(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(n));
    };
    auto bad_signature = header;
    // Flips a bit in the last of the 12 signature bytes, so a comparison that stops early would
    // let it through.
    bad_signature[11] ^= 1;
    // A stated 40 makes a header of 16 + 40 = 56 bytes; it is then cut to 50, past the fixed part
    // but short of the stated end.
    auto stated_40_in_50 = ppv2_header(40);
    stated_40_in_50.resize(50);
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        Result expected;
    };
    // The checks come in steps. Below 12 bytes the signature cannot be there; from 12 to 15 it
    // matches but the fixed part is incomplete; from 16 the stated length is read and added. A
    // stated 12 gives 28, which a buffer of 28 satisfies and one of 27 does not.
    const std::vector<Case> cases{
        {"11 bytes", sig(11), std::unexpected(ProxyProtocolDecodeError::HeaderSignatureMissing)},
        {"12 bytes", sig(12), std::unexpected(ProxyProtocolDecodeError::UnexpectedEndOfBuffer)},
        {"15 bytes", sig(15), std::unexpected(ProxyProtocolDecodeError::UnexpectedEndOfBuffer)},
        {"16 bytes stating 0", ppv2_header(0), Result(16)},
        {"16 bytes stating 12", sig(16), std::unexpected(ProxyProtocolDecodeError::HeaderLenBiggerThanPacket)},
        {"ends at the end", header, Result(28)},
        {"one past the end", sig(27), std::unexpected(ProxyProtocolDecodeError::HeaderLenBiggerThanPacket)},
        {"40 stated in 50", stated_40_in_50, std::unexpected(ProxyProtocolDecodeError::HeaderLenBiggerThanPacket)},
        {"followed by more", concat(header, std::vector<std::uint8_t>(100, 7)), Result(28)},
        {"another signature", bad_signature, std::unexpected(ProxyProtocolDecodeError::HeaderSignatureMissing)},
    };
    for (const auto& c : cases) EXPECT_EQ(ppv2::get_ppv2_header_len(c.bytes), c.expected) << c.name;
}

TEST(HalletEndpointPpv2, OnlyTheCreatingInitialsHeaderTravelsOn) {
    auto server_config = make_server_config();
    server_config->ppv2_enabled(true);
    Endpoint endpoint(make_endpoint_config(), server_config, false, seed_of(5));
    const auto initial = client_initial(cid_of(0xd3));
    // The second argument differs from that of the later header, 0x21 against 0x99, so the two can
    // be told apart when the stored bytes are compared.
    const auto first_header = ppv2_header(12, 0x21);
    util::BytesMut buf;

    // A 1190-byte Initial behind a 60-byte header is short, whatever the wire size.
    {
        LogCapture logs;
        // The header has 16 + 44 = 60 bytes, so 1250 arrive. The 1200-byte minimum is applied to
        // the 1190 that remain once the header is off.
        const auto short_one = concat(ppv2_header(44), sealed_initial(cid_of(0xd4), cid_of(1), 1190));
        EXPECT_FALSE(feed(endpoint, kStart, short_one, buf).has_value());
        EXPECT_EQ(logs.count("ignoring short initial for connection d4d4d4d4d4d4d4d4"), 1u);
    }
    auto event = feed(endpoint, kStart, concat(first_header, initial.bytes), buf);
    ASSERT_TRUE(event && std::holds_alternative<datagram_event::NewIncoming>(*event));
    auto incoming = std::move(std::get<datagram_event::NewIncoming>(*event).incoming);
    ASSERT_TRUE(incoming.packet().ppv2_header.has_value());
    // The header is kept as raw bytes, signature included, not as parsed addresses.
    EXPECT_EQ(*incoming.packet().ppv2_header, first_header);

    // A later datagram of the attempt with another header is buffered without it.
    EXPECT_FALSE(feed(endpoint, kStart, concat(ppv2_header(12, 0x99), initial.bytes), buf).has_value());
    // The buffer counts the Initial without its 28-byte prefix. The first Initial is not counted
    // either, because it travels in `incoming`.
    EXPECT_EQ(endpoint.incoming_buffered_bytes(), initial.bytes.size());

    auto accepted = endpoint.accept(std::move(incoming), kStart, buf);
    ASSERT_TRUE(accepted.has_value());
    ASSERT_TRUE(accepted->second->ppv2_header.has_value());
    EXPECT_EQ(*accepted->second->ppv2_header, first_header);
}

TEST(HalletEndpointPpv2, DatagramsWithoutHeaderGoOnWholeAndWarnAtMostEveryTenSeconds) {
    auto server_config = make_server_config();
    server_config->ppv2_enabled(true);
    Endpoint endpoint(make_endpoint_config(), server_config, false, seed_of(6));
    LogCapture logs;
    util::BytesMut buf;
    const auto direct = client_initial(cid_of(0xd5));
    // A direct client still connects.
    auto event = feed(endpoint, kStart, direct.bytes, buf);
    ASSERT_TRUE(event && std::holds_alternative<datagram_event::NewIncoming>(*event));
    auto& incoming = std::get<datagram_event::NewIncoming>(*event).incoming;
    EXPECT_FALSE(incoming.packet().ppv2_header.has_value());
    // An attempt is ended explicitly, by `accept` or, as here, by `ignore`, before the test goes
    // on to unrelated datagrams.
    endpoint.ignore(std::move(incoming));

    const auto garbage = short_datagram(cid_of(0xee), 30);
    // The direct Initial at 0 ms gave the first warning. Those at 1, 5 and 9.999 s are counted
    // silently; at 10 s the interval is over and the warning reports 3. The one at 12 s is silent
    // again, and 30 s reports 1. The limit thus includes its end point.
    for (const std::uint64_t ms : {1'000u, 5'000u, 9'999u, 10'000u, 12'000u, 30'000u}) {
        (void)feed(endpoint, kStart + util::Duration::from_millis(ms), garbage, buf);
    }
    EXPECT_EQ(logs.messages(Level::Warn),
              (std::vector<std::string>{
                  "An error occurred while getting ppv2 header len: HeaderSignatureMissing",
                  "An error occurred while getting ppv2 header len: HeaderSignatureMissing (3 more suppressed)",
                  "An error occurred while getting ppv2 header len: HeaderSignatureMissing (1 more suppressed)",
              }));
}

TEST(HalletEndpointPpv2, SwitchedOffTheHeaderIsPartOfTheDatagramUntilANewConfigurationTurnsItOn) {
    Endpoint endpoint(make_endpoint_config(), make_server_config(), false, seed_of(7));
    LogCapture logs;
    util::BytesMut buf;
    const auto prefixed = concat(ppv2_header(12), client_initial(cid_of(0xd6)).bytes);
    // The prefix is read as the start of a QUIC packet. What the endpoint makes of it is left
    // open; it must not become a connection attempt, and no warning may appear while the option is
    // off.
    const auto event = feed(endpoint, kStart, prefixed, buf);
    EXPECT_FALSE(event && std::holds_alternative<datagram_event::NewIncoming>(*event));
    EXPECT_TRUE(logs.messages(Level::Warn).empty());

    auto reloaded = make_server_config();
    reloaded->ppv2_enabled(true);
    endpoint.set_server_config(reloaded);
    // The very same bytes now open an attempt, so the change takes effect at once for an existing
    // endpoint and the first pass left nothing behind that stands in the way.
    auto again = feed(endpoint, kStart, prefixed, buf);
    ASSERT_TRUE(again && std::holds_alternative<datagram_event::NewIncoming>(*again));
    endpoint.ignore(std::move(std::get<datagram_event::NewIncoming>(*again).incoming));
}

TEST(HalletEndpointReset, SizesTokenAndFirstByte) {
    struct Case {
        std::size_t len;
        std::size_t min, max;  // 0: none
    };
    // A reset needs 5 bytes before its 16-byte token, 21 in all, and must be smaller than the
    // datagram that caused it, so that two endpoints cannot answer each other for ever. Thus 21
    // bytes draw none and 22 draw exactly 21.
    const std::vector<Case> cases{{21, 0, 0}, {22, 21, 21}, {42, 41, 41}, {43, 41, 42}, {1200, 41, 1198}};
    auto config = make_endpoint_config();
    Endpoint endpoint(config, make_server_config(), false, seed_of(8));
    util::BytesMut buf;
    util::Instant now = kStart;
    const ConnectionId dcid = cid_of(0x42);
    // Computed from the configured key and the id in the datagram. The endpoint can do the same
    // for an id it has no record of, which is what lets it answer without state.
    const token::ResetToken token(*config->reset_key(), dcid);
    for (const auto& c : cases) {
        std::set<std::size_t> sizes;
        for (int i = 0; i < 40; ++i) {
            // Moves on by the full reset interval before each datagram; with a smaller step the
            // rate limit would swallow answers and the size checks would fail. `now` runs on
            // across the rows for the same reason.
            now += util::Duration::from_millis(20);
            LogCapture logs;
            const auto event = feed(endpoint, now, short_datagram(dcid, c.len), buf);
            if (c.max == 0) {
                EXPECT_FALSE(event.has_value());
                EXPECT_EQ(
                    logs.count(fmt::format(
                        "ignoring unexpected {} byte packet: not larger than minimum stateless reset size", c.len)),
                    1u);
                // Once is enough here: the refusal depends on the length, with no random draw to
                // repeat.
                break;
            }
            ASSERT_TRUE(event && std::holds_alternative<datagram_event::Response>(*event)) << c.len;
            const auto& t = std::get<datagram_event::Response>(*event).transmit;
            EXPECT_EQ(t.size, buf.size());
            EXPECT_GE(t.size, c.min);
            EXPECT_LE(t.size, c.max);
            // Short form with the fixed bit set, so that a reset looks like an ordinary
            // short-header packet.
            EXPECT_EQ(buf[0] & 0xc0, 0x40);
            EXPECT_TRUE(std::equal(token.bytes().begin(), token.bytes().end(), buf.end() - 16));
            sizes.insert(t.size);
        }
        // Where the bounds coincide there is nothing to vary. Elsewhere 40 draws have to give more
        // than one size.
        if (c.max > c.min) {
            EXPECT_GT(sizes.size(), 1u) << "padding drawn at random for " << c.len;
        }
    }
}

TEST(HalletEndpointReset, AtMostOnePerIntervalPerEndpoint) {
    Endpoint endpoint(make_endpoint_config(), make_server_config(), false, seed_of(9));
    util::BytesMut buf;
    // An unknown id in 100 bytes is long enough for a reset, so a missing answer can be put down
    // to the interval.
    const auto answered = [&](std::uint64_t ms, const SocketAddress& from) {
        return feed(endpoint, kStart + util::Duration::from_millis(ms), short_datagram(cid_of(0x43), 100), buf, from)
            .has_value();
    };
    // The senders alternate to show that they share one limit. Time counts from the last reset
    // sent, not from refused datagrams: after 0 ms the refusals at 10 and 19 do not delay the one
    // at 20, and 30 is again too soon.
    EXPECT_TRUE(answered(0, kClientAddr));
    EXPECT_FALSE(answered(10, kOtherAddr));
    EXPECT_FALSE(answered(19, kClientAddr));
    EXPECT_TRUE(answered(20, kOtherAddr));
    EXPECT_FALSE(answered(30, kClientAddr));
}

TEST(HalletEndpointReset, SpoofedFloodDrawsFewShortResetsAndKeepsNoState) {
    Endpoint endpoint(make_endpoint_config(), make_server_config(), false, seed_of(10));
    util::BytesMut buf;
    std::size_t resets = 0;
    // One datagram per microsecond, hence 100 ms in all. Resets can go out at about 0, 20, 40, 60
    // and 80 ms, which is five; the bound below allows one more.
    constexpr std::uint64_t kDatagrams = 100'000;
    for (std::uint64_t i = 0; i < kDatagrams; ++i) {
        const auto from = SocketAddress::v4({10, 0, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i)},
                                            static_cast<std::uint16_t>(1024 + i % 60000));
        // Lengths run from 40 to 139, all above the minimum for a reset, so the size rule does not
        // help to keep the number down. The port tops out at 61023 and fits its 16 bits.
        const auto datagram = short_datagram(cid_of(static_cast<std::uint8_t>(i)), 40 + i % 100);
        const auto event = feed(endpoint, kStart + util::Duration::from_micros(i), datagram, buf, from);
        if (event) {
            ++resets;
            // Measured against this very datagram: an answer is shorter than what caused it, so a
            // forged sender gains no volume.
            EXPECT_LT(std::get<datagram_event::Response>(*event).transmit.size, datagram.size());
        }
    }
    // 100 ms of traffic: one reset per 20 ms at most.
    EXPECT_LE(resets, 5u + 1u);
    EXPECT_EQ(endpoint.open_connections(), 0u);
    EXPECT_EQ(endpoint.pending_incoming(), 0u);
    EXPECT_EQ(endpoint.index().connection_reset_tokens.remotes(), 0u);
}

TEST(HalletEndpointRouting, NonInitialLongHeadersAndShortInitialsForUnknownIdsGetNothing) {
    Endpoint endpoint(make_endpoint_config(), make_server_config(), false, seed_of(11));
    util::BytesMut buf;
    LogCapture logs;
    auto handshake = long_datagram(kV1, cid_of(0x44), cid_of(0x45), 1200);
    handshake[0] = 0xe0;   // Handshake
    // Byte 23 follows the first byte, the version and two 8-byte ids with their length bytes. 0x40
    // 0x20 is a two-byte varint for 32, well within the 1175 bytes left, so the packet parses and
    // is dropped for its type.
    handshake[23] = 0x40;  // a Length that fits
    handshake[24] = 0x20;
    EXPECT_FALSE(feed(endpoint, kStart, handshake, buf).has_value());
    // One byte under the 1200-byte minimum, with a valid Initial otherwise.
    EXPECT_FALSE(feed(endpoint, kStart, sealed_initial(cid_of(0x46), cid_of(1), 1199), buf).has_value());
    EXPECT_EQ(logs.count("ignoring non-initial packet for unknown connection 4444444444444444"), 1u);
    EXPECT_EQ(logs.count("ignoring short initial for connection 4646464646464646"), 1u);
    EXPECT_EQ(endpoint.pending_incoming(), 0u);

    // The default generator's ids carry a check value: one it never issued draws no reset.
    Endpoint checked(
        std::make_shared<config::EndpointConfig>(hallet_proto_tls::crypto::primitives::HmacSha256Key::random()),
        make_server_config(), false, seed_of(12));
    // A new endpoint has not sent a reset yet and 100 bytes are long enough for one, so neither
    // the interval nor the size explains the silence; the check value in the id does.
    EXPECT_FALSE(feed(checked, kStart, short_datagram(cid_of(0x47), 100), buf).has_value());
    EXPECT_EQ(logs.count("dropping packet with invalid CID"), 1u);
}

TEST(HalletEndpointEvents, RetiredIdsReplacementsAndDrain) {
    Accepted a;
    LogCapture logs;
    const ConnectionMeta& meta = *a.endpoint.connection_meta(a.handle);
    // Copied before anything is issued, because `meta` refers to the endpoint's live record and
    // its counter moves with every batch.
    const std::uint64_t next = meta.cids_issued;

    auto issued = a.endpoint.handle_event(a.handle, EndpointEvent{ev::NeedCids{kStart, 3}});
    ASSERT_TRUE(issued.has_value());
    const auto& first_batch = std::get<connection::events::NewCidsEvent>(issued->value).ids;
    ASSERT_EQ(first_batch.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(first_batch[i].sequence, next + i);
        const token::ResetToken token(*a.endpoint.config().reset_key(), first_batch[i].id);
        EXPECT_TRUE(std::equal(token.bytes().begin(), token.bytes().end(), first_batch[i].reset_token.begin()));
        // The new ids route as soon as they are handed out, since the peer may use one as soon as
        // it learns of it.
        EXPECT_EQ(a.endpoint.index().connection_ids.at(first_batch[i].id), a.handle);
    }

    // Retired with a replacement: one new id with the next number; the old id no longer routes.
    auto replaced = a.endpoint.handle_event(a.handle, EndpointEvent{ev::CidRetired{kStart, 0, true}});
    ASSERT_TRUE(replaced.has_value());
    const auto& replacement = std::get<connection::events::NewCidsEvent>(replaced->value).ids;
    ASSERT_EQ(replacement.size(), 1u);
    // The three ids above took `next` to `next + 2`. Numbers go on from there; the retired 0 is
    // not given out again.
    EXPECT_EQ(replacement[0].sequence, next + 3);
    EXPECT_FALSE(a.endpoint.index().connection_ids.contains(a.local_cid));
    EXPECT_EQ(logs.count(fmt::format("peer retired CID 0: {}", a.local_cid)), 1u);
    // Without one, or for an unknown number: nothing.
    EXPECT_FALSE(a.endpoint.handle_event(a.handle, EndpointEvent{ev::CidRetired{kStart, next, false}}));
    EXPECT_FALSE(a.endpoint.handle_event(a.handle, EndpointEvent{ev::CidRetired{kStart, 99, true}}));

    // The same token at the same remote for two connections: the later mapping wins, with a
    // warning. A connection that replaces its own token does not warn.
    util::BytesMut buf;
    // A second connection on the same endpoint and from the same address, so that both can claim
    // one token at one remote.
    auto event = feed(a.endpoint, kStart, client_initial(cid_of(0xd9)).bytes, buf);
    auto other = a.endpoint.accept(std::move(std::get<datagram_event::NewIncoming>(*event).incoming), kStart, buf);
    ASSERT_TRUE(other.has_value());
    const token::ResetToken token(std::array<std::uint8_t, 16>{9});
    // The first event sets the token, the second sets it again for its own holder and stays
    // silent, and the third takes it over for the other connection. Three events must therefore
    // leave exactly one warning.
    for (const ConnectionHandle ch : {a.handle, a.handle, other->first}) {
        (void)a.endpoint.handle_event(ch, EndpointEvent{ev::ResetTokenChanged{kClientAddr, token}});
    }
    EXPECT_EQ(logs.count("duplicate reset token"), 1u);
    // The id is unknown, so the token in the last 16 bytes is the one thing that can route this
    // datagram.
    auto with_token = short_datagram(cid_of(0xee), 40);
    std::copy(token.bytes().begin(), token.bytes().end(), with_token.end() - 16);
    EXPECT_EQ(routed_to(feed(a.endpoint, kStart, with_token, buf)), other->first.value);
    // The first connection's end leaves the token with the one that holds it now.
    EXPECT_FALSE(a.endpoint.handle_event(a.handle, EndpointEvent{ev::Drained{}}));
    // Draining must remove the mapping only where it still points to the drained connection.
    // Removing it by address and token alone would cut off the second connection here.
    EXPECT_EQ(routed_to(feed(a.endpoint, kStart, with_token, buf)), other->first.value);
    EXPECT_FALSE(a.endpoint.handle_event(other->first, EndpointEvent{ev::Drained{}}));

    EXPECT_EQ(a.endpoint.open_connections(), 0u);
    EXPECT_TRUE(a.endpoint.index().connection_ids.empty());
    EXPECT_TRUE(a.endpoint.index().connection_ids_initial.empty());
    EXPECT_EQ(a.endpoint.index().connection_reset_tokens.remotes(), 0u);
    // The handle is already gone. A second `Drained` changes nothing and returns nothing, but
    // leaves an error in the log.
    EXPECT_FALSE(a.endpoint.handle_event(a.handle, EndpointEvent{ev::Drained{}}));
    // Whole records are searched instead of messages, because the handle is logged as a field
    // beside the text. It is 0, the first connection of this endpoint.
    const auto lines = logs.lines();
    const auto drained = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
        return l.level == Level::Error && l.message == "unknown connection drained";
    });
    ASSERT_NE(drained, lines.end());
    EXPECT_EQ(drained->fields, (std::vector<std::pair<std::string, std::string>>{{"id", "0"}}));
}

}  // namespace
}  // namespace hallet_proto::endpoint::testing

/*
 * Takes QUIC packet headers from bytes to Header and back, with the sample packets of RFC 9001 as
 * fixed points. On the way out, Header::encode writes a plain header and returns a PartialEncode;
 * the caller appends the payload and room for the tag, and finish then seals the packet and masks
 * its header. On the way in, PartialDecode::make splits the first packet off a datagram using what
 * can be read without keys, finish removes the header protection, and decrypting the payload is
 * left to the caller. Malformed input must come back as an error from one of those two steps.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hallet_proto/packet.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "hallet_proto_tls/crypto/tls/key_schedule.hpp"
#include "support/hex_bytes.hpp"

namespace hallet_proto::packet {
namespace {

using hallet_proto_tls::crypto::TlsVersion;
using hallet_proto_tls::crypto::primitives::is_valid_retry;
using hallet_proto_tls::crypto::primitives::retry_tag;
using hallet_proto_tls::crypto::tls::CipherSuite;
using hallet_proto_tls::crypto::tls::initial_keys;
using hallet_proto_tls::crypto::tls::Secret;
using hallet_proto_tls::crypto::tls::Secrets;
using kestrune::testing::hex_bytes;
using kestrune::testing::to_hex;

// Version 1 and drafts 29 to 34 (0x1d to 0x22). A long header with another version is reported as
// unsupported, except version 0, which marks a version negotiation packet.
constexpr std::uint32_t kVersions[] = {0x00000001, 0xff00001d, 0xff00001e, 0xff00001f,
                                       0xff000020, 0xff000021, 0xff000022};
// Initial keys on both sides derive from this ID, the one the client first chose, and the Retry
// tag covers it as well. It is therefore passed separately even where the packet itself has an
// empty destination ID.
const std::vector<std::uint8_t> kClientDcid = hex_bytes("8394c8f03e515708");
const ConnectionId kServerScid(hex_bytes("f067a5502a4262b5"));

// RFC 9001 A.3: the server's Initial, packet number 1, ACK and CRYPTO with the ServerHello.
const char* const kServerInitialPayload =
    "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200130100002e"
    "00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304";
const char* const kServerInitialProtected =
    "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb38cc5a99f5e"
    "de4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4cdd93795d77d"
    "06edbb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee";
// RFC 9001 A.4 and the draft-29 Retry.
const char* const kRetryV1 = "ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba";
const char* const kRetryDraft29 = "ffff00001d0008f067a5502a4262b5746f6b656ed16926d81f6f9ca2953a8aa4575e1e49";
// RFC 9001 A.5: a short header under ChaCha20-Poly1305, packet number 654360564.
const char* const kChachaSecret = "9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1";
const char* const kChachaProtected = "4cfe4189655e5cd55c41f69080575d7999c25a5bfb";

util::BytesMut datagram(const std::string& hex) { return util::BytesMut::copy_from(hex_bytes(hex)); }

// A short header does not state the length of its connection ID, so the decoder must be told
// local_cid_len. grease set to true accepts a packet whose fixed bit (0x40) is clear.
std::expected<PartialDecode::Split, PacketDecodeError> decode(const std::string& hex, std::size_t local_cid_len = 8,
                                                              bool grease = true) {
    return PartialDecode::make(datagram(hex), local_cid_len, kVersions, grease);
}

TEST(QuicTlsPairPacketFixtures, ServerInitialSealsAsTheRfcShowsAndOpensBack) {
    const crypto::Keys server = initial_keys(TlsVersion::V1, kClientDcid, Side::Server);
    const crypto::Keys client = initial_keys(TlsVersion::V1, kClientDcid, Side::Client);
    const auto payload = hex_bytes(kServerInitialPayload);

    util::BytesMut buf;
    const Header header{InitialHeader{ConnectionId(), kServerScid, {}, PacketNumber(2, 1), 1}};
    const PartialEncode partial = header.encode(buf);
    // First byte 1, version 4, empty destination ID 1, source ID 1 + 8, empty token 1, Length 2
    // and packet number 2 make 20.
    EXPECT_EQ(partial.header_len, 20u);
    buf.put(payload);
    buf.put_zeros(server.packet.local->tag_len());
    // The payload and the zeroed tag space must be in buf by now: finish encrypts in place, writes
    // the tag into that space and fills in Length, here 0x75 = 2 + 99 + 16 for number, payload and
    // tag.
    partial.finish(buf, server.header.local.get(), server.packet.local.get(), 1);
    ASSERT_EQ(to_hex(buf), kServerInitialProtected);

    auto split = PartialDecode::make(std::move(buf), 0, kVersions, false);
    ASSERT_TRUE(split.has_value());
    EXPECT_FALSE(split->rest.has_value());
    EXPECT_TRUE(split->first.is_initial());
    EXPECT_EQ(split->first.src_cid(), kServerScid);
    // What the server seals with its local keys the client opens with its remote ones.
    auto packet = std::move(split->first).finish(client.header.remote.get());
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->header, header);
    EXPECT_EQ(to_hex(packet->header_data), "c1000000010008f067a5502a4262b50040750001");
    // The unmasked header is the associated data, so decrypting has to come after finish.
    ASSERT_TRUE(client.packet.remote->decrypt(1, packet->header_data, packet->payload).has_value());
    EXPECT_EQ(to_hex(packet->payload), kServerInitialPayload);
}

// A.2: the client Initial's 4-byte packet number under the client's header key.
TEST(QuicTlsPairPacketFixtures, ClientInitialHeaderUnmasksAllFourPacketNumberBytes) {
    const crypto::Keys keys = initial_keys(TlsVersion::V1, kClientDcid, Side::Server);
    // The protected header, then the sample, then filler up to its Length of 0x49e.
    std::string hex =
        "c000000001088394c8f03e5157080000449e7b9aec34"
        "d1b1c98dd7689fb8ec11d242b123dc9b";
    // The header is 18 bytes up to the packet number, and Length counts 0x49e = 1182 more, which
    // makes 1200 bytes at two hex digits each. Zeros will do as filler because this test unmasks
    // the header and never decrypts the payload.
    hex += std::string(2 * (18 + 0x49e) - hex.size(), '0');
    auto split = decode(hex);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->first.len(), 1200u);
    auto packet = std::move(split->first).finish(keys.header.remote.get());
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(to_hex(packet->header_data), "c300000001088394c8f03e5157080000449e00000002");
    EXPECT_EQ(packet->header.number(), PacketNumber(4, 2));
}

TEST(QuicTlsPairPacketFixtures, ChachaShortHeaderSealsAndOpens) {
    const Secret secret(hex_bytes(kChachaSecret));
    // The same secret goes in both directions, so one set of keys can seal the packet and open it
    // again.
    const Secrets secrets{CipherSuite::Chacha20Poly1305Sha256, secret, secret};
    const crypto::Keys keys = secrets.keys();
    constexpr std::uint64_t kNumber = 654360564;

    util::BytesMut buf;
    // Three bytes of the number go on the wire: 654360564 is 0x2700bff4, sent as 00bff4. The
    // receiver gets the rest back through expand, given the number it expects.
    const Header header{ShortHeader{false, false, ConnectionId(), PacketNumber(3, kNumber)}};
    const PartialEncode partial = header.encode(buf);
    // One payload byte is just enough. The header protection sample starts 4 bytes after the start
    // of the packet number, at offset 5, and its 16 bytes end with the packet at 1 + 3 + 1 + 16 =
    // 21.
    buf.put_u8(0x01);
    buf.put_zeros(keys.packet.local->tag_len());
    partial.finish(buf, keys.header.local.get(), keys.packet.local.get(), kNumber);
    ASSERT_EQ(to_hex(buf), kChachaProtected);

    auto split = PartialDecode::make(std::move(buf), 0, kVersions, false);
    ASSERT_TRUE(split.has_value());
    auto packet = std::move(split->first).finish(keys.header.remote.get());
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->header, header);
    EXPECT_EQ(packet->header.number()->expand(kNumber), kNumber);
    ASSERT_TRUE(keys.packet.remote->decrypt(kNumber, packet->header_data, packet->payload).has_value());
    EXPECT_EQ(to_hex(packet->payload), "01");
}

TEST(QuicTlsPairPacketFixtures, RetriesDecodeAndTheirHeadersEncodeAgain) {
    struct Row {
        const char* hex;
        std::uint32_t version;
        TlsVersion tls;
    };
    for (const Row& row : {Row{kRetryV1, 1, TlsVersion::V1}, Row{kRetryDraft29, 0xff00001d, TlsVersion::Draft}}) {
        auto split = decode(row.hex);
        ASSERT_TRUE(split.has_value()) << row.hex;
        ASSERT_TRUE(split->first.is_retry());
        // A Retry has no header protection, so there is no key to pass.
        auto packet = std::move(split->first).finish(nullptr);
        ASSERT_TRUE(packet.has_value());
        const Header expected{RetryHeader{ConnectionId(), kServerScid, row.version}};
        EXPECT_EQ(packet->header, expected);
        EXPECT_EQ(to_hex(packet->payload.span().first(5)), "746f6b656e");
        EXPECT_TRUE(is_valid_retry(row.tls, kClientDcid, packet->header_data, packet->payload));

        // We write the four unused bits as zero where the RFC's sample has ones; the rest of
        // the header is the same, and our own Retry carries a tag of its own header.
        util::BytesMut buf;
        const PartialEncode partial = expected.encode(buf);
        EXPECT_FALSE(partial.pn.has_value());
        EXPECT_EQ(to_hex(buf), "f0" + to_hex(packet->header_data).substr(2));
        const auto header = std::vector<std::uint8_t>(buf.span().begin(), buf.span().end());
        // The tag is computed over the header and the token, so the token has to be in buf before
        // retry_tag reads it.
        buf.put(hex_bytes("746f6b656e"));
        buf.put(retry_tag(row.tls, kClientDcid, buf.span()));
        EXPECT_TRUE(is_valid_retry(row.tls, kClientDcid, header, buf.span().subspan(header.size())));
    }
}

TEST(HeaderEncode, InitialLayoutAndVersionNegotiation) {
    const ConnectionId dcid(hex_bytes("0001020304050607"));
    const ConnectionId scid(hex_bytes("08090a0b0c0d0e0f"));
    util::BytesMut buf;
    const PartialEncode partial = Header{InitialHeader{dcid, scid, {}, PacketNumber(1, 7), 1}}.encode(buf);
    // Length is still 0000 here: it depends on the payload, and finish fills it in later.
    EXPECT_EQ(to_hex(buf),
              "c000000001080001020304050607"
              "0808090a0b0c0d0e0f"
              "00"
              "0000"
              "07");
    EXPECT_EQ(partial.header_len, 27u);
    ASSERT_TRUE(partial.pn.has_value());
    EXPECT_EQ(partial.pn->width, 1u);
    EXPECT_TRUE(partial.pn->has_length);

    buf.clear();
    (void)Header{VersionNegotiateHeader{0x2a, scid, dcid}}.encode(buf);
    // The version list has no count in front; it runs to the end of the datagram and comes back as
    // the payload. The header's first byte aa is 0x80 with the 0x2a given above, and the
    // destination ID goes out first although the struct takes the source first.
    buf.put_u32(1);
    EXPECT_EQ(to_hex(buf),
              "aa00000000080001020304050607"
              "0808090a0b0c0d0e0f"
              "00000001");
    auto split = PartialDecode::make(std::move(buf), 8, kVersions, true);  // its fixed bit is random
    ASSERT_TRUE(split.has_value());
    auto packet = std::move(split->first).finish(nullptr);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->header, (Header{VersionNegotiateHeader{0x2a, scid, dcid}}));
    EXPECT_EQ(to_hex(packet->payload), "00000001");
}

TEST(PartialDecode, BadHeadersAreErrors) {
    const auto invalid = [](std::string_view text) { return PacketDecodeError{InvalidHeader{text}}; };
    const std::string cid8 =
        "08"
        "0102030405060708";
    struct Row {
        const char* name;
        std::string hex;
        std::size_t local_cid_len;
        bool grease;
        PacketDecodeError error;
    };
    // Each row pins which check speaks first. A clear fixed bit is reported before an unknown
    // version, and an ID that is too long, cut off or missing is a malformed CID instead of an
    // unexpected end. 0x15 is 21, one above the limit of 20. The e0 rows are Handshake packets,
    // which have no token, so their next field is Length: 4020 claims 32 bytes where one is left.
    // UnsupportedVersion holds the source ID first, then the destination.
    const Row rows[] = {
        {"empty", "", 8, true, invalid(kUnexpectedEnd)},
        {"a lone short byte", "40", 8, true, invalid(kTooSmall)},
        {"short header shorter than the local CID", "40 01020304", 8, true, invalid(kTooSmall)},
        {"fixed bit clear without greasing", "00 0102030405060708", 8, false, invalid(kFixedBitUnset)},
        {"long header with the fixed bit clear", "80 00000001" + cid8 + "00", 8, false, invalid(kFixedBitUnset)},
        {"fixed bit clear outranks an unknown version", "80 0000001a" + cid8 + "00", 8, false, invalid(kFixedBitUnset)},
        {"long header cut in its version", "c0 000000", 8, true, invalid(kUnexpectedEnd)},
        {"DCID length 21", "c0 00000001 15" + std::string(42, '0') + "00", 8, true, invalid(kMalformedCid)},
        {"SCID length 21", "c0 00000001 00 15" + std::string(42, '0'), 8, true, invalid(kMalformedCid)},
        {"DCID past the datagram", "c0 00000001 08 0102", 8, true, invalid(kMalformedCid)},
        {"SCID missing", "c0 00000001" + cid8, 8, true, invalid(kMalformedCid)},
        {"VN with DCID length 21", "80 00000000 15" + std::string(42, '0') + "00", 8, true, invalid(kMalformedCid)},
        {"token length 2^62-1", "c0 00000001" + cid8 + "00 ffffffffffffffff", 8, true, invalid(kTokenOutOfBounds)},
        {"token length cut short", "c0 00000001" + cid8 + "00 80", 8, true, invalid(kUnexpectedEnd)},
        {"Length missing", "e0 00000001" + cid8 + "00", 8, true, invalid(kUnexpectedEnd)},
        {"Length past the datagram", "e0 00000001" + cid8 + "00 4020 01", 8, true, invalid(kTooShortForLength)},
        {"unsupported version", "c0 0000001a" + cid8 + "00", 8, true,
         PacketDecodeError{UnsupportedVersion{ConnectionId(), ConnectionId(hex_bytes("0102030405060708")), 0x1a}}},
    };
    for (const auto& row : rows) {
        const auto result = decode(row.hex, row.local_cid_len, row.grease);
        ASSERT_FALSE(result.has_value()) << row.name;
        EXPECT_EQ(result.error(), row.error) << row.name;
    }
    // This picks a row by position, so a new row must not be put ahead of it.
    EXPECT_EQ(fmt::format("{}", rows[1].error), "invalid header: packet too small");
    EXPECT_EQ(fmt::format("{}", PacketDecodeError{UnsupportedVersion{{}, {}, 0xff00001d}}),
              "unsupported version ff00001d");
}

TEST(PartialDecode, ShortOnesReachTheSampleCheck) {
    const crypto::Keys keys = initial_keys(TlsVersion::V1, kClientDcid, Side::Server);
    // With greasing on a clear fixed bit is accepted; an empty local CID reads a lone byte.
    for (const char* hex : {"40", "00", "c0 00000001 00 00 00 00", "e0 00000001 00 00 04 01020304"}) {
        auto split = decode(hex, 0);
        ASSERT_TRUE(split.has_value()) << hex;
        const auto packet = std::move(split->first).finish(keys.header.remote.get());
        ASSERT_FALSE(packet.has_value()) << hex;
        EXPECT_EQ(packet.error(), PacketDecodeError{InvalidHeader{kTooShortForSample}}) << hex;
    }
}

// Three packets in one datagram, then five bytes of junk: each packet comes off in turn
// and the junk is an error of its own.
TEST(PartialDecode, SplitsCoalescedPacketsAndRejectsTrailingJunk) {
    const crypto::Keys keys = initial_keys(TlsVersion::V1, kClientDcid, Side::Server);
    util::BytesMut buf;
    const ConnectionId dcid(hex_bytes("0102030405060708"));
    const std::vector<Header> headers = {
        Header{InitialHeader{dcid, kServerScid, util::Bytes::copy_from(hex_bytes("aabb")), PacketNumber(1, 0), 1}},
        Header{LongHeader{LongType::Handshake, dcid, kServerScid, PacketNumber(2, 1), 1}},
        Header{LongHeader{LongType::ZeroRtt, dcid, kServerScid, PacketNumber(1, 2), 1}},
    };
    // i has to match the number inside each header, as it is what finish seals with. Each packet
    // is finished before the next header is encoded: finish is given no end position, so its
    // packet must be the last thing in buf.
    for (std::uint64_t i = 0; i < headers.size(); ++i) {
        const PartialEncode partial = headers[i].encode(buf);
        buf.put_zeros(20 + keys.packet.local->tag_len());
        partial.finish(buf, keys.header.local.get(), keys.packet.local.get(), i);
    }
    buf.put(hex_bytes("c0ffee0000"));

    std::optional<util::BytesMut> rest = std::move(buf);
    for (const Header& expected : headers) {
        auto split = PartialDecode::make(std::move(*rest), 8, kVersions, false);
        ASSERT_TRUE(split.has_value());
        rest = std::move(split->rest);
        // Header protection is its own inverse: the sealing key removes it too.
        auto packet = std::move(split->first).finish(keys.header.local.get());
        ASSERT_TRUE(packet.has_value());
        EXPECT_EQ(packet->header, expected);
        // Something is left even after the third packet, because the junk follows it.
        ASSERT_TRUE(rest.has_value());
    }
    EXPECT_EQ(rest->size(), 5u);
    EXPECT_FALSE(PartialDecode::make(std::move(*rest), 8, kVersions, false).has_value());
}

// Every prefix of every fixture ends in an error or a packet, never in a read past the end,
// and each whole fixture decodes (the version negotiation one with its fixed bit clear, which
// that packet leaves to chance).
TEST(PartialDecode, EveryPrefixOfTheFixturesIsHandled) {
    // One set of keys serves all fixtures, even those sealed with others: finish unmasks the
    // header and checks no tag, so a wrong key gives a wrong header but no error. The resulting
    // values are therefore not compared.
    const crypto::Keys keys = initial_keys(TlsVersion::V1, kClientDcid, Side::Client);
    std::string a2 = "c000000001088394c8f03e5157080000449e7b9aec34";
    a2 += std::string(2 * (18 + 0x49e) - a2.size(), '0');
    const std::string vn = "8a00000000080102030405060708 00 00000001 ff00001d";
    for (const std::string& full : {a2, std::string(kServerInitialProtected), std::string(kChachaProtected),
                                    std::string(kRetryV1), std::string(kRetryDraft29), vn}) {
        const auto bytes = hex_bytes(full);
        for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
            // Each prefix is copied into a buffer of its own, so the bytes after the cut are not
            // there to be read by mistake.
            auto split = PartialDecode::make(util::BytesMut::copy_from(std::span(bytes).first(cut)), 0, kVersions,
                                             false);
            if (cut == bytes.size()) {
                ASSERT_TRUE(split.has_value()) << full;
            }
            // A shorter prefix may fail or decode. A short header has no Length and runs to the
            // end of the datagram, so a cut one can still pass make and fail in finish.
            if (!split) continue;
            // The packet and what follows it are the prefix's own bytes, none more.
            EXPECT_EQ(split->first.len() + (split->rest ? split->rest->size() : 0), cut) << full;
            // This has to be asked before finish, which consumes split->first. Retry and version
            // negotiation packets carry no header protection and take a null key.
            const bool keyless = split->first.is_retry() || split->first.is_version_negotiate();
            auto packet = std::move(split->first).finish(keyless ? nullptr : keys.header.remote.get());
            if (cut == bytes.size()) {
                EXPECT_TRUE(packet.has_value()) << full;
            }
        }
    }
}

}  // namespace
}  // namespace hallet_proto::packet

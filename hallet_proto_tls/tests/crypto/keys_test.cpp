/*
 * Checks QUIC key derivation, header protection, packet protection and key updates, partly against
 * published vectors and partly by letting one side open what the other sealed. A connection ID and
 * a version give the Initial secrets; secrets then expand into keys, whose packet half seals the
 * payload and whose header half masks the packet number. A sender has to seal first and mask
 * second, and a receiver has to unmask first and open second, because the mask is sampled from the
 * ciphertext and the plain header is authenticated data. One side's local half must match the
 * other side's remote half, so the tests build the two sides in mirrored pairs.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "hallet_proto/util/bytes.hpp"
#include "hallet_proto_tls/crypto/core_names.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "hallet_proto_tls/crypto/tls/key_schedule.hpp"
#include "hallet_proto_tls/crypto/versions.hpp"
#include "support/hex_bytes.hpp"

namespace hallet_proto_tls::crypto::tls {
namespace {

using kestrune::testing::hex_bytes;
using kestrune::testing::to_hex;

// The client's Destination Connection ID of RFC 9001 Appendix A. The Initial keys in this file
// derive from it, so another value would invalidate the expected bytes of the Initial vectors.
const std::vector<std::uint8_t> kDstCid = hex_bytes("8394c8f03e515708");

// The length is part of what HKDF-Expand-Label hashes, so `len` must be the real size of the key:
// the first 16 bytes of a 32-byte expansion are not the 16-byte key.
std::string expand(CipherSuite suite, std::span<const std::uint8_t> secret, std::string_view label, std::size_t len) {
    std::vector<std::uint8_t> out(len);
    hkdf_expand_label(suite, secret, label, out);
    return to_hex(out);
}

// Opening works in place and shortens the buffer on success, so each attempt in these tests gets a
// buffer of its own.
util::BytesMut buffer_of(std::span<const std::uint8_t> bytes) {
    util::BytesMut buf;
    buf.put(bytes);
    return buf;
}

TEST(QuicTlsPairVectors, InitialKeysDeriveEachSidesKeyIvAndHeaderKeyFromTheVersionsSalt) {
    struct Row {
        TlsVersion version;
        Side side;
        const char* key;
        const char* iv;
        const char* hp;
    };
    // RFC 9001 A.1 and the draft-29 TLS mapping's appendix: the local half is the side's own.
    const Row rows[] = {
        {TlsVersion::V1, Side::Client, "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
         "9f50449e04a0e810283a1e9933adedd2"},
        {TlsVersion::V1, Side::Server, "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e",
         "c206b8d9b9f0f37644430b490eeaa314"},
        {TlsVersion::Draft, Side::Client, "175257a31eb09dea9366d8bb79ad80ba", "6b26114b9cba2b63a9e8dd4f",
         "9ddd12c994c0698b89374a9c077a3077"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.version == TlsVersion::V1 ? "v1 " : "draft ") +
                     (row.side == Side::Client ? "client" : "server"));
        const Secrets ours = initial_secrets(row.version, kDstCid, row.side);
        // The peer's secrets come from the same connection ID, with only the side changed.
        const Secrets theirs = initial_secrets(row.version, kDstCid,
                                               row.side == Side::Client ? Side::Server : Side::Client);
        // Initial packets use this suite in both version rows, which fixes the sizes asked for
        // below: a 16-byte key, a 12-byte IV and a 16-byte header key.
        EXPECT_EQ(ours.suite, CipherSuite::Aes128GcmSha256);
        EXPECT_EQ(expand(ours.suite, ours.local.bytes(), "quic key", 16), row.key);
        EXPECT_EQ(expand(ours.suite, ours.local.bytes(), "quic iv", 12), row.iv);
        EXPECT_EQ(expand(ours.suite, ours.local.bytes(), "quic hp", 16), row.hp);
        // The vectors cover only the local half; this ties the peer's remote half to it, so a
        // derivation that mixed up the two directions on one side would fail.
        EXPECT_EQ(to_hex(ours.local.bytes()), to_hex(theirs.remote.bytes()));
    }
}

TEST(QuicTlsPairVectors, HeaderProtectionMasksTheFirstByteAndOnlyTheDeclaredPacketNumberBytes) {
    struct Row {
        const char* name;
        TlsVersion version;
        Side side;
        // Index of the first packet number byte. In the client row: 1 flags byte, 4 of version, 1
        // + 8 for the destination ID, 1 for an empty source ID, 1 for an empty token and 2 of
        // length make 18.
        std::size_t pn_offset;
        const char* unprotected;  // the header, then bytes up to and including the sample
        const char* protected_header;
    };
    // RFC 9001 A.2 (a 4-byte packet number) and A.3 (2 bytes: the 2 bytes after it, the
    // start of the sealed payload, must stay as they are).
    const Row rows[] = {
        {"client initial", TlsVersion::V1, Side::Client, 18,
         "c300000001088394c8f03e5157080000449e00000002 d1b1c98dd7689fb8ec11d242b123dc9b",
         "c000000001088394c8f03e5157080000449e7b9aec34"},
        {"server initial", TlsVersion::V1, Side::Server, 18,
         "c1000000010008f067a5502a4262b50040750001 5a482cd0991cd25b0aac406a5816b6394100f37a",
         "cf000000010008f067a5502a4262b5004075c0d95a482cd0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Keys sender = initial_keys(row.version, kDstCid, row.side);
        const Keys receiver = initial_keys(row.version, kDstCid,
                                           row.side == Side::Client ? Side::Server : Side::Client);
        const auto original = hex_bytes(row.unprotected);
        auto packet = original;
        // The low two bits of the first byte hold the packet number length minus one: 0xc3 means 4
        // bytes and 0xc1 means 2. The sample starts at 18 + 4 = 22 whatever that length is, so the
        // packet must reach at least 38 bytes.
        sender.header.local->encrypt(row.pn_offset, packet);
        const std::string expected = to_hex(hex_bytes(row.protected_header));
        EXPECT_EQ(to_hex(packet).substr(0, expected.size()), expected);
        // The receiver can compute the same mask because masking never touches the sample. It has
        // to restore the first byte before it knows how many packet number bytes to unmask.
        receiver.header.remote->decrypt(row.pn_offset, packet);
        // Compares the whole buffer, including the bytes behind the prefix checked above.
        EXPECT_EQ(to_hex(packet), to_hex(original));
    }
}

TEST(QuicTlsPairVectors, PacketProtectionSealsTheServerInitialAndTheClientOpensIt) {
    // RFC 9001 A.3: packet number 1, a 99-byte payload (ACK and CRYPTO with the ServerHello).
    const auto header = hex_bytes("c1000000010008f067a5502a4262b50040750001");
    const auto payload = hex_bytes(
        "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200130100002e"
        "00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304");
    // The full packet is 20 + 99 + 16 = 135 bytes. The header's length field 0x4075 is the
    // two-byte encoding of 117: 2 packet number bytes, 99 of payload and 16 of tag.
    const std::string expected =
        "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb38cc5a99f5e"
        "de4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4cdd93795d77d"
        "06edbb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee";
    const Keys server = initial_keys(TlsVersion::V1, kDstCid, Side::Server);
    const Keys client = initial_keys(TlsVersion::V1, kDstCid, Side::Client);
    ASSERT_EQ(server.packet.local->tag_len(), 16u);

    std::vector<std::uint8_t> packet = header;
    packet.insert(packet.end(), payload.begin(), payload.end());
    // Sealing is in place and needs room for the tag behind the plaintext.
    packet.resize(packet.size() + 16);
    // The header goes in as associated data while still unmasked, and the header mask needs
    // finished ciphertext to sample. Swapping this call with the next would give a different
    // packet.
    server.packet.local->encrypt(1, packet, header.size());
    server.header.local->encrypt(18, packet);
    ASSERT_EQ(to_hex(packet), expected);

    // Unmasking restores the exact header bytes that were authenticated; the open below fails if
    // even one differs.
    client.header.remote->decrypt(18, packet);
    ASSERT_EQ(to_hex(std::span(packet).first(header.size())), to_hex(header));
    auto body = buffer_of(std::span(packet).subspan(header.size()));
    ASSERT_TRUE(client.packet.remote->decrypt(1, header, body).has_value());
    // A successful open leaves only the plaintext in the buffer, with the tag cut off.
    EXPECT_EQ(to_hex(body), to_hex(payload));
}

TEST(QuicTlsPairVectors, PacketProtectionAFailedOpenKeepsTheLengthAndTheTag) {
    const Keys server = initial_keys(TlsVersion::V1, kDstCid, Side::Server);
    const Keys client = initial_keys(TlsVersion::V1, kDstCid, Side::Client);
    const auto header = hex_bytes("41 0a0b0c0d0e0f1011 02");
    std::vector<std::uint8_t> packet = header;
    // 40 bytes of plaintext and 16 that the tag overwrites, so the sealed part is 56 bytes long.
    packet.resize(header.size() + 40 + 16, 0x5a);
    client.packet.local->encrypt(2, packet, header.size());
    // A view into `packet`, which must not be resized while the rows below read from it.
    const auto sealed = std::span(packet).subspan(header.size());

    struct Row {
        const char* name;
        std::uint64_t packet_number;
        std::size_t flip;  // index into the sealed bytes to change, or none
    };
    // Each row changes one thing. The packet number enters the nonce, so opening as 3 what was
    // sealed as 2 fails with the bytes intact. Index 0 is the first ciphertext byte and 40 + 15 =
    // 55 the last tag byte.
    const Row rows[] = {{"another packet number", 3, SIZE_MAX},
                        {"a changed ciphertext byte", 2, 0},
                        {"a changed tag byte", 2, 40 + 15}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto body = buffer_of(sealed);
        if (row.flip != SIZE_MAX) body[row.flip] ^= 1;
        // Taken after the flip, so that the row with a changed tag is compared with the bytes the
        // open was actually given.
        const auto tag = to_hex(std::span(body.span()).last(16));
        EXPECT_EQ(server.packet.remote->decrypt(row.packet_number, header, body), std::unexpected(CryptoError{}));
        // A failed open must not shorten the buffer as a successful one does. A QUIC stateless
        // reset token occupies the last 16 bytes of a datagram, so code looking for one after a
        // failure needs those bytes unaltered.
        EXPECT_EQ(body.size(), sealed.size());
        EXPECT_EQ(to_hex(std::span(body.span()).last(16)), tag);
    }
    // One byte less than a tag: this must be refused before 16 is subtracted from the length,
    // which would wrap around in unsigned arithmetic.
    auto too_short = buffer_of(sealed.first(15));
    EXPECT_EQ(server.packet.remote->decrypt(2, header, too_short), std::unexpected(CryptoError{}));
    EXPECT_EQ(too_short.size(), 15u);
}

TEST(QuicTlsPairVectors, ShortHeaderChachaVectorSealsMasksAndUpdatesTheSecret) {
    // RFC 9001 A.5: packet number 654360564 in 3 bytes, a PING frame.
    const auto secret = hex_bytes("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
    constexpr auto kSuite = CipherSuite::Chacha20Poly1305Sha256;
    // ChaCha20 takes 32-byte keys for both packet and header protection; the IV stays at 12 bytes.
    EXPECT_EQ(expand(kSuite, secret, "quic key", 32),
              "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
    EXPECT_EQ(expand(kSuite, secret, "quic iv", 12), "e0ced4afefa21ec8b28dc81f");
    EXPECT_EQ(expand(kSuite, secret, "quic hp", 32),
              "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");

    // Both directions get the same secret, so one `Keys` object can open what it sealed itself.
    const Secrets secrets{.suite = kSuite, .local = Secret(secret), .remote = Secret(secret)};
    const Keys keys = secrets.keys();
    // A flags byte, the packet number in 3 bytes, the one-byte PING frame and 16 bytes of room for
    // the tag: 21 in all. 654360564 is 0x2700bff4, of which the header carries only the low bytes
    // 00bff4.
    auto packet = hex_bytes("4200bff4 01 00000000000000000000000000000000");
    // The nonce takes the full packet number, not the 3 bytes on the wire.
    keys.packet.local->encrypt(654360564, packet, 4);
    // The sample starts at 1 + 4 = 5 and ends with byte 20, the last of the packet, so this is the
    // shortest packet that can be masked. A short header has its low five bits masked, here
    // turning 0x42 into 0x4c.
    keys.header.local->encrypt(1, packet);
    EXPECT_EQ(to_hex(packet), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");

    keys.header.remote->decrypt(1, packet);
    EXPECT_EQ(to_hex(std::span(packet).first(4)), "4200bff4");
    auto body = buffer_of(std::span(packet).subspan(4));
    // The associated data is read from the packet itself, so it matches only because the header
    // was unmasked first.
    ASSERT_TRUE(keys.packet.remote->decrypt(654360564, std::span(packet).first(4), body).has_value());
    EXPECT_EQ(to_hex(body), "01");

    const Secrets next = secrets.next();
    EXPECT_EQ(to_hex(next.local.bytes()), "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");
    // Both halves started from one secret, and a step depends only on the secret and the suite, so
    // they must still be equal.
    EXPECT_EQ(to_hex(next.remote.bytes()), to_hex(next.local.bytes()));
}

TEST(QuicTlsPairVectors, KeyUpdateEachGenerationOpensOnlyWhatThePeersSameGenerationSealed) {
    // Both peers step their secrets in lock-step; every suite, including SHA-384's.
    for (const auto suite :
         {CipherSuite::Aes128GcmSha256, CipherSuite::Aes256GcmSha384, CipherSuite::Chacha20Poly1305Sha256}) {
        SCOPED_TRACE(suite_name(suite));
        // A traffic secret is as long as the suite's digest: 48 bytes for SHA-384 and 32 for
        // SHA-256.
        const std::vector<std::uint8_t> a(suite == CipherSuite::Aes256GcmSha384 ? 48 : 32, 0xa1);
        const std::vector<std::uint8_t> b(a.size(), 0xb2);
        Secrets client{.suite = suite, .local = Secret(a), .remote = Secret(b)};
        // Mirrors the client: what one side uses as local, the other holds as remote.
        Secrets server{.suite = suite, .local = Secret(b), .remote = Secret(a)};
        client = client.next();
        server = server.next();
        EXPECT_EQ(client.local.bytes().size(), a.size());
        // Packet keys suffice here, since a QUIC key update leaves the header protection keys as
        // they are.
        const auto sent = client.packet_keys();
        const auto received = server.packet_keys();

        const auto header = hex_bytes("40 01");
        std::vector<std::uint8_t> packet = header;
        packet.resize(header.size() + 100 + 16, 0x33);
        sent.local->encrypt(7, packet, header.size());
        auto body = buffer_of(std::span(packet).subspan(header.size()));
        // A second copy for the old key, because the first open changes its buffer.
        auto stale = buffer_of(std::span(packet).subspan(header.size()));
        EXPECT_TRUE(received.remote->decrypt(7, header, body).has_value());
        EXPECT_EQ(body.size(), 100u);
        // The first generation's peer key does not open it.
        const Secrets first_server{.suite = suite, .local = Secret(b), .remote = Secret(a)};
        EXPECT_FALSE(first_server.packet_keys().remote->decrypt(7, header, stale).has_value());
    }
}

TEST(QuicTlsPairVectors, PacketProtectionLimitsFollowTheAeadAndAKeyWorksBothWays) {
    struct Row {
        CipherSuite suite;
        std::uint64_t confidentiality;
        std::uint64_t integrity;
    };
    // The AES-GCM suites share their limits. For ChaCha20-Poly1305 the confidentiality limit
    // exceeds the number of packets a connection can have, so the maximum value stands for no
    // limit.
    const Row rows[] = {
        {CipherSuite::Aes128GcmSha256, std::uint64_t{1} << 23, std::uint64_t{1} << 52},
        {CipherSuite::Aes256GcmSha384, std::uint64_t{1} << 23, std::uint64_t{1} << 52},
        {CipherSuite::Chacha20Poly1305Sha256, std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 36},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(suite_name(row.suite));
        const std::vector<std::uint8_t> secret(row.suite == CipherSuite::Aes256GcmSha384 ? 48 : 32, 1);
        const auto key = packet_key(row.suite, secret);
        EXPECT_EQ(key->confidentiality_limit(), row.confidentiality);
        EXPECT_EQ(key->integrity_limit(), row.integrity);
        EXPECT_EQ(header_key(row.suite, secret)->sample_size(), 16u);
        // One key object both seals and opens: the direction is chosen per packet.
        std::vector<std::uint8_t> packet(2 + 30 + 16, 0x17);
        key->encrypt(5, packet, 2);
        auto body = buffer_of(std::span(packet).subspan(2));
        EXPECT_TRUE(key->decrypt(5, std::span(packet).first(2), body).has_value());
        // Sealing again after an open, under a new packet number; the earlier ciphertext simply
        // serves as plaintext.
        key->encrypt(6, packet, 2);
    }
}

TEST(Versions, MapEachQuicVersionToItsRow) {
    struct Row {
        std::uint32_t quic_version;
        std::optional<TlsVersion> tls;
    };
    // Tests both edges of each range: 0xff00001d to 0xff000020 are drafts 29 to 32, 0xff000021 and
    // 0xff000022 are drafts 33 and 34, and the neighbours 0xff00001c and 0xff000023 must have no
    // row.
    const Row rows[] = {
        {0x00000001, TlsVersion::V1},    {0xff000021, TlsVersion::V1},    {0xff000022, TlsVersion::V1},
        {0xff00001d, TlsVersion::Draft}, {0xff000020, TlsVersion::Draft}, {0x00000002, std::nullopt},
        {0xff00001c, std::nullopt},      {0xff000023, std::nullopt},      {0x00000000, std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(tls_version(row.quic_version), row.tls) << std::hex << row.quic_version;
    }
    EXPECT_EQ(version_row(TlsVersion::V1).transport_parameters_extension, 0x39);
    EXPECT_EQ(version_row(TlsVersion::Draft).transport_parameters_extension, 0xffa5);
    EXPECT_EQ(cipher_suite(0x1302), CipherSuite::Aes256GcmSha384);
    // This overload takes the version number from the wire and can therefore fail, unlike the one
    // taking a `TlsVersion`.
    EXPECT_EQ(initial_keys(0x00000002, kDstCid, Side::Server).error(), UnsupportedVersion{});
    // Draft 34 shares version 1's salt: its keys open what version 1's keys sealed.
    const auto v1 = initial_keys(0x00000001, kDstCid, Side::Client);
    const auto d34 = initial_keys(0xff000022, kDstCid, Side::Server);
    const auto d29 = initial_keys(0xff00001d, kDstCid, Side::Server);
    // Stops here if a version was refused, since the results are dereferenced below.
    ASSERT_TRUE(v1 && d34 && d29);
    std::vector<std::uint8_t> packet(1 + 20 + 16, 0x42);
    v1->packet.local->encrypt(0, packet, 1);
    auto body = buffer_of(std::span(packet).subspan(1));
    auto copy = buffer_of(std::span(packet).subspan(1));
    EXPECT_TRUE(d34->packet.remote->decrypt(0, std::span(packet).first(1), body).has_value());
    // Draft 29 has another salt, so the same connection ID leads to other keys.
    EXPECT_FALSE(d29->packet.remote->decrypt(0, std::span(packet).first(1), copy).has_value());
    // A real TLS 1.3 code point (AES-128-CCM) that has no suite here: the lookup must return
    // nothing rather than a near match.
    EXPECT_EQ(cipher_suite(0x1304), std::nullopt);
}

}  // namespace
}  // namespace hallet_proto_tls::crypto::tls

/*
 * Checks the cryptographic building blocks: HKDF, the HMAC key, token keys and the Retry integrity
 * tag. Where published vectors exist the output is compared with them; token keys start from a
 * random master, so only their behaviour is tested, by sealing once and opening under changed
 * conditions. Each check that accepts good input is paired with refusals of input that is slightly
 * altered or too short. The tests share no state beyond the small text helper.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "hallet_proto/util/bytes.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "support/hex_bytes.hpp"

namespace hallet_proto_tls::crypto::primitives {
namespace {

using kestrune::testing::hex_bytes;
using kestrune::testing::to_hex;

// Takes the characters without the terminating zero of a literal, which would otherwise change
// each MAC and tag.
std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Hkdf, MatchesTheRfc5869Vectors) {
    struct Row {
        const char* name;
        const char* ikm;
        const char* salt;
        const char* info;
        const char* prk;
        const char* okm;
    };
    const Row rows[] = {
        {"with salt and info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
         "f0f1f2f3f4f5f6f7f8f9", "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"without salt and info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The extracted key is as long as the digest, 32 bytes for SHA-256.
        std::vector<std::uint8_t> prk(32);
        hkdf_extract(EVP_sha256(), hex_bytes(row.salt), hex_bytes(row.ikm), prk);
        EXPECT_EQ(to_hex(prk), row.prk);
        // 42 bytes are more than one SHA-256 block of output, so the expansion must chain: 32
        // bytes from the first round and 10 from the second.
        std::vector<std::uint8_t> okm(42);
        hkdf_expand(EVP_sha256(), prk, hex_bytes(row.info), okm);
        EXPECT_EQ(to_hex(okm), row.okm);
    }
}

// HKDF-Extract is HMAC(salt, input): the RFC 4231 vectors for both digests of the TLS
// suites, with a key shorter than a block and one longer (hashed first), and the same MAC
// twice in a row, since the digest context is kept from one use to the next.
TEST(Hkdf, ExtractIsTheRfc4231HmacForEitherDigestAndKeyLength) {
    struct Row {
        const char* name;
        const EVP_MD* digest;
        std::vector<std::uint8_t> key;
        std::string data;
        const char* mac;
    };
    // 131 bytes exceed the block size of both digests, 64 for SHA-256 and 128 for SHA-384, so one
    // key covers the hashed-first case for each.
    const std::vector<std::uint8_t> long_key(131, 0xaa);
    const std::string long_data = "Test Using Larger Than Block-Size Key - Hash Key First";
    const Row rows[] = {
        {"SHA-256, short key", EVP_sha256(), text("Jefe"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"SHA-256, key over a block", EVP_sha256(), long_key, long_data,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"SHA-384, short key", EVP_sha384(), text("Jefe"), "what do ya want for nothing?",
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {"SHA-384, key over a block", EVP_sha384(), long_key, long_data,
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (int use = 0; use < 2; ++use) {
            // Sized from the digest: 32 or 48 bytes.
            std::vector<std::uint8_t> mac(static_cast<std::size_t>(EVP_MD_get_size(row.digest)));
            // The HMAC key goes in as the salt and the message as the input keying material;
            // swapping them gives a different MAC.
            hkdf_extract(row.digest, row.key, text(row.data), mac);
            EXPECT_EQ(to_hex(mac), row.mac);
        }
    }
}

TEST(HmacSha256Key, SignsTheRfc4231VectorAndVerifiesOnlyItsOwnMac) {
    const HmacSha256Key key(text("Jefe"));
    const auto data = text("what do ya want for nothing?");
    std::vector<std::uint8_t> mac(key.signature_len());
    key.sign(data, mac);
    EXPECT_EQ(to_hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_TRUE(key.verify(data, mac).has_value());

    auto changed = mac;
    // Changes one bit in the last of the 32 bytes, which a comparison that stopped early would
    // miss.
    changed[31] ^= 0x80;
    EXPECT_EQ(key.verify(data, changed), std::unexpected(CryptoError{}));
    // A correct but shortened MAC must be refused, although all of its 16 bytes match.
    EXPECT_EQ(key.verify(data, std::span(mac).first(16)), std::unexpected(CryptoError{}));
    EXPECT_EQ(HmacSha256Key(text("Jeff")).verify(data, mac), std::unexpected(CryptoError{}));
}

TEST(TokenKeys, AKeyDerivedForOtherBytesOrOtherDataDoesNotOpen) {
    const auto master = HkdfTokenKey::random();
    const auto a = text("source cid A");
    // The derivation input is the connection ID text, so a token is bound to it without the ID
    // being stored in the sealed bytes.
    const auto sealing = master->aead_from_hkdf(a);
    util::BytesMut sealed;
    sealed.put(text("the plaintext of a token"));
    ASSERT_TRUE(sealing->seal(sealed, text("aad")).has_value());
    // Sealing works in place and appends the tag to the 24 bytes of plaintext.
    ASSERT_EQ(sealed.size(), 24u + kAeadTagLen);

    struct Row {
        const char* name;
        std::vector<std::uint8_t> info;
        std::vector<std::uint8_t> aad;
        std::size_t length;
        bool opens;
    };
    // The first row is the control: it shows that the others fail because of their one change. The
    // last two rows cut the sealed bytes, one to a byte less than its full length and one to less
    // than a tag.
    const Row rows[] = {
        {"same key and data", a, text("aad"), sealed.size(), true},
        {"key for other bytes", text("source cid B"), text("aad"), sealed.size(), false},
        {"other associated data", a, text("aae"), sealed.size(), false},
        {"tag cut short", a, text("aad"), sealed.size() - 1, false},
        {"fewer bytes than a tag", a, text("aad"), 15, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row opens its own copy, cut to the row's length, so `sealed` stays as it was made.
        std::vector<std::uint8_t> copy(sealed.data(), sealed.data() + row.length);
        // Derives the key anew from the master each time. The first row opens only if equal input
        // gives an equal key.
        const auto opened = master->aead_from_hkdf(row.info)->open(copy, row.aad);
        ASSERT_EQ(opened.has_value(), row.opens);
        if (opened) {
            EXPECT_EQ(std::string(opened->begin(), opened->end()), "the plaintext of a token");
        }
    }
}

TEST(RetryTag, MatchesTheVersionOneAndDraftVectorsAndChecksThePayload) {
    // The connection ID the client first chose. It is an input of the tag but does not appear in
    // the Retry packet, so the receiver must supply it.
    const auto odcid = hex_bytes("8394c8f03e515708");
    struct Row {
        TlsVersion version;
        const char* header;  // up to the token
        const char* tag;
    };
    // RFC 9001 A.4 and the draft-29 appendix: a Retry with the token "token".
    const Row rows[] = {
        {TlsVersion::V1, "ff000000010008f067a5502a4262b5", "04a265ba2eff4d829058fb3f0f2496ba"},
        {TlsVersion::Draft, "ffff00001d0008f067a5502a4262b5", "d16926d81f6f9ca2953a8aa4575e1e49"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.header);
        const auto header = hex_bytes(row.header);
        const auto token = text("token");
        auto packet = header;
        packet.insert(packet.end(), token.begin(), token.end());
        EXPECT_EQ(to_hex(retry_tag(row.version, odcid, packet)), row.tag);

        // The check takes the token and tag as one run of bytes and finds the tag by counting 16
        // back from the end: here 5 + 16 = 21 bytes.
        auto payload = token;
        const auto tag = hex_bytes(row.tag);
        payload.insert(payload.end(), tag.begin(), tag.end());
        EXPECT_TRUE(is_valid_retry(row.version, odcid, header, payload));
        // Differs from the right connection ID only in its last byte, 09 instead of 08.
        EXPECT_FALSE(is_valid_retry(row.version, hex_bytes("8394c8f03e515709"), header, payload));
        const TlsVersion other = row.version == TlsVersion::V1 ? TlsVersion::Draft : TlsVersion::V1;
        // The packet bytes are unchanged; only the key and nonce of the other version's row are
        // used, and that alone must make the tag fail.
        EXPECT_FALSE(is_valid_retry(other, odcid, header, payload));
    }

    // Payloads around the tag's length: a bare tag is a Retry with an empty token.
    const auto header = hex_bytes("ff000000010008f067a5502a4262b5");
    // Token lengths 0 and 1 give payloads of 16 and 17 bytes, the smallest that can be valid.
    for (const std::size_t token_len : {std::size_t{0}, std::size_t{1}}) {
        std::vector<std::uint8_t> packet = header;
        packet.resize(header.size() + token_len, 0x74);
        const auto tag = retry_tag(TlsVersion::V1, odcid, packet);
        std::vector<std::uint8_t> payload(packet.begin() + static_cast<std::ptrdiff_t>(header.size()), packet.end());
        payload.insert(payload.end(), tag.begin(), tag.end());
        EXPECT_TRUE(is_valid_retry(TlsVersion::V1, odcid, header, payload)) << token_len;
    }
    // With 15 bytes there is no room for a tag, so the answer must be false, without reading
    // before the start of the payload.
    EXPECT_FALSE(is_valid_retry(TlsVersion::V1, odcid, header, std::vector<std::uint8_t>(15, 0)));
}

}  // namespace
}  // namespace hallet_proto_tls::crypto::primitives

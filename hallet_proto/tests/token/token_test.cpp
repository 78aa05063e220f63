/*
 * Covers the two kinds of token: retry tokens, which seal the original destination id and issue
 * time for one client address, and reset tokens, which are derived from a connection id with an
 * HMAC key. A retry token opens only with the token key and the source connection id it was sealed
 * under, and the address is judged after that, which is why the tests tell two errors apart. Reset
 * tokens carry no secret state of their own: the same key and id give the same value each time,
 * and that value can also be built from raw bytes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "hallet_proto/shared.hpp"
#include "hallet_proto/token.hpp"
#include "hallet_proto/util/rng.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "support/hex_bytes.hpp"

namespace hallet_proto::token {
namespace {

using hallet_proto_tls::crypto::primitives::HkdfTokenKey;
using hallet_proto_tls::crypto::primitives::HmacSha256Key;
using kestrune::testing::hex_bytes;
using shared::ConnectionId;

const SocketAddress kClientV4 = SocketAddress::v4({192, 0, 2, 1}, 4433);
const SocketAddress kClientV6 = SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4433);
// Whole seconds, so the issue time survives encoding and the decoded token can be compared for
// equality.
const std::chrono::sys_seconds kIssued{std::chrono::seconds(1'700'000'000)};

class RetryTokenTest : public ::testing::Test {
protected:
    const HkdfTokenKey key_{hex_bytes("000102030405060708090a0b0c0d0e0f")};
    const ConnectionId scid_ = new_retry_source_cid();
};

TEST_F(RetryTokenTest, RoundTripsForEitherFamilyAtTheSizeOfItsFields) {
    struct Row {
        SocketAddress client;
        ConnectionId odcid;
        std::size_t size;
    };
    // The size is a fixed part plus the id's length: 32 + 8 = 40 for IPv4, 44 + 0 = 44 and 44 + 20
    // = 64 for IPv6. The fixed parts differ by 12, the difference between a 16-byte and a 4-byte
    // address.
    const Row rows[] = {
        {kClientV4, ConnectionId(hex_bytes("8394c8f03e515708")), 40},
        {kClientV6, ConnectionId(), 44},
        {kClientV6, ConnectionId(std::vector<std::uint8_t>(20, 7)), 64},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        const RetryToken token{.orig_dst_cid = row.odcid, .issued = kIssued};
        const auto bytes = token.encode(key_, row.client, scid_);
        EXPECT_EQ(bytes.size(), row.size);
        EXPECT_EQ(RetryToken::from_bytes(key_, row.client, scid_, bytes.span()), token);
    }
}

TEST_F(RetryTokenTest, RefusesAnyOtherKeyAddressOrDamage) {
    const auto token = RetryToken{.orig_dst_cid = ConnectionId(hex_bytes("01020304")), .issued = kIssued}.encode(
        key_, kClientV6, scid_);
    const std::vector<std::uint8_t> sealed(token.begin(), token.end());
    const HkdfTokenKey other_key(hex_bytes("ff"));
    auto flipped = sealed;
    flipped[3] ^= 1;
    SocketAddress other_port = kClientV6;
    other_port.port = 4434;
    // The first four bytes of the IPv6 client's address with the same port, so the family has to
    // count in the comparison too.
    SocketAddress same_bytes_v4 = SocketAddress::v4({0x20, 0x01, 0x0d, 0xb8}, 4433);

    struct Row {
        const char* name;
        // A reference, so both keys must outlive the table; the rows share the fixture's key
        // instead of copying it.
        const crypto::HandshakeTokenKey& key;
        SocketAddress client;
        ConnectionId scid;
        std::vector<std::uint8_t> bytes;
        RetryTokenError error;
    };
    // Rows with the wrong key, source id or bytes cannot be opened and give Invalid. The last four
    // open correctly and differ only in the client address, scope id and flow label included, so
    // they give AddressMismatch.
    const Row rows[] = {
        {"key of another source CID", key_, kClientV6, new_retry_source_cid(), sealed, RetryTokenError::Invalid},
        {"another token key", other_key, kClientV6, scid_, sealed, RetryTokenError::Invalid},
        {"a changed byte", key_, kClientV6, scid_, flipped, RetryTokenError::Invalid},
        {"cut by one byte", key_, kClientV6, scid_, {sealed.begin(), sealed.end() - 1}, RetryTokenError::Invalid},
        {"15 bytes", key_, kClientV6, scid_, {sealed.begin(), sealed.begin() + 15}, RetryTokenError::Invalid},
        {"empty", key_, kClientV6, scid_, {}, RetryTokenError::Invalid},
        {"another port", key_, other_port, scid_, sealed, RetryTokenError::AddressMismatch},
        {"another family", key_, same_bytes_v4, scid_, sealed, RetryTokenError::AddressMismatch},
        {"a scope id", key_, SocketAddress::v6(kClientV6.ip, 4433, 0, 2), scid_, sealed,
         RetryTokenError::AddressMismatch},
        {"a flow label", key_, SocketAddress::v6(kClientV6.ip, 4433, 9, 0), scid_, sealed,
         RetryTokenError::AddressMismatch},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(RetryToken::from_bytes(row.key, row.client, row.scid, row.bytes), std::unexpected(row.error));
    }
}

TEST_F(RetryTokenTest, RandomBytesOfAnyLengthUpToAHundredAreInvalid) {
    // The fixed seed makes each run try the same bytes. The lengths include 40, 44 and 64, the
    // sizes of genuine tokens in the round-trip test, so length alone cannot be the reason for
    // every refusal.
    util::ConnectionRng rng(util::ConnectionRng::Seed{7});
    for (std::size_t len = 0; len <= 100; ++len) {
        std::vector<std::uint8_t> bytes(len);
        rng.fill(bytes);
        EXPECT_EQ(RetryToken::from_bytes(key_, kClientV4, scid_, bytes), std::unexpected(RetryTokenError::Invalid))
            << len;
    }
}

TEST_F(RetryTokenTest, AClockBeforeTheEpochIssuesAtTheEpoch) {
    // Five seconds before the epoch comes back as 0, not as a negative time or a huge wrapped one.
    // The opened token therefore differs from the one encoded, and only its time is checked.
    const RetryToken early{.orig_dst_cid = ConnectionId(),
                           .issued = std::chrono::sys_seconds(std::chrono::seconds(-5))};
    const auto opened = RetryToken::from_bytes(key_, kClientV4, scid_, early.encode(key_, kClientV4, scid_).span());
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->issued.time_since_epoch().count(), 0);
}

TEST(RetrySourceCid, TwentyRandomBytesThatDoNotRepeat) {
    std::unordered_set<ConnectionId, shared::ConnectionIdHash> seen;
    // Among 100,000 draws of 160 random bits the chance of a repeat is around 2^-128, so a single
    // one means the source is not random.
    for (int i = 0; i < 100'000; ++i) {
        const ConnectionId cid = new_retry_source_cid();
        ASSERT_EQ(cid.size(), 20u);
        ASSERT_TRUE(seen.insert(cid).second) << "repeated after " << i << " draws";
    }
}

TEST(ResetToken, AKeyedFunctionOfTheIdComparedByValue) {
    const HmacSha256Key key(hex_bytes("0102030405060708"));
    const ConnectionId a(hex_bytes("0a0b0c0d"));
    // Differs from the other id in its last byte only, so the whole id has to enter the token.
    const ConnectionId b(hex_bytes("0a0b0c0e"));
    EXPECT_EQ(ResetToken(key, a), ResetToken(key, a));
    EXPECT_NE(ResetToken(key, a), ResetToken(key, b));
    EXPECT_NE(ResetToken(key, a), ResetToken(HmacSha256Key(hex_bytes("01")), a));

    // The first 16 bytes of the MAC.
    std::vector<std::uint8_t> mac(32);
    // HMAC-SHA256 yields 32 bytes, hence the buffer's size; the token keeps the first half.
    key.sign(a.bytes(), mac);
    std::array<std::uint8_t, 16> first{};
    std::copy_n(mac.begin(), 16, first.begin());
    EXPECT_EQ(ResetToken(key, a), ResetToken(first));
    // Equal tokens must hash alike however they were built, or a lookup in an unordered container
    // would miss them.
    EXPECT_EQ(ResetTokenHash{}(ResetToken(key, a)), ResetTokenHash{}(ResetToken(first)));

    // Bytes print in decimal, and the thirteen elements the initializer leaves out are zero.
    EXPECT_EQ(fmt::format("{:?}", ResetToken(std::array<std::uint8_t, 16>{1, 2, 255})),
              "ResetToken([1, 2, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])");
}

}  // namespace
}  // namespace hallet_proto::token

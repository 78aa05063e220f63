/*
 * Exercises two connection ID generators: one whose ids can be checked against a key, and one
 * whose ids are just random bytes of a chosen length. A keyed id is eight bytes, a three-byte
 * nonce followed by five bytes of a check value computed from key and nonce, so validating one
 * needs the key but no list of issued ids. The tests pin that layout with fixed rows, then draw
 * ids in bulk to show that none repeats and that ids outlive one key switch but not two.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "hallet_proto/cid_generator.hpp"
#include "hallet_proto/shared.hpp"
#include "hallet_proto/token.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "support/hex_bytes.hpp"

namespace hallet_proto::cid_generator {
namespace {

using kestrune::testing::hex_bytes;
using kestrune::testing::to_hex;
using shared::ConnectionId;

TEST(HashedConnectionIdGenerator, IdsAreTheNonceAndTheLowBytesOfTheCheckValue) {
    struct Row {
        std::uint64_t key;
        std::array<std::uint8_t, 3> nonce;
        const char* id;
    };
    const Row rows[] = {
        {0, {0, 0, 0}, "0000007d039c8a0f"},
        {0, {1, 2, 3}, "0102030a6577fbe1"},
        {1, {1, 2, 3}, "010203f603c85fa8"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(to_hex(HashedConnectionIdGenerator::cid_for(row.key, row.nonce).bytes()), row.id);
        // This generator never issued the id; holding the same key is enough for it to accept it.
        const HashedConnectionIdGenerator generator(row.key, 1);
        EXPECT_TRUE(generator.validate(ConnectionId(hex_bytes(row.id))).has_value()) << row.id;
    }
}

TEST(HashedConnectionIdGenerator, RefusesIdsOfOtherLengthsAndChangedBytes) {
    HashedConnectionIdGenerator generator;
    const ConnectionId id = generator.generate_cid();
    ASSERT_EQ(id.size(), 8u);
    ASSERT_EQ(generator.cid_len(), 8u);
    EXPECT_EQ(generator.cid_lifetime(), std::nullopt);
    EXPECT_TRUE(generator.validate(id).has_value());

    // The first eight bytes are still a valid id, so a refusal here shows that the length counts
    // and not just a matching prefix.
    std::vector<std::uint8_t> longer(id.bytes().begin(), id.bytes().end());
    longer.push_back(0);
    EXPECT_EQ(generator.validate(ConnectionId(longer)), std::unexpected(InvalidCid{}));
    EXPECT_EQ(generator.validate(ConnectionId(id.bytes().first(7))), std::unexpected(InvalidCid{}));
    EXPECT_EQ(generator.validate(ConnectionId()), std::unexpected(InvalidCid{}));
    // Bytes 0 to 2 are the nonce; the loop flips one bit in each of the five check bytes, which
    // can then no longer match the unchanged nonce.
    for (std::size_t i = 3; i < 8; ++i) {
        std::vector<std::uint8_t> changed(id.bytes().begin(), id.bytes().end());
        changed[i] ^= 0x10;
        EXPECT_EQ(generator.validate(ConnectionId(changed)), std::unexpected(InvalidCid{})) << "byte " << i;
    }
}

TEST(HashedConnectionIdGenerator, NeverRepeatsAnIdAcrossKeySwitchesAndKeepsThePreviousKeysIdsValid) {
    // A key per 1000 ids: five keys, the last two of which still validate.
    constexpr std::size_t kIdsPerKey = 1000;
    HashedConnectionIdGenerator generator(42, kIdsPerKey);
    const hallet_proto_tls::crypto::primitives::HmacSha256Key reset_key(hex_bytes("5eed"));
    // Kept in the order of issue, so an index tells the key: id 2999 is the last of the third key,
    // id 3000 the first of the fourth.
    std::vector<ConnectionId> ids;
    std::unordered_set<ConnectionId, shared::ConnectionIdHash> seen;
    std::unordered_set<token::ResetToken, token::ResetTokenHash> reset_tokens;
    for (std::size_t i = 0; i < 5 * kIdsPerKey; ++i) {
        ids.push_back(generator.generate_cid());
        ASSERT_TRUE(seen.insert(ids.back()).second) << "id " << i << " repeated";
        ASSERT_TRUE(reset_tokens.insert(token::ResetToken(reset_key, ids.back())).second) << "reset token " << i;
    }
    std::size_t valid_old = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const bool valid = generator.validate(ids[i]).has_value();
        if (i >= 3 * kIdsPerKey) {
            ASSERT_TRUE(valid) << "id " << i;
        } else if (valid) {
            ++valid_old;
        }
    }
    // An id of a dropped key could pass only by a chance match of 40 check bits, so an exact zero
    // is a stable expectation.
    EXPECT_EQ(valid_old, 0u);
}

TEST(HashedConnectionIdGenerator, DrawsEachNonceOnceUnderOneKey) {
    // 20,000 random 24-bit nonces would collide about a dozen times; none may.
    HashedConnectionIdGenerator generator(7, HashedConnectionIdGenerator::kDefaultIdsPerKey);
    std::unordered_set<ConnectionId, shared::ConnectionIdHash> seen;
    for (int i = 0; i < 20'000; ++i) ASSERT_TRUE(seen.insert(generator.generate_cid()).second) << i;
}

TEST(RandomConnectionIdGenerator, MakesIdsOfItsLength) {
    for (const std::size_t len : {std::size_t{0}, std::size_t{8}, std::size_t{20}}) {
        RandomConnectionIdGenerator generator(len);
        const ConnectionId a = generator.generate_cid();
        EXPECT_EQ(a.size(), len);
        EXPECT_EQ(generator.cid_len(), len);
        EXPECT_TRUE(generator.validate(a).has_value());
        // Two ids of length zero are equal, so only the longer lengths can be expected to differ.
        if (len > 0) {
            EXPECT_NE(a, generator.generate_cid());
        }
    }
}

}  // namespace
}  // namespace hallet_proto::cid_generator

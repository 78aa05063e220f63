/*
 * Checks the keyed 64-bit hash SipHash-2-4 against published vectors, and that a different key
 * changes the hash of the empty message.
 */
#include "hallet_proto/util/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace hallet_proto::util {
namespace {

// The reference vectors: key 00 01 .. 0f, message 00 01 .. (n-1).
TEST(HalletUtilSipHash, ReferenceVectors) {
    // Each word is eight key bytes read little-endian, so 00 01 .. 07 becomes 0x0706050403020100.
    const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    struct Case {
        std::size_t len;
        std::uint64_t hash;
    };
    // The lengths straddle the eight-byte block: 7 and 15 leave a partial block, 8 leaves none.
    for (const Case c :
         {Case{0, 0x726fdb47dd0e0e31ULL}, Case{1, 0x74f839c593dc67fdULL}, Case{7, 0xab0200f58b01d137ULL},
          Case{8, 0x93f5f5799a932462ULL}, Case{15, 0xa129ca6149be45e5ULL}, Case{63, 0x958a324ceb064572ULL}}) {
        std::vector<std::uint8_t> message(c.len);
        for (std::size_t i = 0; i < c.len; ++i) message[i] = static_cast<std::uint8_t>(i);
        EXPECT_EQ(siphash24(key, message), c.hash) << c.len << " bytes";
    }
    // Another key, another hash.
    EXPECT_NE(siphash24(SipKey{1, 2}, std::vector<std::uint8_t>{}), 0x726fdb47dd0e0e31ULL);
}

}  // namespace
}  // namespace hallet_proto::util

/*
 * Hashes the input in one pass: the key seeds four state words, each little-endian 8-byte word is
 * absorbed in order, then a closing word and four more rounds lead to the XOR fold.
 */
#include "hallet_proto/util/siphash.hpp"

#include <bit>
#include <cstddef>

namespace hallet_proto::util {

namespace {

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() noexcept {
        v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
        v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
    }
    void absorb(std::uint64_t m) noexcept {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

// Needs n <= 8; n = 0 reads nothing and gives 0. Going byte by byte makes the result independent
// of alignment and host byte order.
std::uint64_t load_le64(const std::uint8_t* p, std::size_t n) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

}  // namespace

std::uint64_t siphash24(const SipKey& key, std::span<const std::uint8_t> data) noexcept {
    State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
            key.k1 ^ 0x7465646279746573ULL};
    // For 13 bytes, whole is 8 and 5 remain; at most 7 ever remain, leaving the closing word's top
    // byte free.
    const std::size_t whole = data.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le64(data.data() + i, 8));
    // The last word: the remaining bytes, and the length's low byte on top.
    s.absorb(load_le64(data.data() + whole, data.size() - whole) | std::uint64_t{data.size() & 0xff} << 56);
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace hallet_proto::util

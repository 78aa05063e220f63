#include "hallet_proto/cid_generator.hpp"

#include <algorithm>
#include <bit>
#include <string_view>

#include "common/logging/log.hpp"
#include "hallet_proto/util/rng.hpp"

namespace hallet_proto::cid_generator {

namespace {

constexpr std::string_view kLogTarget = "hallet_proto::cid_generator";

__extension__ typedef unsigned __int128 U128;

std::uint64_t random_u64() {
    std::array<std::uint8_t, 8> bytes{};
    util::csprng_fill(bytes);
    return std::bit_cast<std::uint64_t>(bytes);
}

// H(key, nonce), a 64-bit keyed mix of the nonce.
std::uint64_t check_value(std::uint64_t key, const std::array<std::uint8_t, 3>& nonce) {
    constexpr std::uint64_t kMultiplier = 0xf1357aea2e62a9c5;
    const std::uint64_t x = 0x243f6a8885a308d3 ^ nonce[0];
    const std::uint64_t y = 0x13198a2e03707344 ^ (std::uint64_t{nonce[1]} + 256 * std::uint64_t{nonce[2]});
    const U128 product = static_cast<U128>(x) * y;
    const std::uint64_t m = static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64) ^ 3;
    const std::uint64_t h = (key * kMultiplier + m) * kMultiplier;
    return std::rotl(h, 26);
}

bool checks(std::uint64_t key, const shared::ConnectionId& id) {
    const auto bytes = id.bytes();
    const std::uint64_t h = check_value(key, {bytes[0], bytes[1], bytes[2]});
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < 5; ++i)
        diff |= static_cast<std::uint8_t>(bytes[3 + i] ^ static_cast<std::uint8_t>(h >> (8 * i)));
    return diff == 0;
}

std::array<std::uint8_t, 3> nonce_bytes(std::uint32_t nonce) {
    return {static_cast<std::uint8_t>(nonce), static_cast<std::uint8_t>(nonce >> 8),
            static_cast<std::uint8_t>(nonce >> 16)};
}

}  // namespace

HashedConnectionIdGenerator::HashedConnectionIdGenerator()
    : HashedConnectionIdGenerator(random_u64(), kDefaultIdsPerKey) {}

HashedConnectionIdGenerator::HashedConnectionIdGenerator(std::uint64_t key, std::size_t ids_per_key)
    : key_(key), ids_per_key_(ids_per_key) {
    if (ids_per_key == 0 || ids_per_key > kDefaultIdsPerKey) KLOG_FATAL("{} ids per key", ids_per_key);
}

shared::ConnectionId HashedConnectionIdGenerator::cid_for(std::uint64_t key, const std::array<std::uint8_t, 3>& nonce) {
    const std::uint64_t h = check_value(key, nonce);
    std::array<std::uint8_t, kCidLen> bytes{nonce[0], nonce[1], nonce[2]};
    for (std::size_t i = 0; i < 5; ++i) bytes[3 + i] = static_cast<std::uint8_t>(h >> (8 * i));
    return shared::ConnectionId(bytes);
}

bool HashedConnectionIdGenerator::is_used(std::uint32_t nonce) const {
    if (used_nonces_.empty()) return std::binary_search(listed_nonces_.begin(), listed_nonces_.end(), nonce);
    return ((used_nonces_[nonce / 64] >> (nonce % 64)) & 1) != 0;
}

void HashedConnectionIdGenerator::mark_used(std::uint32_t nonce) {
    if (used_nonces_.empty() && listed_nonces_.size() < kListedNonces) {
        listed_nonces_.insert(std::upper_bound(listed_nonces_.begin(), listed_nonces_.end(), nonce), nonce);
        return;
    }
    if (used_nonces_.empty()) {
        used_nonces_.assign(kNonces / 64, 0);
        for (const std::uint32_t listed : listed_nonces_)
            used_nonces_[listed / 64] |= std::uint64_t{1} << (listed % 64);
        listed_nonces_ = {};
    }
    used_nonces_[nonce / 64] |= std::uint64_t{1} << (nonce % 64);
}

std::uint32_t HashedConnectionIdGenerator::draw_unused_nonce() {
    std::uint32_t nonce = 0;
    // At most half the nonces are used, so a draw is free with probability at least 1/2;
    // after 64 unlucky draws (odds 2^-64) the next free nonce after the last draw is taken.
    for (int attempt = 0; attempt < 64; ++attempt) {
        nonce = nonce_rng_.next_u32() & static_cast<std::uint32_t>(kNonces - 1);
        if (!is_used(nonce)) return nonce;
    }
    while (is_used(nonce)) nonce = (nonce + 1) % kNonces;
    return nonce;
}

void HashedConnectionIdGenerator::take_fresh_key() {
    previous_key_ = key_;
    key_ = random_u64();
    listed_nonces_.clear();
    used_nonces_ = {};
    used_ = 0;
}

shared::ConnectionId HashedConnectionIdGenerator::generate_cid() {
    if (used_ == ids_per_key_) take_fresh_key();
    const std::uint32_t nonce = draw_unused_nonce();
    mark_used(nonce);
    ++used_;
    return cid_for(key_, nonce_bytes(nonce));
}

std::expected<void, InvalidCid> HashedConnectionIdGenerator::validate(const shared::ConnectionId& id) const {
    if (id.size() != kCidLen) return std::unexpected(InvalidCid{});
    if (checks(key_, id) || (previous_key_ && checks(*previous_key_, id))) return {};
    return std::unexpected(InvalidCid{});
}

RandomConnectionIdGenerator::RandomConnectionIdGenerator(std::size_t cid_len) : cid_len_(cid_len) {
    if (cid_len > shared::ConnectionId::kMaxSize) KLOG_FATAL("random connection ids of {} bytes", cid_len);
}

shared::ConnectionId RandomConnectionIdGenerator::generate_cid() {
    std::array<std::uint8_t, shared::ConnectionId::kMaxSize> bytes{};
    util::csprng_fill(std::span(bytes).first(cid_len_));
    return shared::ConnectionId(std::span(bytes).first(cid_len_));
}

std::expected<void, InvalidCid> RandomConnectionIdGenerator::validate(const shared::ConnectionId& id) const {
    if (id.size() != cid_len_) return std::unexpected(InvalidCid{});
    return {};
}

}  // namespace hallet_proto::cid_generator

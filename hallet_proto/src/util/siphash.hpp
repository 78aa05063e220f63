#pragma once

// SipHash-2-4: a keyed 64-bit hash for tables whose keys a peer chooses (its connection ids,
// its addresses, its reset tokens). With a secret random key per table a peer cannot pick
// keys that collide, so no lookup degrades to a scan of one bucket.

#include <cstdint>
#include <span>

namespace hallet_proto::util {

struct SipKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// The hash of `data` under `key` (the 64-bit output of the reference algorithm; the key's
// 16 bytes are k0 then k1, each little-endian).
[[nodiscard]] std::uint64_t siphash24(const SipKey& key, std::span<const std::uint8_t> data) noexcept;

}  // namespace hallet_proto::util

#pragma once

// Comparison of secrets (stateless-reset tokens) in time that depends only on their length.

#include <cstdint>
#include <span>

namespace hallet_proto::constant_time {

// The OR of a[i] ^ b[i] over every position: zero when equal. The inputs must have the same
// length (otherwise the process stops); the loop never ends early.
[[nodiscard]] std::uint8_t constant_time_ne(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace hallet_proto::constant_time

#pragma once

// What the test tools read of a datagram without taking part in its connection: a PROXY v2
// header before it, and the first packet's long header (its version, its type, a Version
// Negotiation's list).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestrune::tools {

inline constexpr std::array<std::uint8_t, 12> kPpv2Signature{0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d,
                                                             0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};

// None when the datagram does not start with the PROXY v2 signature; 0 when it does but
// the header's length runs past the datagram's end; else the header's length.
[[nodiscard]] std::optional<std::size_t> ppv2_prefix_length(std::span<const std::uint8_t> datagram);

struct LongHeader {
    std::uint32_t version = 0;
    std::string_view type;                   // "VN", "Initial", "0-RTT", "Handshake", "Retry"
    std::vector<std::uint32_t> vn_versions;  // a Version Negotiation packet's list
};

// The long header of the datagram's first packet; none for a short header or a stub.
[[nodiscard]] std::optional<LongHeader> read_long_header(std::span<const std::uint8_t> packet);

}  // namespace kestrune::tools

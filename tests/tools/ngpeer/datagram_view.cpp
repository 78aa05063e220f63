/*
 * Works on plain bytes and keeps no state: one function measures a PROXY v2 header in front of a
 * datagram, the other reads version and type from a QUIC long header. A caller can cut off the
 * measured prefix and hand the rest to the second. Both check the size before they index.
 */
#include "datagram_view.hpp"

#include <algorithm>

namespace kestrune::tools {

namespace {

constexpr std::uint32_t kVersion2 = 0x6b3343cf;

std::uint32_t read_u32(std::span<const std::uint8_t> at) {
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

}  // namespace

std::optional<std::size_t> ppv2_prefix_length(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < 16 || !std::equal(kPpv2Signature.begin(), kPpv2Signature.end(), datagram.begin())) {
        return std::nullopt;
    }
    // Bytes 14 and 15 give the big-endian length of what follows the fixed 16 bytes: 0x00 0x0c
    // makes 28 in all.
    const std::size_t length = 16 + (std::size_t{datagram[14]} << 8 | datagram[15]);
    return length <= datagram.size() ? length : 0;
}

std::optional<LongHeader> read_long_header(std::span<const std::uint8_t> packet) {
    if (packet.size() < 7 || (packet[0] & 0x80) == 0) return std::nullopt;
    LongHeader out;
    out.version = read_u32(packet.subspan(1));
    if (out.version == 0) {
        out.type = "VN";
        std::size_t at = 5;
        at += 1U + std::size_t{packet[at]};  // destination connection id
        // A length byte can point past the end; the type is then returned with an empty list.
        if (at >= packet.size()) return out;
        at += 1U + std::size_t{packet[at]};  // source connection id
        for (; at + 4 <= packet.size(); at += 4) out.vn_versions.push_back(read_u32(packet.subspan(at)));
        return out;
    }
    // Version 2 numbers the same four types differently.
    static constexpr std::array<std::string_view, 4> kV1{"Initial", "0-RTT", "Handshake", "Retry"};
    static constexpr std::array<std::string_view, 4> kV2{"Retry", "Initial", "0-RTT", "Handshake"};
    const std::size_t bits = (packet[0] >> 4) & 3U;
    out.type = out.version == kVersion2 ? kV2[bits] : kV1[bits];
    return out;
}

}  // namespace kestrune::tools

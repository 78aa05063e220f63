#include "hallet_proto/endpoint/ppv2.hpp"

#include <algorithm>
#include <array>

namespace hallet_proto::endpoint::ppv2 {

namespace {
constexpr std::array<std::uint8_t, 12> kSignature{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t kFixedLen = 16;  // signature, version and command, family, length
}  // namespace

std::expected<std::size_t, ProxyProtocolDecodeError> get_ppv2_header_len(
    std::span<const std::uint8_t> datagram) noexcept {
    if (datagram.size() < kSignature.size() || !std::equal(kSignature.begin(), kSignature.end(), datagram.begin())) {
        return std::unexpected(ProxyProtocolDecodeError::HeaderSignatureMissing);
    }
    if (datagram.size() < kFixedLen) return std::unexpected(ProxyProtocolDecodeError::UnexpectedEndOfBuffer);
    // Bytes 12 (version, command) and 13 (family, transport) are the gateway's parser's to judge.
    const std::size_t len = kFixedLen + (std::size_t{datagram[14]} << 8 | datagram[15]);
    if (len > datagram.size()) return std::unexpected(ProxyProtocolDecodeError::HeaderLenBiggerThanPacket);
    return len;
}

}  // namespace hallet_proto::endpoint::ppv2

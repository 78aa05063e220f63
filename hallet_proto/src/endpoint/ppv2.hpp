#pragma once

// The length of a PROXY protocol v2 header at the front of a received datagram. A load
// balancer in front of the listener prefixes every datagram with one; the endpoint cuts it
// off before any QUIC processing. Only the length is read here: the header's addresses and
// TLVs are the gateway's to parse.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include <fmt/format.h>

#include "hallet_proto/coding.hpp"

namespace hallet_proto::endpoint::ppv2 {

enum class ProxyProtocolDecodeError : std::uint8_t {
    HeaderSignatureMissing = 0,     // shorter than the 12-byte signature, or another signature
    HeaderLenBiggerThanPacket = 1,  // the stated length runs past the datagram's end
    UnexpectedEndOfBuffer = 2,      // the signature is there, the length field is not
};

// The header's length n (16 + the stated address length), at most the datagram's length.
[[nodiscard]] std::expected<std::size_t, ProxyProtocolDecodeError> get_ppv2_header_len(
    std::span<const std::uint8_t> datagram) noexcept;

}  // namespace hallet_proto::endpoint::ppv2

// The variant name, in either form.
template <>
struct fmt::formatter<hallet_proto::endpoint::ppv2::ProxyProtocolDecodeError> : hallet_proto::coding::TextFormatter {
    auto format(hallet_proto::endpoint::ppv2::ProxyProtocolDecodeError e, fmt::format_context& ctx) const
        -> decltype(ctx.out()) {
        using E = hallet_proto::endpoint::ppv2::ProxyProtocolDecodeError;
        return fmt::format_to(ctx.out(), "{}",
                              e == E::HeaderSignatureMissing      ? "HeaderSignatureMissing"
                              : e == E::HeaderLenBiggerThanPacket ? "HeaderLenBiggerThanPacket"
                                                                  : "UnexpectedEndOfBuffer");
    }
};

/*
 * Decodes the two little-endian lengths of a frame header, derives the padding between body and
 * payload, and rejects a header whose total exceeds the content limit.
 */
#include "common/message/orbel_header.hpp"

#include <fmt/format.h>

#include "common/logging/log.hpp"

namespace kestrune::common::message {

namespace {

constexpr std::string_view kLogTarget = "kestrune_lib::common::message";

std::uint32_t read_u32_le(const std::uint8_t* p) {
    // Each byte is widened to unsigned before its shift, so a high top byte cannot reach a signed
    // int's sign bit. Bytes 28 A0 00 00 read as 41000.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::expected<OrbelHeader, errors::ParseError> OrbelHeader::from_buffer(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kFrameHeaderLength) {
        return std::unexpected(errors::ParseError::buffer_length_too_small(
            fmt::format("Cannot extract length: buffer only {} bytes long", bytes.size())));
    }
    const std::uint32_t body = read_u32_le(bytes.data());
    const std::uint32_t payload = read_u32_le(bytes.data() + 4);
    const std::uint64_t padding = padding_for(body);
    // At most 2^33 + 7: no overflow in 64 bits.
    const std::uint64_t size = std::uint64_t{body} + padding + std::uint64_t{payload};
    // Padding counts toward the limit, the 8 header bytes do not: body 13 and payload 10 give 13 +
    // 3 + 10 = 26. A total equal to the limit passes.
    if (size > kMaxFrameContentLength) {
        return std::unexpected(errors::ParseError::message_length_too_big(
            fmt::format("Stated length are too big: body {}, payload {}", body, payload)));
    }
    KLOG_DEBUG("ORBEL message frame header has size {}", size);
    return OrbelHeader{body, static_cast<std::size_t>(padding), payload};
}

}  // namespace kestrune::common::message

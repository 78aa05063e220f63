#pragma once

// The 8-byte header of an Orbel frame: body length B (u32 LE), payload length P
// (u32 LE). The body is followed by zero padding up to a multiple of 8, then the
// payload. B + padding + P may not exceed kMaxFrameContentLength.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "common/errors/parse_error.hpp"

namespace kestrune::common::message {

inline constexpr std::size_t kFrameHeaderLength = 8;
inline constexpr std::size_t kMaxFrameContentLength = 41000;

// Zero bytes that follow a body of `body_length` bytes: (8 - B mod 8) mod 8.
constexpr std::size_t padding_for(std::size_t body_length) { return (8 - body_length % 8) % 8; }

namespace detail {
// Out of line, so that the accepted path of every frame stays a few loads, comparisons
// and one call: the refusals format their texts, the DEBUG line checks its level.
[[gnu::cold]] errors::ParseError buffer_too_small(std::size_t length);
[[gnu::cold]] errors::ParseError lengths_too_big(std::uint32_t body, std::uint32_t payload);
// DEBUG "ORBEL message frame header has size {}".
void log_frame_size(std::uint64_t size);

inline std::uint32_t read_u32_le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
}  // namespace detail

struct OrbelHeader {
    std::size_t body_length = 0;
    std::size_t padding_length = 0;
    std::size_t payload_length = 0;

    // Decodes the first 8 bytes of `bytes` without copying; the rest is not looked at.
    // Refuses fewer than 8 bytes ("Cannot extract length: buffer only {} bytes long") and
    // B + padding + P above the limit ("Stated length are too big: body {}, payload {}"),
    // summed in 64 bits so that no stated length can wrap into a small frame.
    [[gnu::always_inline]] static std::expected<OrbelHeader, errors::ParseError> from_buffer(
        std::span<const std::uint8_t> bytes) {
        if (bytes.size() < kFrameHeaderLength) [[unlikely]] {
            return std::unexpected(detail::buffer_too_small(bytes.size()));
        }
        const std::uint32_t body = detail::read_u32_le(bytes.data());
        const std::uint32_t payload = detail::read_u32_le(bytes.data() + 4);
        const std::uint64_t padding = padding_for(body);
        const std::uint64_t size = std::uint64_t{body} + padding + std::uint64_t{payload};
        if (size > kMaxFrameContentLength) [[unlikely]] {
            return std::unexpected(detail::lengths_too_big(body, payload));
        }
        detail::log_frame_size(size);
        return OrbelHeader{body, static_cast<std::size_t>(padding), payload};
    }

    // Header, body and padding: the length of an OrbelMessage's buffer.
    [[nodiscard]] std::size_t buffer_length() const { return kFrameHeaderLength + body_length + padding_length; }

    friend bool operator==(const OrbelHeader&, const OrbelHeader&) = default;
};

}  // namespace kestrune::common::message

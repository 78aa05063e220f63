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

struct OrbelHeader {
    std::size_t body_length = 0;
    std::size_t padding_length = 0;
    std::size_t payload_length = 0;

    // Decodes the first 8 bytes of `bytes` without copying; the rest is not looked at.
    static std::expected<OrbelHeader, errors::ParseError> from_buffer(std::span<const std::uint8_t> bytes);

    // Header, body and padding: the length of an OrbelMessage's buffer.
    [[nodiscard]] std::size_t buffer_length() const { return kFrameHeaderLength + body_length + padding_length; }

    friend bool operator==(const OrbelHeader&, const OrbelHeader&) = default;
};

}  // namespace kestrune::common::message

#pragma once

// The QUIC variable-length integer (RFC 9000 section 16): 1, 2, 4 or 8 bytes, the two top
// bits of the first byte giving the length, values below 2^62.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>

#include <fmt/format.h>

#include "hallet_proto/coding.hpp"
#include "hallet_proto/util/bytes.hpp"

namespace hallet_proto::varint {

struct VarIntBoundsExceeded {
    friend bool operator==(VarIntBoundsExceeded, VarIntBoundsExceeded) = default;
};

class VarInt {
public:
    static constexpr std::uint64_t kMax = (std::uint64_t{1} << 62) - 1;

    constexpr VarInt() noexcept = default;
    // Every 32-bit value fits.
    constexpr VarInt(std::uint32_t value) noexcept : value_(value) {}  // NOLINT: widening, as an integer would
    [[nodiscard]] static constexpr std::expected<VarInt, VarIntBoundsExceeded> from_u64(std::uint64_t value) noexcept {
        if (value > kMax) return std::unexpected(VarIntBoundsExceeded{});
        return VarInt(value, 0);
    }
    // For values that are below 2^62 by construction; a larger one stops the process.
    [[nodiscard]] static VarInt from_u64_checked(std::uint64_t value);
    [[nodiscard]] static constexpr VarInt max() noexcept { return VarInt(kMax, 0); }

    [[nodiscard]] constexpr std::uint64_t into_inner() const noexcept { return value_; }
    // The encoded size: 1, 2, 4 or 8 bytes.
    [[nodiscard]] std::size_t size() const noexcept;

    // Accepts forms longer than needed ("40 05" is 5).
    [[nodiscard]] static coding::Decoded<VarInt> decode(coding::Reader& r) noexcept;
    // The shortest form.
    void encode(util::BytesMut& out) const;

    friend constexpr auto operator<=>(VarInt, VarInt) noexcept = default;

private:
    constexpr VarInt(std::uint64_t value, int /*checked*/) noexcept : value_(value) {}
    std::uint64_t value_ = 0;
};

// The encoded size of `value`; a value of 2^62 or more stops the process.
[[nodiscard]] std::size_t size_of(std::uint64_t value);
// Appends `value` in its shortest form; a value of 2^62 or more stops the process.
void write(util::BytesMut& out, std::uint64_t value);
// Reads one varint as a plain integer (inline: frames and headers read many).
[[nodiscard]] inline coding::Decoded<std::uint64_t> read(coding::Reader& r) noexcept {
    const auto first = r.u8();
    if (!first) return std::unexpected(first.error());
    const std::size_t extra = (std::size_t{1} << (*first >> 6)) - 1;
    const auto rest = r.take(extra);
    if (!rest) return std::unexpected(rest.error());
    std::uint64_t value = *first & 0x3f;
    for (const std::uint8_t b : *rest) value = (value << 8) | b;
    return value;
}

}  // namespace hallet_proto::varint

namespace hallet_proto {
using varint::VarInt;
}

template <>
struct fmt::formatter<hallet_proto::varint::VarIntBoundsExceeded> : hallet_proto::coding::TextFormatter {
    auto format(hallet_proto::varint::VarIntBoundsExceeded, fmt::format_context& ctx) const -> decltype(ctx.out()) {
        return fmt::format_to(ctx.out(), "{}", debug ? "VarIntBoundsExceeded" : "value too large for varint encoding");
    }
};

// Decimal for {} and {:?}; {:x} and {:X} give hexadecimal.
template <>
struct fmt::formatter<hallet_proto::varint::VarInt> : fmt::formatter<std::uint64_t> {
    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') {
            ctx.advance_to(++it);
        }
        return fmt::formatter<std::uint64_t>::parse(ctx);
    }
    auto format(hallet_proto::varint::VarInt v, fmt::format_context& ctx) const -> decltype(ctx.out()) {
        return fmt::formatter<std::uint64_t>::format(v.into_inner(), ctx);
    }
};

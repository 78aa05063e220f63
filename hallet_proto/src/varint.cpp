/*
 * Encodes QUIC varints and stops the process on values that do not fit. Writing goes through
 * size_of(), whose answer selects both the width and the length bits; decode() wraps the header's
 * read().
 */
#include "hallet_proto/varint.hpp"

#include "common/logging/log.hpp"

namespace hallet_proto::varint {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::varint";
}  // namespace

VarInt VarInt::from_u64_checked(std::uint64_t value) {
    if (value > kMax) KLOG_FATAL("{} does not fit a varint", value);
    return VarInt(value, 0);
}

std::size_t VarInt::size() const noexcept { return size_of(value_); }

std::size_t size_of(std::uint64_t value) {
    // Two bits of each form hold the length, leaving 6, 14, 30 or 62 for the value: 63 takes one
    // byte, 64 takes two.
    if (value < (std::uint64_t{1} << 6)) return 1;
    if (value < (std::uint64_t{1} << 14)) return 2;
    if (value < (std::uint64_t{1} << 30)) return 4;
    if (value <= VarInt::kMax) return 8;
    KLOG_FATAL("{} does not fit a varint", value);
}

void write(util::BytesMut& out, std::uint64_t value) {
    switch (size_of(value)) {
        case 1: out.put_u8(static_cast<std::uint8_t>(value)); break;
        // 300 becomes 0x412c; the top bits 01 tell read() that one more byte follows.
        case 2: out.put_u16(static_cast<std::uint16_t>(0x4000 | value)); break;
        case 4: out.put_u32(static_cast<std::uint32_t>(0x8000'0000 | value)); break;
        default: out.put_u64(0xc000'0000'0000'0000 | value); break;
    }
}

void VarInt::encode(util::BytesMut& out) const { write(out, value_); }

coding::Decoded<VarInt> VarInt::decode(coding::Reader& r) noexcept {
    const auto value = read(r);
    if (!value) return std::unexpected(value.error());
    // No range check is needed: read() yields at most 6 + 56 bits.
    return VarInt(*value, 0);
}

}  // namespace hallet_proto::varint

#pragma once

// Test vectors are written in hexadecimal, spaces allowed.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ppv2_parser::testing {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
        throw std::invalid_argument("bad hex digit");
    };
    std::vector<std::uint8_t> bytes;
    std::string digits;
    for (char c : hex) {
        if (c != ' ') digits.push_back(c);
    }
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>((nibble(digits[i]) << 4) | nibble(digits[i + 1])));
    }
    return bytes;
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline constexpr std::string_view kSignatureHex = "0d0a0d0a000d0a515549540a";

// Vector A: PROXY, TCP over IPv4, 203.0.113.9:555 -> 10.0.0.5:443, no TLVs.
inline std::vector<std::uint8_t> vector_a() {
    return from_hex("0d0a0d0a000d0a515549540a 2111000c cb007109 0a000005 022b 01bb");
}

// A with `tlvs` appended and its length raised to cover them.
inline std::vector<std::uint8_t> a_with_tlvs(const std::vector<std::uint8_t>& tlvs) {
    auto bytes = concat({vector_a(), tlvs});
    const std::size_t length = bytes.size() - 16;
    bytes[14] = static_cast<std::uint8_t>(length >> 8);
    bytes[15] = static_cast<std::uint8_t>(length & 0xFF);
    return bytes;
}

// The composite private-link TLV of vector E with a chosen form marker.
inline std::vector<std::uint8_t> composite_tlv(std::string_view marker = "30") {
    return from_hex(std::string("ec001f20 00 0000000000000001 ") + std::string(marker) +
                    " 0000000000000abc 000000000000007b 0000 0102");
}

// The TLVs of vector E, before and after its composite.
inline std::vector<std::uint8_t> e_tlvs_before_composite() {
    return from_hex("030004deadbeef ea000901767063652d313233 ea0004024c4852 ec000903000000000000002a 0400020000");
}
inline std::vector<std::uint8_t> e_tlvs_after_composite() { return from_hex("99000178"); }

// Vector E (109 bytes): every known TLV kind and one unknown TLV.
inline std::vector<std::uint8_t> vector_e(std::string_view marker = "30") {
    return a_with_tlvs(concat({e_tlvs_before_composite(), composite_tlv(marker), e_tlvs_after_composite()}));
}

}  // namespace ppv2_parser::testing

/*
 * Converts between hex text and bytes, reporting malformed input as a test failure that does not
 * stop the running test, so callers still get a value back.
 */
#include "support/hex_bytes.hpp"

#include <gtest/gtest.h>

namespace kestrune::testing {

namespace {

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string hex_text(std::string_view hex) {
    const auto bytes = hex_bytes(hex);
    return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (const char c : hex) {
        if (c == ' ' || c == '\n' || c == '\t') continue;
        const int value = nibble(c);
        if (value < 0) {
            ADD_FAILURE() << "bad hex digit '" << c << "' in " << hex;
            return {};
        }
        // -1 means no first digit is waiting. Whitespace is skipped before this point, so it may
        // even split a pair: "0 2" gives 0x02.
        if (high < 0) {
            high = value;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    // Whole bytes before the unpaired digit are still returned: "020" fails the test and gives
    // {0x02}, whereas a bad digit gives an empty vector.
    if (high >= 0) ADD_FAILURE() << "odd number of hex digits in " << hex;
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

}  // namespace kestrune::testing

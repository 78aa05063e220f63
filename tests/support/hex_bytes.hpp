#pragma once

// Byte vectors written as hex in test tables: whitespace is ignored, so a vector can be
// laid out as header, body and padding.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::testing {

// "0200 0000" -> {0x02, 0x00, 0x00, 0x00}; a bad digit or an odd count fails the test.
std::vector<std::uint8_t> hex_bytes(std::string_view hex);
// The same bytes as a string, for payloads held in one.
std::string hex_text(std::string_view hex);
// Lower-case hex without separators.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace kestrune::testing

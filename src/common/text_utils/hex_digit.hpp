#pragma once

// Hexadecimal digits as percent-encodings, TOML escapes and the like write them.

namespace kestrune::common::text_utils {

// The value of one hexadecimal digit of either case; -1 for any other character.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace kestrune::common::text_utils

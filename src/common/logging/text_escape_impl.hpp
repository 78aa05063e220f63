#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::common::logging {

namespace detail {
// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is invalid.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t length = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    const std::uint8_t b1 = byte(i + 1);
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        const std::uint8_t b = byte(i + k);
        if (b < 0x80 || b > 0xBF) return 0;
    }
    return length;
}
}  // namespace detail

template <class Valid, class Invalid>
void for_each_utf8_run(std::string_view text, Valid&& valid, Invalid&& invalid) {
    std::size_t run_start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = detail::utf8_sequence_length(text, i);
        if (length != 0) {
            i += length;
            continue;
        }
        if (i > run_start) valid(text.substr(run_start, i - run_start));
        invalid(text.substr(i, 1));
        ++i;
        run_start = i;
    }
    if (i > run_start) valid(text.substr(run_start, i - run_start));
}

}  // namespace kestrune::common::logging

#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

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

template <class NeedsEscape, class Escape>
void append_utf8_escaped(fmt::memory_buffer& out, std::string_view text, NeedsEscape&& needs_escape, Escape&& escape) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < size) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c < 0x80) {
            if (!needs_escape(c)) {
                ++i;
                continue;
            }
            out.append(data + start, data + i);
            escape(c);
            start = ++i;
            continue;
        }
        const std::size_t length = detail::utf8_sequence_length(text, i);
        if (length != 0) {
            i += length;
            continue;
        }
        out.append(data + start, data + i);
        out.append(kReplacement.data(), kReplacement.data() + kReplacement.size());
        start = ++i;
    }
    out.append(data + start, data + size);
}

}  // namespace kestrune::common::logging

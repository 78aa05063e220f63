#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// True when none of the eight bytes at `data` can need work: each is printable ASCII
// other than '"' and '\\'. Long runs of such bytes (a user agent, a path) are then copied
// a word at a time instead of tested byte by byte.
inline bool plain_ascii_word(const char* data) {
    constexpr std::uint64_t kOnes = 0x0101010101010101U;
    constexpr std::uint64_t kHighs = 0x8080808080808080U;
    std::uint64_t word = 0;
    std::memcpy(&word, data, sizeof word);
    // Nonzero when some byte of `v` is zero (or, below, less than 0x20); only whether
    // there is one counts, so the borrow that may mark a neighbouring byte does no harm.
    const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    const std::uint64_t below_space = (word - kOnes * 0x20U) & ~word & kHighs;
    return ((word & kHighs) | below_space | has_zero(word ^ (kOnes * 0x7FU)) | has_zero(word ^ (kOnes * 0x22U)) |
            has_zero(word ^ (kOnes * 0x5CU))) == 0;
}

// The length of the run of such bytes that `data` starts with: sixteen bytes at a time
// where the processor has SSE2, else eight.
inline std::size_t plain_ascii_run(const char* data, std::size_t size) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i below_space = _mm_set1_epi8(0x1F);
    const __m128i del = _mm_set1_epi8(0x7F);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; size - i >= 16; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        // Compared as signed bytes, everything from 0x80 up is negative: it fails the
        // "above 0x1F" test along with the control characters.
        const __m128i printable = _mm_cmpgt_epi8(bytes, below_space);
        const __m128i special = _mm_or_si128(
            _mm_cmpeq_epi8(bytes, del), _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
        const auto plain = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(special, printable)));
        if (plain != 0xFFFFU) return i + static_cast<std::size_t>(__builtin_ctz(~plain));
    }
#endif
    while (size - i >= 8 && plain_ascii_word(data + i)) i += 8;
    return i;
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
        i += detail::plain_ascii_run(data + i, size - i);
        if (i == size) break;
        const auto c = static_cast<unsigned char>(data[i]);
        if (c < 0x80) {
            if (!needs_escape(c)) {
                ++i;
                continue;
            }
            append_bytes(out, std::string_view(data + start, i - start));
            escape(c);
            start = ++i;
            continue;
        }
        const std::size_t length = detail::utf8_sequence_length(text, i);
        if (length != 0) {
            i += length;
            continue;
        }
        append_bytes(out, std::string_view(data + start, i - start));
        append_bytes(out, kReplacement);
        start = ++i;
    }
    append_bytes(out, std::string_view(data + start, size - start));
}

}  // namespace kestrune::common::logging

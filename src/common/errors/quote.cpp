// Debug quoting: any byte string becomes one printable, double-quoted text that can be
// written to a log line as it stands.

#include <cstdint>

#include "common/errors/error.hpp"

namespace kestrune::common::errors {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence starting at text[pos] and its code point;
// 0 when the bytes there are not one (bad lead byte, missing or wrong continuation bytes,
// overlong form, surrogate or a value past U+10FFFF).
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(pos);
    std::size_t length = 0;
    std::uint8_t low = 0x80;   // bounds of the second byte, which rule out overlong
    std::uint8_t high = 0xbf;  // forms, surrogates and values past U+10FFFF
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code_point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code_point = lead & 0x0f;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code_point = lead & 0x07;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (text.size() - pos < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byte(pos + i);
        const std::uint8_t min = i == 1 ? low : 0x80;
        const std::uint8_t max = i == 1 ? high : 0xbf;
        if (next < min || next > max) return 0;
        code_point = (code_point << 6) | (next & 0x3f);
    }
    return length;
}

// Characters that would break or disguise a log line: the C0 and C1 controls, DEL, the
// line and paragraph separators and the bidirectional controls.
bool is_escaped_control(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0x200e || c == 0x200f ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

void append_unicode_escape(std::string& out, char32_t c) {
    out += "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
        const auto digit = static_cast<unsigned>((c >> shift) & 0xf);
        if (digit != 0 || started || shift == 0) {
            out += kHexDigits[digit];
            started = true;
        }
    }
    out += '}';
}

}  // namespace

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<std::uint8_t>(text[pos]);
        if (byte < 0x80) {
            switch (byte) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\n': out += "\\n"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (is_escaped_control(byte)) {
                        append_unicode_escape(out, byte);
                    } else {
                        out += static_cast<char>(byte);
                    }
            }
            ++pos;
            continue;
        }
        char32_t code_point = 0;
        const std::size_t length = decode_utf8(text, pos, code_point);
        if (length == 0) {
            out += "\\x";
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0xf];
            ++pos;
        } else {
            if (is_escaped_control(code_point)) {
                append_unicode_escape(out, code_point);
            } else {
                out.append(text.substr(pos, length));
            }
            pos += length;
        }
    }
    out += '"';
    return out;
}

}  // namespace kestrune::common::errors

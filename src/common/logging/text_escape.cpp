/*
 * Writes text and floats into a log line's buffer in their escaped or debug form, and offers two
 * small text checks. The message form and the quoted form share append_escaped, which picks the
 * characters to escape and their spelling while append_utf8_escaped walks the bytes. The functions
 * append to what the buffer already holds, so a line can be built piece by piece.
 */
#include "common/logging/text_escape.hpp"

#include <cmath>

namespace kestrune::common::logging {

namespace {

// Appends `text` with control characters escaped; `quote` also escapes `"` and `\`.
void append_escaped(fmt::memory_buffer& out, std::string_view text, bool quote) {
    append_utf8_escaped(
        out, text, [quote](unsigned char c) { return c < 0x20 || c == 0x7F || (quote && (c == '"' || c == '\\')); },
        [&out, quote](unsigned char c) {
            switch (c) {
                case '\n': append_bytes(out, "\\n"); break;
                case '\r': append_bytes(out, "\\r"); break;
                case '\t': append_bytes(out, "\\t"); break;
                case '"': append_bytes(out, "\\\""); break;
                case '\\': append_bytes(out, "\\\\"); break;
                case '\0':
                    if (quote) {
                        append_bytes(out, "\\0");
                        break;
                    }
                    [[fallthrough]];
                default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c); break;
            }
        });
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return !first_invalid_utf8(text).has_value(); }

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = detail::utf8_sequence_length(text, i);
        // Zero also stands for a sequence cut off by the end of the text, and the offset is that
        // of its first byte: "a" followed by a lone 0xC3 gives 1.
        if (length == 0) return i;
        i += length;
    }
    return std::nullopt;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Done by hand so that the result does not depend on the process locale.
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

void append_escaped_message(fmt::memory_buffer& out, std::string_view text) { append_escaped(out, text, false); }

void append_debug_string(fmt::memory_buffer& out, std::string_view text) {
    out.push_back('"');
    append_escaped(out, text, true);
    out.push_back('"');
}

void append_debug_float(fmt::memory_buffer& out, double value) {
    // NaN and infinities leave early, since "inf" has neither a point nor an "e" and would
    // otherwise end up as "inf.0".
    if (std::isnan(value)) {
        append_bytes(out, "NaN");
        return;
    }
    if (std::isinf(value)) {
        append_bytes(out, value < 0 ? "-inf" : "inf");
        return;
    }
    const std::size_t start = out.size();
    fmt::format_to(std::back_inserter(out), "{}", value);
    // The view starts at `start` so that a point in earlier text is not mistaken for one in this
    // number, and is taken after formatting because the buffer may have moved. "3" becomes "3.0",
    // while "0.5" and "1e+30" stay.
    const std::string_view written(out.data() + start, out.size() - start);
    if (written.find_first_of(".e") == std::string_view::npos) append_bytes(out, ".0");
}

}  // namespace kestrune::common::logging

#pragma once

// Text forms shared by the log layouts. Every log line stays one valid UTF-8 line:
// bytes that are not valid UTF-8 become U+FFFD, and control characters from a
// peer's text can neither forge a line nor reach a terminal.

#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace kestrune::common::logging {

bool is_valid_utf8(std::string_view text);
// Offset of the first byte that does not belong to a valid UTF-8 sequence (overlong
// forms, surrogates and code points above U+10FFFF are invalid), or none.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// Whether two texts are equal when ASCII letters are compared without their case (level
// words, header names); other bytes must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Appends `text` with one copy when it fits in the room the buffer has, else as fmt grows
// it: the lines are built from many short pieces, and fmt's general append costs more
// than such a piece's bytes.
inline void append_bytes(fmt::memory_buffer& out, std::string_view text) {
    const std::size_t size = out.size();
    if (out.capacity() - size < text.size()) {
        out.append(text.data(), text.data() + text.size());
        return;
    }
    if (!text.empty()) std::memcpy(out.data() + size, text.data(), text.size());
    out.resize(size + text.size());
}

// A message of the text log: control characters escaped (\n, \r, \t, others \u{1b}).
void append_escaped_message(fmt::memory_buffer& out, std::string_view text);

// A text value in its debug form: between double quotes, with `"`, `\`, \t, \r, \n, \0
// escaped and other control characters as \u{..}.
void append_debug_string(fmt::memory_buffer& out, std::string_view text);

// A float in its debug form: the shortest decimal that reads back, with ".0" added when
// it has neither a point nor an exponent; "inf", "-inf", "NaN".
void append_debug_float(fmt::memory_buffer& out, double value);

// Appends `text` in one pass: ASCII bytes for which `needs_escape(byte)` holds go to
// `escape(byte)`, bytes that are not valid UTF-8 become U+FFFD (one per byte), the rest
// is copied. `needs_escape` may hold only for control characters, DEL, '"' and '\\': runs
// of other printable ASCII are copied without asking it.
template <class NeedsEscape, class Escape>
void append_utf8_escaped(fmt::memory_buffer& out, std::string_view text, NeedsEscape&& needs_escape, Escape&& escape);

}  // namespace kestrune::common::logging

#include "common/logging/text_escape_impl.hpp"

#include "common/config/toml/position_block.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kestrune::common::config::toml {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t line_start_of(std::string_view text, std::size_t offset) {
    const std::size_t lf = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
    return lf == std::string_view::npos ? 0 : lf + 1;
}

// End of the shown line that starts at `start`: before its LF, and before a CR that
// precedes that LF.
std::size_t line_end_of(std::string_view text, std::size_t start) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return text.size();
    if (end > start && text[end - 1] == '\r') --end;
    return end;
}

// The source line as shown on a terminal: a control character from the file (a bare CR,
// ESC, NUL) would move the cursor or start an escape sequence, so each becomes U+FFFD.
// One code point for one keeps the caret column, which counts code points, in place.
std::string printable_line(std::string_view line) {
    std::string shown;
    shown.reserve(line.size());
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
            shown.append("\xEF\xBF\xBD");
        } else {
            shown.push_back(c);
        }
    }
    return shown;
}

}  // namespace

LineColumn locate(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::size_t start = line_start_of(text, offset);
    LineColumn position;
    position.line = 1 + static_cast<std::size_t>(
                            std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
    position.column = 1 + static_cast<std::size_t>(std::count_if(text.begin() + static_cast<std::ptrdiff_t>(start),
                                                                 text.begin() + static_cast<std::ptrdiff_t>(offset),
                                                                 [](char c) { return !is_continuation(c); }));
    return position;
}

std::string position_block(std::string_view text, Span span) {
    const std::size_t begin = std::min(span.begin, text.size());
    const std::size_t end = std::clamp(span.end, begin, text.size());
    const LineColumn position = locate(text, begin);
    const std::size_t start = line_start_of(text, begin);
    const std::size_t line_end = line_end_of(text, start);
    const std::string_view line = text.substr(start, line_end - start);
    // Bytes of the span on this line; at least one caret even on an empty line or at a
    // CR/LF, where the span starts at or past the shown line's end.
    const std::size_t carets = std::max<std::size_t>(
        1, std::min(end, line_end) > begin ? std::min(end, line_end) - begin : 0);
    const std::string number = fmt::format("{}", position.line);
    const std::string gutter(number.size() + 1, ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n", position.line,
                       position.column, gutter, number, printable_line(line), gutter, std::string(position.column, ' '),
                       std::string(carets, '^'));
}

std::string render_error(std::string_view text, Span span, std::string_view message) {
    std::string out = position_block(text, span);
    out.append(message);
    out.push_back('\n');
    return out;
}

}  // namespace kestrune::common::config::toml

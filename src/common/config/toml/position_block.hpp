#pragma once

// The position block that every configuration syntax or reading error shows:
//
//   TOML parse error at line 2, column 12
//     |
//   2 | web-port = 70000
//     |            ^^^^^
//   invalid value: integer `70000`, expected u16
//
// The column counts code points from the start of the line; the carets count the bytes of
// the span, at least one, clipped to the end of the line. A CR before the LF is not part
// of the shown line. The gutter widens with the line number.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/config/toml/document.hpp"

namespace kestrune::common::config::toml {

struct LineColumn {
    std::size_t line = 1;    // 1-based
    std::size_t column = 1;  // 1-based, in code points
};

// Line and column of a byte offset of `text` (clamped to the text).
LineColumn locate(std::string_view text, std::size_t offset);

// The four lines of the block, each ending in LF. `text` is the document text (after a
// BOM, as Document::text() gives it) and `span` an offset range into it.
std::string position_block(std::string_view text, Span span);

// The block followed by `message` and a final LF: the full text of a positioned error.
std::string render_error(std::string_view text, Span span, std::string_view message);

}  // namespace kestrune::common::config::toml

/*
 * Checks how a byte range in a TOML text is turned into the block that shows its line with carets
 * below. A table of cases drives position_block directly, then render_error is checked for how it
 * joins the block and the message. Last, a real parse failure goes through the same rendering, to
 * show that the error's own line and column agree with the printed ones.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/config/toml/document.hpp"
#include "common/config/toml/position_block.hpp"

namespace kestrune::common::config::toml {
namespace {

// One text, the range to mark in it and the complete block expected, including the final LF.
struct BlockCase {
    const char* name;
    std::string text;
    // Byte offsets into text, end excluded. In the first case "[gateway]\n" takes 10 bytes and
    // "web-port = " 11, so 70000 is {21, 26} and starts at column 21 - 10 + 1 = 12.
    Span span;
    std::string expected;
};

TEST(PositionBlock, RendersLineColumnGutterAndCarets) {
    // Columns and carets use different units. In the case with accented letters, {5, 10} covers
    // three code points in five bytes: it starts at column 6 and gets five carets. Carets never
    // leave the line and there is at least one: {12, 16} takes in the CR and LF after 22 but gets
    // two, and an empty range gets one.
    const BlockCase cases[] = {
        {"value on line 2",
         "[gateway]\nweb-port = 70000\n",
         {21, 26},
         "TOML parse error at line 2, column 12\n  |\n2 | web-port = 70000\n  |            ^^^^^\n"},
        {"empty text: the root's empty range gets one caret",
         "",
         {0, 0},
         "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\n"},
        {"column counts code points, carets count bytes",
         "k = \"\xC3\xA9t\xC3\xA9\" # \xC3\xA9\n",
         {5, 10},
         "TOML parse error at line 1, column 6\n  |\n1 | k = \"\xC3\xA9t\xC3\xA9\" # \xC3\xA9\n  |      ^^^^^\n"},
        {"a CR before LF is not part of the line",
         "a = 1\r\nbb = 22\r\n",
         {12, 16},
         "TOML parse error at line 2, column 6\n  |\n2 | bb = 22\n  |      ^^\n"},
        {"the gutter widens with the line number",
         std::string(9, '\n') + "x = 1\n",
         {9, 10},
         "TOML parse error at line 10, column 1\n   |\n10 | x = 1\n   | ^\n"},
        {"a span running past its line is clipped to it",
         "[t]\nk = 1\n",
         {0, 10},
         "TOML parse error at line 1, column 1\n  |\n1 | [t]\n  | ^^^\n"},
        {"end of text: one caret after it",
         "a =",
         {3, 3},
         "TOML parse error at line 1, column 4\n  |\n1 | a =\n  |    ^\n"},
        {"end of text after a final LF: the empty last line",
         "a = [1,\n",
         {8, 8},
         "TOML parse error at line 2, column 1\n  |\n2 | \n  | ^\n"},
        {"a point on an empty line still gets one caret",
         "a = 1\n\nb = 2\n",
         {6, 7},
         "TOML parse error at line 2, column 1\n  |\n2 | \n  | ^\n"},
        {"a point on the LF itself", "abc\n", {3, 4}, "TOML parse error at line 1, column 4\n  |\n1 | abc\n  |    ^\n"},
        {"control characters of the line are shown as U+FFFD, the caret stays put",
         "k = \"a\x1b[2Jb\"\r\x7f\n",
         {9, 10},
         "TOML parse error at line 1, column 10\n  |\n1 | k = \"a\xEF\xBF\xBD[2Jb\"\xEF\xBF\xBD\xEF\xBF\xBD\n  |          ^\n"},
        {"a span beyond the text is clamped",
         "ab",
         {7, 9},
         "TOML parse error at line 1, column 3\n  |\n1 | ab\n  |   ^\n"},
    };
    for (const auto& c : cases) {
        // Names the case in a failure, since the loop goes on after a mismatch.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(position_block(c.text, c.span), c.expected);
    }
}

TEST(PositionBlock, ErrorTextIsTheBlockThenTheMessageEachLineEndingInLf) {
    // "[resolver]\n" is 11 bytes, so {11, 12} is the "[" of the second header. The message is
    // passed without a final LF, and the rendered text ends with one.
    EXPECT_EQ(render_error("[resolver]\n[resolver]\n", Span{11, 12},
                           "invalid table header\nduplicate key `resolver` in document root"),
              "TOML parse error at line 2, column 1\n  |\n2 | [resolver]\n  | ^\n"
              "invalid table header\nduplicate key `resolver` in document root\n");
}

TEST(PositionBlock, ParseErrorsCountLinesAndColumnsAfterALeadingBom) {
    // The BOM is three bytes but takes no column: the value after "k = " is at column 5. render()
    // is given the source with its BOM, and the printed line must not contain it.
    const std::string source = "\xEF\xBB\xBFk = \xC3\xA9\n";
    const auto document = parse(source);
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().line, 1U);
    EXPECT_EQ(document.error().column, 5U);
    EXPECT_EQ(document.error().render(source),
              "TOML parse error at line 1, column 5\n  |\n1 | k = \xC3\xA9\n  |     ^\ninvalid value\n");
}

}  // namespace
}  // namespace kestrune::common::config::toml

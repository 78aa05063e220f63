#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/errors/error.hpp"

namespace kestrune::common::errors {
namespace {

using namespace std::string_literals;

struct QuoteCase {
    std::string input;
    std::string quoted;

    friend void PrintTo(const QuoteCase& c, std::ostream* os) { *os << debug_quote(c.input); }
};

class DebugQuote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(DebugQuote, GivesOneWellFormedQuotedText) { EXPECT_EQ(debug_quote(GetParam().input), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Table, DebugQuote,
    ::testing::Values(QuoteCase{"", R"("")"}, QuoteCase{"plain text", R"("plain text")"},
                      QuoteCase{R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
                      QuoteCase{"a\tb\rc\nd\0e"s, R"("a\tb\rc\nd\0e")"},
                      QuoteCase{"\x1b[31mred\x01\x7f", R"("\u{1b}[31mred\u{1}\u{7f}")"},
                      // Valid UTF-8 is kept, C1 controls, line separators and bidi controls are escaped.
                      QuoteCase{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
                      QuoteCase{"\xc2\x85|\xe2\x80\xa8|\xe2\x80\xae", R"("\u{85}|\u{2028}|\u{202e}")"},
                      // Every byte that is not part of a well-formed sequence stands as \x..
                      QuoteCase{"\xff\xfe", R"("\xff\xfe")"},                   // never valid
                      QuoteCase{"a\x80z", R"("a\x80z")"},                       // lone continuation byte
                      QuoteCase{"a\xe2\x82z", R"("a\xe2\x82z")"},               // truncated sequence
                      QuoteCase{"end\xe2\x82", R"("end\xe2\x82")"},             // truncated at the end
                      QuoteCase{"\xc0\xaf", R"("\xc0\xaf")"},                   // overlong '/'
                      QuoteCase{"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},           // overlong, three bytes
                      QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"},           // surrogate
                      QuoteCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},   // past U+10FFFF
                      QuoteCase{"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""}));  // U+10FFFF itself

// Quoting the result again only has to escape its quotes and backslashes: the result is
// well-formed UTF-8 with no control character, whatever the input.
TEST(DebugQuoteBytes, AnyMegabytesGiveWellFormedText) {
    std::mt19937 random(7);
    std::string input(2 << 20, '\0');
    for (auto& byte : input) byte = static_cast<char>(random());
    const std::string quoted = debug_quote(input);
    ASSERT_GE(quoted.size(), input.size() + 2);

    std::string expected = "\"";
    for (const char c : quoted) {
        if (c == '"' || c == '\\') expected += '\\';
        expected += c;
    }
    expected += '"';
    EXPECT_TRUE(debug_quote(quoted) == expected);
}

}  // namespace
}  // namespace kestrune::common::errors

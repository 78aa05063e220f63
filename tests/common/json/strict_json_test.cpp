/*
 * Tests a JSON parser that accepts one whole value and answers bad input with an error value.
 * Helpers build arrays and objects of a chosen depth to probe both sides of the nesting limit. A
 * parameterized suite runs the refused inputs through one check of the message's content and
 * length, and a last test repeats the length check with a very large string.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json/strict_json.hpp"

namespace kestrune::common::json {
namespace {

// A depth of 2 gives [[]], so the innermost array is empty and counts as a level.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A depth of 2 gives {"k":{"k":1}}. The number inside is not a level: kMaxDepth objects around it
// are still accepted.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"k\":";
    text += "1";
    text += std::string(depth, '}');
    return text;
}

TEST(StrictJson, ReadsOneWholeValue) {
    const auto value = parse_strict(R"({"a": [1, {"b": null}], "c": "d\u00e9", "e": 1.5, "f": true})");
    ASSERT_TRUE(value.has_value()) << value.error().display();
    EXPECT_EQ((*value)["a"][1]["b"], nullptr);
    EXPECT_EQ((*value)["c"], "d\xc3\xa9");
    EXPECT_EQ((*value)["e"], 1.5);
    EXPECT_EQ(*parse_strict("  42 "), 42);
}

TEST(StrictJson, NestingUpToTheLimitIsRead) {
    // The limit is inclusive: exactly kMaxDepth levels pass, while one more is refused in the
    // cases further down.
    EXPECT_TRUE(parse_strict(nested_arrays(kMaxDepth)).has_value());
    EXPECT_TRUE(parse_strict(nested_objects(kMaxDepth)).has_value());
}

struct BadCase {
    const char* name;
    std::string text;
    const char* message_part;

    // GoogleTest finds this friend by argument lookup and prints the case by its name, which keeps
    // inputs of up to 100,000 bytes out of the test output.
    friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

class StrictJsonRefuses : public ::testing::TestWithParam<BadCase> {};

// The refusal has to come back as a value: an exception leaving parse_strict would fail the test
// before the first check.
TEST_P(StrictJsonRefuses, WithAnErrorValue) {
    const auto value = parse_strict(GetParam().text);
    ASSERT_FALSE(value.has_value());
    const std::string& message = value.error().display();
    EXPECT_NE(message.find(GetParam().message_part), std::string::npos) << message.substr(0, 300);
    EXPECT_LE(message.size(), 400U);  // no input is copied whole into a message
}

// HundredThousandOpenOnly is also truncated, yet the depth error is expected, so depth must be
// checked while reading and not after a full parse. LongDuplicateKey looks for the words alone,
// since its key of 4096 bytes cannot fit in a message of at most 400. The closing lambda turns the
// names into test names, so they have to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Inputs, StrictJsonRefuses,
    ::testing::Values(BadCase{"Empty", "", "Invalid JSON"}, BadCase{"NotJson", "hello", "Invalid JSON"},
                      BadCase{"Truncated", R"({"a": [1, 2)", "Invalid JSON"},
                      BadCase{"TrailingText", "{} {}", "Invalid JSON"}, BadCase{"Comment", "{} // c", "Invalid JSON"},
                      BadCase{"InvalidUtf8", "\"\xff\"", "Invalid JSON"},
                      BadCase{"NumberOverflow", "1e999", "Invalid JSON"},
                      BadCase{"ByteOrderMark", "\xEF\xBB\xBF{}", "byte order mark"},
                      BadCase{"DuplicateKey", R"({"a": 1, "a": 2})", "duplicate key \"a\""},
                      BadCase{"DuplicateKeyDeep", R"({"x": [{"y": {"a": 1, "b": 2, "a": 3}}]})", "duplicate key \"a\""},
                      BadCase{"ArraysOneTooDeep", nested_arrays(kMaxDepth + 1), "nesting deeper than 64"},
                      BadCase{"ObjectsOneTooDeep", nested_objects(kMaxDepth + 1), "nesting deeper than 64"},
                      BadCase{"HundredThousandDeep", nested_arrays(100'000), "nesting deeper than 64"},
                      BadCase{"HundredThousandOpenOnly", std::string(100'000, '['), "nesting deeper than 64"},
                      BadCase{"LongDuplicateKey",
                              "{\"" + std::string(4096, 'k') + "\":1,\"" + std::string(4096, 'k') + "\":2}",
                              "duplicate key"},
                      BadCase{"UnterminatedLongString", "\"" + std::string(4096, 'a'), "Invalid JSON"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(StrictJson, TenMegabyteStringIsReadAndNeverCopiedIntoAMessage) {
    // 10 << 20 is 10,485,760 bytes. The size is read through get_ref, which refers to the stored
    // string instead of making another copy.
    const std::string big(10 << 20, 'a');
    const auto value = parse_strict("[\"" + big + "\"]");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ((*value)[0].get_ref<const std::string&>().size(), big.size());

    // Without the closing quote the whole text is one unfinished token, the case where quoting the
    // token would make the message huge.
    const auto unterminated = parse_strict("\"" + big);
    ASSERT_FALSE(unterminated.has_value());
    EXPECT_LE(unterminated.error().display().size(), 400U);
}

}  // namespace
}  // namespace kestrune::common::json

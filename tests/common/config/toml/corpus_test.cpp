// The TOML corpus: every valid/NAME.toml must give the tree of valid/NAME.json (the
// tagged form that check_corpus.py also holds tomllib to), in document order; every
// invalid/NAME.toml must be refused with the exact text of invalid/NAME.err (position
// block and message). KESTRUNE_UPDATE_GOLDEN=1 rewrites the .err files.

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/config/toml/document.hpp"
#include "support/source_tree.hpp"
#include "support/temp_files.hpp"

namespace kestrune::common::config::toml {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using kestrune::testing::read_file;

// Both sides of the comparison go through this function, so equal doubles give equal text however
// they were written: 1e3 and 1000.0 both become "1000". A negative zero becomes "-0", so its sign
// still counts.
std::string float_text(double value) {
    // NaN is handled before to_chars because its sign must not reach the text, and "nan" is the
    // only spelling the comparison uses.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    // Without a precision, to_chars writes the shortest digits that read back as the same double.
    // That is at most 24 characters, so the buffer cannot overflow. The output has no terminating
    // NUL, hence the pointer pair below.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string time_text(const DateTime& dt) {
    std::string text = fmt::format("{:02}:{:02}:{:02}", dt.hour, dt.minute, dt.second);
    // The fraction is cut to microseconds, not rounded: 123456789 ns gives ".123456", and 999 ns
    // gives no fraction at all. Half a second gives ".500000", with its zeros kept.
    if (dt.nanosecond / 1000 != 0) text += fmt::format(".{:06}", dt.nanosecond / 1000);
    return text;
}

std::string date_text(const DateTime& dt) { return fmt::format("{:04}-{:02}-{:02}", dt.year, dt.month, dt.day); }

std::string offset_text(const DateTime& dt) {
    // The sign is split off before dividing. For -30 minutes the hour part is 0, which could not
    // carry a minus, yet the text must be "-00:30". An offset of 0 prints as "+00:00".
    const int minutes = dt.offset_minutes < 0 ? -dt.offset_minutes : dt.offset_minutes;
    return fmt::format("{}{:02}:{:02}", dt.offset_minutes < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

// Values are kept as JSON strings whatever their type. The order "type", then "value" matters
// because the trees are compared as text.
Json scalar(std::string_view type, std::string value) { return Json{{"type", type}, {"value", std::move(value)}}; }

Json tagged(const Item& item) {
    switch (item.kind()) {
        case Kind::table: {
            Json object = Json::object();
            // ordered_json appends a new key at the end, so members keep the order of children(),
            // which is the order under test.
            for (const Item& child : item.children()) object[child.key()] = tagged(child);
            return object;
        }
        case Kind::array: {
            Json array = Json::array();
            for (const Item& child : item.children()) array.push_back(tagged(child));
            return array;
        }
        case Kind::string: return scalar("string", item.as_string());
        case Kind::integer: return scalar("integer", std::to_string(item.as_integer()));
        case Kind::floating: return scalar("float", float_text(item.as_float()));
        case Kind::boolean: return scalar("bool", item.as_boolean() ? "true" : "false");
        case Kind::offset_date_time: {
            const DateTime& dt = item.as_date_time();
            return scalar("datetime", date_text(dt) + "T" + time_text(dt) + offset_text(dt));
        }
        case Kind::local_date_time: {
            const DateTime& dt = item.as_date_time();
            return scalar("datetime-local", date_text(dt) + "T" + time_text(dt));
        }
        case Kind::local_date: return scalar("date-local", date_text(item.as_date_time()));
        case Kind::local_time: return scalar("time-local", time_text(item.as_date_time()));
    }
    // Reached only by a kind the switch does not list.
    return nullptr;
}

// Floats of the expectation in the same shortest form as the parser's side.
void normalise(Json& value) {
    if (value.is_object()) {
        // A table that has a key named `type` is not mistaken for a tagged float: there
        // value["type"] is itself a tagged object, not the string "float". contains() comes first
        // because operator[] would insert a missing key.
        if (value.size() == 2 && value.contains("type") && value["type"] == "float") {
            const std::string text = value["value"].get<std::string>();
            double parsed = 0;
            if (text == "nan") {
                parsed = std::nan("");
            } else if (text == "inf" || text == "-inf") {
                parsed = text[0] == '-' ? -INFINITY : INFINITY;
            } else {
                parsed = std::strtod(text.c_str(), nullptr);
            }
            // An expectation of "5.0" becomes "5", just as the parser's 5.0 does in tagged().
            value["value"] = float_text(parsed);
            return;
        }
        for (auto& [key, child] : value.items()) normalise(child);
    } else if (value.is_array()) {
        for (auto& child : value) normalise(child);
    }
}

// A folder of the corpus, beside this file.
std::vector<fs::path> corpus(std::string_view folder) {
    std::vector<fs::path> files;
    for (const auto& entry :
         fs::directory_iterator(kestrune::testing::source_path("tests/common/config/toml") / folder)) {
        if (entry.path().extension() == ".toml") files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes runs and their failure output repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(TomlCorpus, ValidDocumentsGiveTheExpectedTreeInDocumentOrder) {
    const auto files = corpus("valid");
    // With no files the loop would run zero times and the test would pass without checking
    // anything.
    ASSERT_FALSE(files.empty());
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        const auto document = parse(read_file(path));
        ASSERT_TRUE(document.has_value()) << document.error().render(read_file(path));
        Json expected = Json::parse(read_file(fs::path(path).replace_extension(".json")));
        normalise(expected);
        // Comparing dumps makes member order count, and the indent puts members on separate lines,
        // so a failure shows up as a readable line diff.
        EXPECT_EQ(tagged(document->root()).dump(1), expected.dump(1));
    }
}

TEST(TomlCorpus, InvalidDocumentsAreRefusedWithTheirPositionedMessage) {
    // Only the presence of the variable is tested, so even an empty value or "0" switches
    // rewriting on.
    const bool regenerate = std::getenv("KESTRUNE_UPDATE_GOLDEN") != nullptr;
    const auto files = corpus("invalid");
    ASSERT_FALSE(files.empty());
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        const std::string source = read_file(path);
        const auto document = parse(source);
        // This check comes before the rewriting, so a document that parses stops the test and
        // never gets a golden file.
        ASSERT_FALSE(document.has_value());
        const std::string rendered = document.error().render(source);
        const fs::path golden = fs::path(path).replace_extension(".err");
        if (regenerate) {
            // Binary mode keeps each LF as it is. The temporary stream is flushed and closed at
            // the end of this statement.
            std::ofstream(golden, std::ios::binary) << rendered;
            continue;
        }
        EXPECT_EQ(rendered, read_file(golden));
    }
}

}  // namespace
}  // namespace kestrune::common::config::toml

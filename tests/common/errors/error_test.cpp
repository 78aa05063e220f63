/*
 * Checks how an error chain is built, read back and printed. The ErrorChain tests make chains by
 * wrapping an error in context or from a list of entries, then read back the one-line form, the
 * root and the stored error code. The StartUpReport cases turn plain texts into a chain with
 * chain_of, pass it to format_report and compare the complete multi-line output, spaces and line
 * ends included.
 */
#include <gtest/gtest.h>

#include "common/errors/error.hpp"

namespace kestrune::common::errors {
namespace {

TEST(ErrorChain, ContextBecomesTheOutermostEntry) {
    // Each context call wraps the chain built so far, so the text added last is the one display()
    // shows.
    const Error error = Error("root").context("middle").context("outer");
    EXPECT_EQ(error.display(), "outer");
    EXPECT_EQ(error.alternate(), "outer: middle: root");
    EXPECT_EQ(error.root().text, "root");
    ASSERT_TRUE(error.source().has_value());
    // source() is the chain without its outermost entry, which is why a chain of one has no
    // source.
    EXPECT_EQ(error.source()->alternate(), "middle: root");
    EXPECT_FALSE(Error("only").source().has_value());
}

TEST(ErrorChain, KeepsTheCodeOfASystemError) {
    const auto code = std::make_error_code(std::errc::no_such_file_or_directory);
    const Error error = Error(code).context("Cannot read the configuration file 'x'");
    // This literal is the standard library's message for the code, so the check depends on the
    // platform's wording.
    EXPECT_EQ(error.root().text, "No such file or directory");
    // The code belongs to the root, so find_code has to look past the context text above it.
    EXPECT_EQ(error.find_code(), code);
    EXPECT_FALSE(Error("plain").find_code().has_value());
}

TEST(ErrorChain, FromEntriesKeepsTextsAndCodesAndIsNeverEmpty) {
    const auto code = std::make_error_code(std::errc::connection_reset);
    const Error error = Error::from_entries({{"outer", std::nullopt}, {"root", code}});
    EXPECT_EQ(error.alternate(), "outer: root");
    EXPECT_EQ(error.root().code, code);
    // An empty list still yields one entry, so root() has something to return.
    EXPECT_EQ(Error::from_entries({}).entries().size(), 1U);
}

Error chain_of(std::vector<std::string> texts) {
    std::vector<ErrorEntry> entries;
    for (auto& text : texts) entries.push_back({std::move(text), std::nullopt});
    return Error::from_entries(std::move(entries));
}

struct ReportCase {
    const char* name;
    std::vector<std::string> chain;
    const char* report;

    // GoogleTest finds this friend by argument-dependent lookup and prints the case name when a
    // case fails.
    friend void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }
};

class StartUpReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(StartUpReport, WritesTheChainOutermostFirstWithOneFinalLineEnd) {
    EXPECT_EQ(format_report(chain_of(GetParam().chain)), GetParam().report);
}

// A TOML frame: continuation lines sit under the first line's text, empty lines stay empty.
const std::string kFrame = "TOML parse error at line 1, column 5\n  |\n1 | a = \n  |     ^\n\ninvalid string";

// A single cause is indented by four spaces and gets no number. Two or more are numbered from 0,
// with the number right-aligned to end in column five: four spaces before 9, three before 10.
// Continuation lines are indented to the column where the cause's text starts, four spaces when
// alone and seven when numbered, so the frame's "  |" line has six or nine spaces before the bar.
// A line end that closes a cause is not doubled.
INSTANTIATE_TEST_SUITE_P(
    Causes, StartUpReport,
    ::testing::Values(
        ReportCase{"NoCause", {"Invalid configuration"}, "Error: Invalid configuration\n"},
        ReportCase{"OneCause", {"outer", "root"}, "Error: outer\n\nCaused by:\n    root\n"},
        ReportCase{"ThreeCauses",
                   {"Invalid configuration", "Invalid 'gateway' section", "Invalid 'x' value", "Value cannot be zero"},
                   "Error: Invalid configuration\n\nCaused by:\n    0: Invalid 'gateway' section\n"
                   "    1: Invalid 'x' value\n    2: Value cannot be zero\n"},
        ReportCase{"MultiLineCauseNumbered",
                   {"Cannot read configuration", "Invalid TOML", kFrame},
                   "Error: Cannot read configuration\n\nCaused by:\n    0: Invalid TOML\n"
                   "    1: TOML parse error at line 1, column 5\n         |\n       1 | a = \n"
                   "         |     ^\n\n       invalid string\n"},
        ReportCase{"MultiLineCauseAlone",
                   {"Cannot read configuration", kFrame},
                   "Error: Cannot read configuration\n\nCaused by:\n    TOML parse error at line 1, column 5\n"
                   "      |\n    1 | a = \n      |     ^\n\n    invalid string\n"},
        ReportCase{"CauseEndingInLineEnd", {"outer", "root\n"}, "Error: outer\n\nCaused by:\n    root\n"},
        ReportCase{"TwoDigitNumbersKeepTheColumn",
                   {"o", "c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10\nnext"},
                   "Error: o\n\nCaused by:\n    0: c0\n    1: c1\n    2: c2\n    3: c3\n    4: c4\n"
                   "    5: c5\n    6: c6\n    7: c7\n    8: c8\n    9: c9\n   10: c10\n       next\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kestrune::common::errors

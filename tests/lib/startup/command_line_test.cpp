// The command line of the real binary: which arguments start the configuration read,
// which answer at once, which are refused, with their exit status and output stream.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <stdlib.h>

#include "support/run_process.hpp"
#include "support/temp_files.hpp"

namespace kestrune::lib::startup {
namespace {

using testing::TempDir;

enum class Stream { None, Out, Err };

// One run of the binary. The status sorts the outcomes: 0 for help or version text, 1 for a
// configuration that could not be used, 2 for refused arguments.
struct CliCase {
    std::vector<std::string> args;
    int status;
    Stream stream;        // the one stream written; the other stays empty
    // Borrowed pointer: the strings handed over with c_str() have to outlive the table.
    const char* pattern;  // searched in that stream (ECMAScript)
};

// Each case is a process of its own, judged by its exit status and its two streams. A missing file
// beside -V and an unknown option beside --help still expect status 0, so those requests are
// answered before anything is read or refused.
TEST(CommandLine, ArgumentsGiveStatusStreamAndText) {
    const auto binary = testing::kestrune_binary();
    ASSERT_FALSE(binary.empty()) << "KESTRUNE_BINARY is not set";
    TempDir dir;
    // A file that fails validation: the process always ends after reading it.
    std::ofstream(dir.path() / "bad.toml") << "[gateway]\nquic-idle-timeout = 0\n[resolver]\nurl = \"https://r/\"\n";
    // A directory exists but cannot be read as a file, which gives the last case a different cause
    // from the missing file's.
    std::filesystem::create_directory(dir.path() / "folder");

    // Searched as plain text, not as a regular expression, in the cases with status 2. The leading
    // newlines require a blank line between the error and the usage.
    const std::string refused_usage = "\n\nUsage: kestrune --config <CONFIG_FILE>\n";
    // The double quotes inside the single ones are part of the message. Getting as far as "Invalid
    // configuration" proves that the file was found and read, whichever of the four spellings of
    // the option named it.
    const std::string bad_report =
        "^Error: Error parsing the config file '\"bad.toml\"'\n\nCaused by:\n    0: Invalid configuration";
    const std::string version = R"(^Tarvel - Kestrune \d+\.\d+\.\d+)";
    // An option is not taken as a value, so "--config --bogus" lacks one and exits with 2. An
    // empty string does count as a value: "-c" with "" gets as far as opening the file and exits
    // with 1.
    const CliCase cases[] = {
        {{},
         2,
         Stream::Err,
         "^error: the option '--config <CONFIG_FILE>' is required\n\nUsage: kestrune --config <CONFIG_FILE>\n"},
        {{"-h"},
         0,
         Stream::Out,
         "^Usage: kestrune --config <CONFIG_FILE>\n\nOptions:\n  -c, --config <CONFIG_FILE>  Configuration file\n"
         "  -h, --help                  Print help\n  -V, --version               Print version\n$"},
        {{"--help"}, 0, Stream::Out, "Print help"},
        {{"-V"}, 0, Stream::Out, R"(^Tarvel - Kestrune \d+\.\d+\.\d+\n$)"},
        {{"--version"},
         0,
         Stream::Out,
         R"(^Tarvel - Kestrune \d+\.\d+\.\d+ \(rev:[0-9a-f]{40} \| \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{9} UTC \| (release|debug)\)\n$)"},
        {{"-c", "missing.toml", "-V"}, 0, Stream::Out, version.c_str()},
        {{"--bogus", "-c", "x", "-c", "y", "--help"}, 0, Stream::Out, "^Usage:"},
        {{"--config=bad.toml"}, 1, Stream::Err, bad_report.c_str()},
        {{"-cbad.toml"}, 1, Stream::Err, bad_report.c_str()},
        {{"-c", "bad.toml"}, 1, Stream::Err, bad_report.c_str()},
        {{"--config", "bad.toml"}, 1, Stream::Err, bad_report.c_str()},
        {{"-c", "bad.toml", "--config=bad.toml"},
         2,
         Stream::Err,
         "^error: the option '--config <CONFIG_FILE>' cannot be given more than once\n"},
        {{"--bogus", "-c", "bad.toml"}, 2, Stream::Err, "^error: unknown option '--bogus'\n"},
        {{"-x"}, 2, Stream::Err, "^error: unknown option '-x'\n"},
        {{"-c", "bad.toml", "extra"}, 2, Stream::Err, "^error: unexpected argument 'extra'\n"},
        {{"-c"}, 2, Stream::Err, "^error: the option '--config <CONFIG_FILE>' needs a value\n"},
        {{"--config", "--bogus"}, 2, Stream::Err, "^error: the option '--config <CONFIG_FILE>' needs a value\n"},
        {{"-c", "caf\xE9.toml"}, 2, Stream::Err, "^error: an argument is not valid UTF-8\n"},
        {{"-c", ""},
         1,
         Stream::Err,
         "^Error: Error parsing the config file '\"\"'\n\nCaused by:\n    0: Cannot read the configuration file ''\n"
         "    1: No such file or directory\n$"},
        {{"--config="}, 1, Stream::Err, "Cannot read the configuration file ''\n"},
        {{"-c", "missing.toml"},
         1,
         Stream::Err,
         "^Error: Error parsing the config file '\"missing.toml\"'\n\nCaused by:\n"
         "    0: Cannot read the configuration file 'missing.toml'\n    1: No such file or directory\n$"},
        {{"-c", "folder"}, 1, Stream::Err, "    1: Is a directory\n$"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // The brackets keep an empty argument visible in a failure: "-c" with "" shows as "[-c] []
        // ".
        for (const auto& arg : c.args) shown += "[" + arg + "] ";
        SCOPED_TRACE(shown);
        // The table uses relative names, so the process has to run inside the temporary directory
        // to find them.
        const auto result = testing::run_process(binary, c.args, dir.path());
        // Ends the whole test, not just this case: the status and output of a process that hung
        // would say nothing about its arguments.
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, c.status);
        const std::string& written = c.stream == Stream::Out ? result.out : result.err;
        const std::string& silent = c.stream == Stream::Out ? result.err : result.out;
        // Checked in full, so a stray warning on the other stream fails the case even when the
        // expected text is there.
        EXPECT_TRUE(std::regex_search(written, std::regex(c.pattern))) << written;
        EXPECT_EQ(silent, "");
        if (c.status == 2) {
            EXPECT_NE(written.find(refused_usage), std::string::npos) << written;
        }
    }
}

}  // namespace
}  // namespace kestrune::lib::startup

/*
 * Checks the version texts twice: as returned by the library's functions, and as printed by the
 * built program for -V and --version. Both checks of the long form share one pattern, so the
 * program and the library are held to the same format.
 */
#include "lib/version.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace kestrune::lib {
namespace {

// The number is fixed, while revision, time and build type vary from build to build and are
// matched by shape only.
const std::string kLongVersion =
    R"(2026\.1\.0 \(rev:[0-9a-f]{40} \| \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{9} UTC \| (release|debug)\))";

TEST(Version, ShortAndLongTexts) {
    EXPECT_EQ(kDisplayName, "Tarvel - Kestrune");
    EXPECT_EQ(short_version(), "2026.1.0");
    EXPECT_TRUE(std::regex_match(long_version(), std::regex(kLongVersion))) << long_version();
}

// Standard output and exit status of the built program.
std::pair<std::string, int> run_program(const std::string& arguments) {
    const char* binary = std::getenv("KESTRUNE_BINARY");
    // No real exit status is negative, so -1 cannot be mistaken for a result of the program.
    if (binary == nullptr) return {"", -1};
    FILE* pipe = popen((std::string(binary) + " " + arguments + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return {"", -1};
    std::string out;
    std::array<char, 256> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    // pclose returns a wait status, not the exit code, so it has to be unpacked; a program ended
    // by a signal gives -1.
    const int status = pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(Version, ProgramPrintsItsVersionLinesAndExitsZero) {
    // Skips rather than fails, so the library checks can run without a built program.
    if (std::getenv("KESTRUNE_BINARY") == nullptr) GTEST_SKIP() << "KESTRUNE_BINARY is not set";
    EXPECT_EQ(run_program("-V"), std::make_pair(std::string("Tarvel - Kestrune 2026.1.0\n"), 0));
    const auto [out, status] = run_program("--version");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::regex_match(out, std::regex("Tarvel - Kestrune " + kLongVersion + "\n"))) << out;
}

}  // namespace
}  // namespace kestrune::lib

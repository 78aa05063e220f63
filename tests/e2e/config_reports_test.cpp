// The reports of refused configuration files, byte for byte: every name.toml of
// config_reports/ is given to the real binary (`-c name.toml`, run in that folder), which
// must end with status 1, print nothing on standard output and exactly name.stderr on
// standard error. KESTRUNE_UPDATE_GOLDEN=1 rewrites the .stderr files from the binary.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_process.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path corpus_directory() {
    fs::path here = fs::current_path() / "config_reports";
    if (fs::exists(here)) return here;
    if (const char* root = std::getenv("KESTRUNE_SOURCE_DIR")) return fs::path(root) / "tests" / "e2e" / "config_reports";
    return fs::path(__FILE__).parent_path() / "config_reports";
}

TEST(ConfigReports, EachRefusedFileGivesItsExactReport) {
    const fs::path binary = testing::kestrune_binary();
    ASSERT_FALSE(binary.empty()) << "KESTRUNE_BINARY is not set";
    const fs::path directory = corpus_directory();
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.path().extension() == ".toml") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << directory;

    // The default certificate location must not depend on the account running the test.
    ::setenv("XDG_CONFIG_HOME", "/nonexistent-config-home", 1);
    const bool update = std::getenv("KESTRUNE_UPDATE_GOLDEN") != nullptr;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const auto result = testing::run_process(binary, {"-c", file.filename().string()}, directory);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        fs::path golden = file;
        golden.replace_extension(".stderr");
        if (update) std::ofstream(golden, std::ios::binary) << result.err;
        EXPECT_EQ(result.err, read_file(golden));
    }
}

}  // namespace
}  // namespace kestrune

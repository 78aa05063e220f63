// The reports of refused configuration files, byte for byte: every name.toml of
// config_reports/ is given to the real binary (`-c name.toml`, run in that folder), which
// must end with status 1, print nothing on standard output and exactly name.stderr on
// standard error. KESTRUNE_UPDATE_GOLDEN=1 rewrites the .stderr files from the binary.
// One test per file (Files/ConfigReports.EachRefusedFileGivesItsExactReport/<name>), so
// that CTest runs them side by side.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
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
    if (const char* root = std::getenv("KESTRUNE_SOURCE_DIR"))
        return fs::path(root) / "tests" / "e2e" / "config_reports";
    return fs::path(__FILE__).parent_path() / "config_reports";
}

// The file names of every name.toml of the corpus, sorted.
std::vector<std::string> corpus_files() {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(corpus_directory(), ec)) {
        if (entry.path().extension() == ".toml") files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A test name from a file name: gtest takes letters, digits and underscores only.
std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = fs::path(info.param).stem().string();
    std::replace_if(
        name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) == 0; }, '_');
    return name;
}

TEST(ConfigReportsCorpus, IsNotEmpty) { ASSERT_FALSE(corpus_files().empty()) << corpus_directory(); }

class ConfigReports : public ::testing::TestWithParam<std::string> {};

TEST_P(ConfigReports, EachRefusedFileGivesItsExactReport) {
    const fs::path binary = testing::kestrune_binary();
    ASSERT_FALSE(binary.empty()) << "KESTRUNE_BINARY is not set";
    const fs::path file = corpus_directory() / GetParam();

    // The default certificate location must not depend on the account running the test.
    ::setenv("XDG_CONFIG_HOME", "/nonexistent-config-home", 1);
    const bool update = std::getenv("KESTRUNE_UPDATE_GOLDEN") != nullptr;
    const auto result = testing::run_process(binary, {"-c", file.filename().string()}, file.parent_path());
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    fs::path golden = file;
    golden.replace_extension(".stderr");
    if (update) std::ofstream(golden, std::ios::binary) << result.err;
    EXPECT_EQ(result.err, read_file(golden));
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigReports, ::testing::ValuesIn(corpus_files()), test_name);

}  // namespace
}  // namespace kestrune

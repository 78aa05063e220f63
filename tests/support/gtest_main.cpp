#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

// Each test case runs with HOME and XDG_CONFIG_HOME pointed at a new, empty directory of its
// own (the processes it starts inherit them), removed when it ends: nothing a test writes
// lands in the user's configuration directory, and nothing an earlier test or run left there
// (a self-signed certificate, say) can make a test pass on one machine and fail on another.
class FreshHomePerTest : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo& /*test*/) override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-test-home-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot make a temporary home directory under " << pattern;
            return;
        }
        home_ = pattern;
        const auto config_home = home_ / ".config";
        std::filesystem::create_directory(config_home);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    }

    void OnTestEnd(const ::testing::TestInfo& /*test*/) override {
        if (home_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
        home_.clear();
    }

private:
    std::filesystem::path home_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The listener list takes ownership.
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshHomePerTest);
    return RUN_ALL_TESTS();
}

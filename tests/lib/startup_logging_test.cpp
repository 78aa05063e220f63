/*
 * Checks what the start-up helpers write to the log: the banner, the system information and the
 * configuration hints, and the root span that carries the configured tags. The logging tests
 * install a capture first, call one helper, then compare the captured lines with their level,
 * target or text. The system information is read from paths passed in as an argument, so temporary
 * files take the place of the host's own. The span test needs no capture, since it inspects the
 * returned span directly.
 */
#include "lib/startup_logging.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/version.hpp"
#include "support/log_capture.hpp"
#include "support/test_pki.hpp"

namespace kestrune::lib {
namespace {

using common::logging::Level;

TEST(StartupLogging, BannerFramesTheNameAndTheLongVersion) {
    testing::LogCapture logs;
    log_banner();
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, Level::Info);
    EXPECT_EQ(lines[0].target, "kestrune");
    const std::string& text = lines[0].message;
    // Only the two ends are compared; the text between the name and the version is left open.
    EXPECT_TRUE(text.starts_with(">>>>>>>>>>>>>>>>  Tarvel - Kestrune - ")) << text;
    EXPECT_TRUE(text.ends_with(" - version: " + long_version() + "  <<<<<<<<<<<<<<<<")) << text;
}

TEST(StartupLogging, SystemInfoReadsTheTwoFilesWithTheirFallbacks) {
    testing::TempDir dir;
    // Writes in binary mode so that the bytes reach the file unchanged, and returns the path for
    // use in SystemInfoFiles.
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return dir / name;
    };
    struct Case {
        const char* name;
        // Without a value the file is not created at all, which differs from an empty file.
        std::optional<std::string> ostype;
        std::optional<std::string> os_release;
        std::vector<std::string> lines;
    };
    // The two files fall back differently. An unreadable or non-text ostype still gives a line,
    // with 'N/A', while an unreadable or non-text os-release gives no distro line. An os-release
    // that is readable but lacks PRETTY_NAME gives 'Linux'.
    const std::vector<Case> cases = {
        {"quoted pretty name",
         "Linux\n",
         "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         {"OS Type: 'Linux'", "Linux distro: 'Debian GNU/Linux 12 (bookworm)'"}},
        {"bare pretty name", "Linux\n", "PRETTY_NAME=Alpine\n", {"OS Type: 'Linux'", "Linux distro: 'Alpine'"}},
        {"no pretty name", "Linux\n", "NAME=Something\n", {"OS Type: 'Linux'", "Linux distro: 'Linux'"}},
        {"no os-release", "Linux\n", std::nullopt, {"OS Type: 'Linux'"}},
        {"no ostype", std::nullopt, "PRETTY_NAME=\"X\"\n", {"OS Type: 'N/A'", "Linux distro: 'X'"}},
        {"not text", "Lin\xffux\n", "PRETTY_NAME=\"\xff\"\n", {"OS Type: 'N/A'"}},
    };
    for (const auto& c : cases) {
        testing::LogCapture logs;
        // Both paths start out naming files that do not exist; only the contents a case supplies
        // replace them.
        SystemInfoFiles files{dir / "missing-ostype", dir / "missing-os-release"};
        // The case name is part of the file name, so no case can pick up a file left by an earlier
        // one.
        if (c.ostype) files.ostype = write(std::string(c.name) + ".ostype", *c.ostype);
        if (c.os_release) files.os_release = write(std::string(c.name) + ".os-release", *c.os_release);
        log_system_info(files);
        EXPECT_EQ(logs.messages(Level::Info), c.lines) << c.name;
        for (const auto& line : logs.lines()) EXPECT_EQ(line.target, "kestrune_lib") << c.name;
    }

    // Directories in place of the files read as unreadable ones.
    testing::LogCapture logs;
    log_system_info(SystemInfoFiles{dir.path(), dir.path()});
    EXPECT_EQ(logs.messages(Level::Info), std::vector<std::string>{"OS Type: 'N/A'"});
}

TEST(StartupLogging, HintsKeepTheirOrderAndLevels) {
    testing::LogCapture logs;
    common::config::Config config;
    log_config_hints(config);
    EXPECT_TRUE(logs.lines().empty());

    config.hints.add_hint("deprecated key");
    // The one-argument add_hint records a warning, as the first line below confirms. The other
    // levels are appended straight to the stored list; the cast is defined because config itself
    // is not const.
    auto& entries = const_cast<std::vector<common::config::ConfigHint>&>(config.hints.entries());
    entries.push_back({Level::Info, "an info hint"});
    entries.push_back({Level::Error, "an error hint"});
    log_config_hints(config);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0].message, "deprecated key");
    EXPECT_EQ(lines[0].level, Level::Warn);
    EXPECT_EQ(lines[1].message, "an info hint");
    EXPECT_EQ(lines[1].level, Level::Info);
    EXPECT_EQ(lines[2].message, "an error hint");
    EXPECT_EQ(lines[2].level, Level::Error);
}

TEST(StartupLogging, RootSpanCarriesTheTagsOnlyWhenConfigured) {
    // Without tags the span is none, rather than a span with an empty field.
    EXPECT_TRUE(setup_log_span(std::nullopt).is_none());
    const auto span = setup_log_span("region=eu");
    ASSERT_FALSE(span.is_none());
    EXPECT_EQ(span.data()->name, "");
    EXPECT_EQ(span.data()->target, "kestrune_lib");
    const auto fields = span.data()->recorded_fields();
    ASSERT_EQ(fields.size(), 1U);
    EXPECT_EQ(fields[0].first, "tags");
    EXPECT_EQ(std::get<std::string>(fields[0].second), "region=eu");
}

}  // namespace
}  // namespace kestrune::lib

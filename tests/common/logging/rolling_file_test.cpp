#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <unistd.h>

#include "common/logging/log_writer.hpp"
#include "common/logging/rolling_file.hpp"

namespace kestrune::common::logging {
namespace {

using namespace std::chrono;

// An in-memory directory: file name -> content.
class MemoryFileSystem final : public LogFileSystem {
public:
    std::map<std::string, std::string> files;
    std::set<std::string> failing_renames;  // source names whose rename fails
    int renames = 0;
    int listings = 0;

    class File final : public LogFile {
    public:
        File(MemoryFileSystem& fs, std::string name) : fs_(fs), name_(std::move(name)) {}
        std::uint64_t size() const override { return fs_.files[name_].size(); }
        std::error_code write(std::string_view text) override {
            fs_.files[name_] += text;
            return {};
        }
        std::error_code flush() override { return {}; }

    private:
        MemoryFileSystem& fs_;
        std::string name_;
    };

    static std::string name_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }

    std::error_code open_append(const std::string& path, std::unique_ptr<LogFile>& file) override {
        files[name_of(path)];
        file = std::make_unique<File>(*this, name_of(path));
        return {};
    }
    std::error_code rename(const std::string& from, const std::string& to) override {
        ++renames;
        if (failing_renames.contains(name_of(from))) return std::make_error_code(std::errc::permission_denied);
        auto it = files.find(name_of(from));
        if (it == files.end()) return std::make_error_code(std::errc::no_such_file_or_directory);
        files[name_of(to)] = it->second;
        files.erase(it);
        return {};
    }
    std::error_code remove(const std::string& path) override {
        return files.erase(name_of(path)) ? std::error_code() : std::make_error_code(std::errc::no_such_file_or_directory);
    }
    std::vector<std::string> list(const std::string&) override {
        ++listings;
        std::vector<std::string> names;
        for (const auto& [name, content] : files) names.push_back(name);
        return names;
    }
};

struct Harness {
    std::shared_ptr<MemoryFileSystem> fs = std::make_shared<MemoryFileSystem>();
    system_clock::time_point now = system_clock::time_point(sys_days(year(2025) / 9 / 5) + 10h + 59min + 59s);
    std::vector<std::string> warnings;

    std::unique_ptr<RollingFile> make(RollingPolicy policy) {
        LogClockSeam clock;
        clock.now = [this] { return now; };
        clock.to_local = [](system_clock::time_point t) {  // pin the "local" zone to UTC
            const std::time_t tt = system_clock::to_time_t(t);
            std::tm tm{};
            gmtime_r(&tt, &tm);
            return tm;
        };
        clock.from_local = [](std::tm tm) { return system_clock::from_time_t(timegm(&tm)); };
        auto file = std::make_unique<RollingFile>("/logs", "gateway.log", policy, fs, clock,
                                                  [this](const std::string& w) { warnings.push_back(w); });
        EXPECT_FALSE(file->open());
        return file;
    }
};

TEST(RollingFile, RollsBeforeTheFirstWriteThatFindsTheSizeLimitReached) {
    Harness h;
    auto file = h.make({RollingFrequency::EveryDay, 1000, 3});
    const std::string line(300, 'x');
    for (int i = 0; i < 8; ++i) file->write_line(line);
    // 4 lines (1200 bytes) per file: the fourth write found 900 < 1000 bytes.
    EXPECT_EQ(h.fs->files["gateway.log.1"].size(), 1200U);
    EXPECT_EQ(h.fs->files["gateway.log"].size(), 1200U);
}

TEST(RollingFile, ZeroMaximumSizeMeansNoSizeRolling) {
    Harness h;
    auto file = h.make({RollingFrequency::EveryDay, 0, 3});
    for (int i = 0; i < 10; ++i) file->write_line("line\n");
    EXPECT_EQ(h.fs->files.size(), 1U);
}

TEST(RollingFile, PeriodBoundariesAndLongPauses) {
    struct Case {
        RollingFrequency frequency;
        duration<long> step;
        bool rolls;
    };
    const Case cases[] = {
        {RollingFrequency::EveryHour, 1s, true},      // 10:59:59 -> 11:00:00
        {RollingFrequency::EveryDay, 1s, false},      // same day
        {RollingFrequency::EveryMinute, 1s, true},    // new minute
        {RollingFrequency::EveryDay, 13h + 1s, true}, // next day after a long pause
        {RollingFrequency::EveryHour, 24h, true},     // same hour of another day
    };
    for (const auto& c : cases) {
        Harness h;
        auto file = h.make({c.frequency, 0, 3});
        file->write_line("a\n");
        h.now += c.step;
        file->write_line("b\n");
        EXPECT_EQ(h.fs->files.contains("gateway.log.1"), c.rolls) << static_cast<int>(c.frequency);
    }
}

TEST(RollingFile, KeepsAtMostRotateFilesNewestFirst) {
    for (const std::uint64_t rotate : {0U, 1U, 3U}) {
        Harness h;
        h.fs->files["gateway.log.5"] = "stale";  // a gap: .4 is missing
        auto file = h.make({RollingFrequency::EveryMinute, 0, rotate});
        for (int i = 0; i < 6; ++i) {
            file->write_line(std::to_string(i) + "\n");
            h.now += 1min;
        }
        const std::uint64_t keep = std::max<std::uint64_t>(rotate, 1);
        std::size_t rolled = 0;
        for (const auto& [name, content] : h.fs->files) rolled += name != "gateway.log";
        EXPECT_EQ(rolled, keep) << "rotate=" << rotate;
        EXPECT_EQ(h.fs->files["gateway.log"], "5\n");
        EXPECT_EQ(h.fs->files["gateway.log.1"], "4\n");
        if (keep == 3) {
            EXPECT_EQ(h.fs->files["gateway.log.3"], "2\n");
        }
    }
}

TEST(RollingFile, AFailedRenameOverwritesNothingAndLoggingGoesOn) {
    Harness h;
    h.fs->files["gateway.log.1"] = "older";
    h.fs->files["gateway.log.2"] = "oldest";
    h.fs->failing_renames = {"gateway.log.1"};
    auto file = h.make({RollingFrequency::EveryMinute, 0, 3});
    file->write_line("a\n");
    h.now += 1min;
    file->write_line("b\n");
    EXPECT_EQ(h.fs->files["gateway.log.1"], "older");
    EXPECT_EQ(h.fs->files["gateway.log.3"], "oldest");
    EXPECT_EQ(h.fs->files["gateway.log"], "a\nb\n");
    ASSERT_EQ(h.warnings.size(), 1U);
    EXPECT_EQ(h.warnings[0], "WARNING: Failed to rotate logfile /logs/gateway.log: Permission denied");

    // No retry within the minute; the next roll after it succeeds.
    h.fs->failing_renames.clear();
    h.now += 30s;
    file->write_line("c\n");
    EXPECT_FALSE(h.fs->files.contains("gateway.log.4"));
    h.now += 31s;
    file->write_line("d\n");
    EXPECT_EQ(h.fs->files["gateway.log.1"], "a\nb\nc\n");
    EXPECT_EQ(h.fs->files["gateway.log"], "d\n");
}

TEST(RollingFile, HugeRotateTouchesOnlyExistingFiles) {
    Harness h;
    auto file = h.make({RollingFrequency::EveryMinute, 0, 4294967295ULL});
    for (int i = 0; i < 4; ++i) {
        file->write_line("x\n");
        h.now += 1min;
    }
    EXPECT_EQ(h.fs->listings, 3);
    EXPECT_LE(h.fs->renames, 1 + 2 + 3);
}

TEST(LogWriter, DrainsEveryLineOnFlushAndStop) {
    const auto dir = std::filesystem::temp_directory_path() / ("kestrune-writer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        auto file = std::make_unique<RollingFile>(dir.string(), "gateway.log", RollingPolicy{}, posix_log_file_system(),
                                                  LogClockSeam{}, [](const std::string&) {});
        ASSERT_FALSE(file->open());
        LogWriter writer(std::move(file), LogQueueLimits{200000, 64 << 20});
        for (int i = 0; i < 100000; ++i) writer.push(fmt::format("line {}\n", i));
        writer.flush_and_stop();
        EXPECT_EQ(writer.dropped_total(), 0U);
    }
    std::ifstream in(dir / "gateway.log");
    std::string line;
    std::string last;
    int count = 0;
    while (std::getline(in, line)) {
        last = line;
        ++count;
    }
    EXPECT_EQ(count, 100000);
    EXPECT_EQ(last, "line 99999");
    std::filesystem::remove_all(dir);
}

TEST(LogWriter, AFullQueueDropsTheNewestWithoutBlocking) {
    // A file system whose writes block until released: the worker stalls.
    struct StallingFs final : LogFileSystem {
        std::mutex gate;
        struct File final : LogFile {
            StallingFs& fs;
            explicit File(StallingFs& f) : fs(f) {}
            std::uint64_t size() const override { return 0; }
            std::error_code write(std::string_view) override {
                const std::lock_guard lock(fs.gate);
                return {};
            }
            std::error_code flush() override { return {}; }
        };
        std::error_code open_append(const std::string&, std::unique_ptr<LogFile>& f) override {
            f = std::make_unique<File>(*this);
            return {};
        }
        std::error_code rename(const std::string&, const std::string&) override { return {}; }
        std::error_code remove(const std::string&) override { return {}; }
        std::vector<std::string> list(const std::string&) override { return {}; }
    };
    auto fs = std::make_shared<StallingFs>();
    std::unique_lock stall(fs->gate);
    auto file = std::make_unique<RollingFile>("/x", "gateway.log", RollingPolicy{}, fs, LogClockSeam{},
                                              [](const std::string&) {});
    ASSERT_FALSE(file->open());
    LogWriter writer(std::move(file), LogQueueLimits{10, 1 << 20});
    int accepted = 0;
    for (int i = 0; i < 100; ++i) accepted += writer.push("line\n");
    EXPECT_LE(accepted, 11);  // the worker may have taken one line before stalling
    EXPECT_EQ(writer.dropped_total(), static_cast<std::uint64_t>(100 - accepted));
    // A worker stuck in a write does not keep the owner from going on.
    writer.flush_and_stop(milliseconds(50));
    stall.unlock();
}

}  // namespace
}  // namespace kestrune::common::logging

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "common/logging/log_writer.hpp"
#include "common/logging/rolling_file.hpp"
#include "support/memory_log_file_system.hpp"
#include "support/temp_files.hpp"

namespace kestrune::common::logging {
namespace {

using namespace std::chrono;

using MemoryFileSystem = testing::MemoryLogFileSystem;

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

TEST(RollingFile, AFileFoundFullAtStartIsRolledAtTheFirstWrite) {
    Harness h;
    h.fs->files["gateway.log"] = std::string(1000, 'o');
    auto file = h.make({RollingFrequency::EveryDay, 1000, 3});
    file->write_line("new\n");
    EXPECT_EQ(h.fs->files["gateway.log.1"], std::string(1000, 'o'));
    EXPECT_EQ(h.fs->files["gateway.log"], "new\n");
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
        {RollingFrequency::EveryHour, 1s, true},       // 10:59:59 -> 11:00:00
        {RollingFrequency::EveryDay, 1s, false},       // same day
        {RollingFrequency::EveryMinute, 1s, true},     // new minute
        {RollingFrequency::EveryDay, 13h + 1s, true},  // next day after a long pause
        {RollingFrequency::EveryHour, 24h, true},      // same hour of another day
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
    struct Case {
        std::uint64_t rotate;
        std::map<std::string, std::string> expected;  // every file at the end
    };
    // Before: a gap at .1, a file at .2 and a stale .5 beyond every kept range, which
    // rolling never touches.
    const Case cases[] = {
        {0, {{"gateway.log", "5\n"}, {"gateway.log.1", "4\n"}, {"gateway.log.2", "old2"}, {"gateway.log.5", "stale"}}},
        {1, {{"gateway.log", "5\n"}, {"gateway.log.1", "4\n"}, {"gateway.log.2", "old2"}, {"gateway.log.5", "stale"}}},
        {3,
         {{"gateway.log", "5\n"},
          {"gateway.log.1", "4\n"},
          {"gateway.log.2", "3\n"},
          {"gateway.log.3", "2\n"},
          {"gateway.log.5", "stale"}}},
    };
    for (const auto& c : cases) {
        Harness h;
        h.fs->files["gateway.log.2"] = "old2";
        h.fs->files["gateway.log.5"] = "stale";
        auto file = h.make({RollingFrequency::EveryMinute, 0, c.rotate});
        for (int i = 0; i < 6; ++i) {
            file->write_line(std::to_string(i) + "\n");
            h.now += 1min;
        }
        EXPECT_EQ(h.fs->files, c.expected) << "rotate=" << c.rotate;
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

TEST(RollingFile, AWriteFailureDropsTheLineWarnsOncePerStreakAndLoggingGoesOn) {
    Harness h;
    auto file = h.make({RollingFrequency::EveryDay, 0, 3});
    const std::string warning = "WARNING: Failed to write logfile /logs/gateway.log: No space left on device";
    // As the worker does: a flush whenever the queue runs empty.
    const auto write = [&](std::string_view line) {
        file->write_line(line);
        file->flush();
    };
    write("a\n");
    h.fs->write_error = std::make_error_code(std::errc::no_space_on_device);
    write("b\n");
    write("c\n");
    h.fs->write_error.clear();
    write("d\n");
    h.fs->write_error = std::make_error_code(std::errc::no_space_on_device);
    write("e\n");
    EXPECT_EQ(h.fs->files["gateway.log"], "a\nd\n");
    EXPECT_EQ(h.warnings, (std::vector<std::string>{warning, warning}));
}

// A real file that hits the process's file-size limit: the write stops inside a line.
// The line after it must start on a line of its own. Runs in a child: the limit is
// process-wide.
TEST(RollingFile, AfterAShortWriteTheNextLineStartsAfresh) {
    const testing::TempDir temp;
    const auto& dir = temp.path();
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t unlimited = limit.rlim_cur;
        int warnings = 0;
        RollingFile file(dir.string(), "gateway.log", RollingPolicy{}, posix_log_file_system(), LogClockSeam{},
                         [&](const std::string&) { ++warnings; });
        if (file.open()) std::_Exit(2);
        limit.rlim_cur = 50;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        for (const char* line : {"first line of thirty bytes...\n", "second line, cut in the middle\n",
                                 "third line, refused outright.\n"}) {
            file.write_line(line);
            file.flush();
        }
        limit.rlim_cur = unlimited;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        file.write_line("fourth line\n");
        file.flush();
        std::_Exit(warnings == 1 ? 0 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(dir / "gateway.log");
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string second = "second line, cut in the middle\n";
    EXPECT_EQ(content, "first line of thirty bytes...\n" + second.substr(0, 20) + "\nfourth line\n");
}

// A file system whose writes block while the test holds the gate: the worker stalls.
struct StallingFileSystem final : LogFileSystem {
    std::mutex gate;
    struct File final : LogFile {
        StallingFileSystem& fs;
        explicit File(StallingFileSystem& f) : fs(f) {}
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

TEST(LogWriter, AFullQueueDropsTheNewestWithoutBlockingAndReportsTheCount) {
    struct Case {
        LogQueueLimits limits;
        int most_accepted;  // the worker may take one line before it stalls
    };
    const Case cases[] = {{{10, 1 << 20}, 11}, {{1000, 60}, 13}};  // "line\n" is 5 bytes
    for (const auto& c : cases) {
        auto fs = std::make_shared<StallingFileSystem>();
        auto warnings = std::make_shared<std::vector<std::string>>();
        std::unique_lock stall(fs->gate);
        auto file = std::make_unique<RollingFile>("/x", "gateway.log", RollingPolicy{}, fs, LogClockSeam{},
                                                  [warnings](const std::string& w) { warnings->push_back(w); });
        ASSERT_FALSE(file->open());
        LogWriter writer(std::move(file), c.limits);
        int accepted = 0;
        for (int i = 0; i < 100; ++i) accepted += writer.push("line\n");
        EXPECT_LE(accepted, c.most_accepted);
        const auto dropped = writer.dropped_total();
        EXPECT_EQ(dropped, static_cast<std::uint64_t>(100 - accepted));
        stall.unlock();
        writer.flush_and_stop(std::chrono::seconds(60));
        EXPECT_EQ(*warnings, std::vector<std::string>{
                                 fmt::format("WARNING: Dropped {} lines of logfile /x/gateway.log", dropped)});
    }
}

// "gateway.log" in `fs`, opened with the default policy and no warnings kept; none when it
// cannot be opened.
std::unique_ptr<RollingFile> open_gateway_log(const std::shared_ptr<MemoryFileSystem>& fs) {
    auto file = std::make_unique<RollingFile>("/logs", "gateway.log", RollingPolicy{}, fs, LogClockSeam{},
                                              [](const std::string&) {});
    if (file->open()) return nullptr;
    return file;
}

// A stream of lines that never lets the queue run empty still reaches the file, in order:
// producers wake only an idle worker, so a lingering one must come for the lines by itself.
TEST(LogWriter, AStreamThatNeverPausesReachesTheFileInOrder) {
    auto fs = std::make_shared<MemoryFileSystem>();
    auto file = open_gateway_log(fs);
    ASSERT_TRUE(file);
    LogWriter writer(std::move(file));
    constexpr int kLines = 1000;  // far below the queue's limits: none of them can be dropped
    std::string expected;
    for (int i = 0; i < kLines; ++i) expected += fmt::format("line {}\n", i);
    const auto written = [&] { return fs->content("gateway.log").size() >= expected.size(); };
    const auto deadline = steady_clock::now() + 60s;
    for (int pushed = 0; (pushed % 256 != 0 || !written()) && steady_clock::now() < deadline; ++pushed) {
        (void)writer.push(fmt::format("line {}\n", pushed));
    }
    EXPECT_TRUE(fs->content("gateway.log").starts_with(expected));
    writer.flush_and_stop();
}

// Bursts that the worker writes by itself, the next one pushed while it still lingers after
// the last write (no producer wakes it then) or once it has gone idle, then a burst the stop
// must write: every line reaches the file once, in order, and nothing waits for a wake-up
// that never comes.
TEST(LogWriter, BurstsReachTheFileWhetherTheWorkerLingersOrIdlesAndTheStopWritesTheRest) {
    auto fs = std::make_shared<MemoryFileSystem>();
    auto file = open_gateway_log(fs);
    ASSERT_TRUE(file);
    LogWriter writer(std::move(file));
    std::string expected;
    int next = 0;
    const auto burst = [&](int lines) {
        for (int i = 0; i < lines; ++i, ++next) {
            const std::string line = fmt::format("line {}\n", next);
            expected += line;
            ASSERT_TRUE(writer.push(line));
        }
    };
    const auto written = [&] {
        const auto deadline = steady_clock::now() + 60s;
        while (fs->content("gateway.log") != expected && steady_clock::now() < deadline) std::this_thread::yield();
        return fs->content("gateway.log");
    };
    for (const int lines : {1, 3, 200, 1}) {
        burst(lines);
        EXPECT_EQ(written(), expected);
    }
    burst(50);
    writer.flush_and_stop();
    EXPECT_EQ(fs->content("gateway.log"), expected);
}

}  // namespace
}  // namespace kestrune::common::logging

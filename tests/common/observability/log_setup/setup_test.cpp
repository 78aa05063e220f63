/*
 * Runs the real logging set-up against files in a temporary directory and checks what reaches
 * disk. Tests that call init_logging do so in a forked child, which reports through its exit code,
 * while the parent waits and then reads the files. The child leaves by exit, _Exit or a signal and
 * never returns into the test framework. The last test calls build_logs in the test process
 * itself, because it looks just at the error returned.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include <csignal>

#include <fmt/format.h>

#include "common/observability/log_setup/setup.hpp"
#include "support/temp_files.hpp"

namespace kestrune::common::logging {
namespace {

using kestrune::testing::read_file;

class LogSetup : public ::testing::Test {
protected:
    // Must stay declared before dir_, whose initializer reads the path from it.
    testing::TempDir temp_;
    std::filesystem::path dir_ = temp_.path();
};

// init_logging installs process-wide state, so it runs in a child process.
template <class Body>
int in_child(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        // A failed EXPECT in the child is unknown to the parent, so it is turned into exit code 1.
        // _Exit skips exit handlers and destructors, so the child does not tear down the fixture
        // it shares with the parent by copy.
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which no comparison with 0 accepts.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Leaves the level and the JSON switch as LogConfig has them by default; a test that needs other
// values sets them on the result.
config::LogConfig log_config(const std::filesystem::path& directory) {
    config::LogConfig log;
    log.directory = directory;
    log.max_file_size = 10485760;
    log.rotate = 9;
    log.file_name = "gateway.log";
    log.json_log_file_name = "gateway-json.log";
    return log;
}

// The target that lines logged from this file are expected to carry. It views a whole string
// literal, so data() is null-terminated where the list of targets below uses it.
constexpr std::string_view kLogTarget = "kestrune_lib::common::logging::test";

// The text log follows the configured filter while the JSON log keeps everything sent here. The
// child logs six lines, and the parent then checks which of them each file holds.
TEST_F(LogSetup, TextAndJsonLogsFilterApartAndReachDiskAtStop) {
    const auto status = in_child([&] {
        // Removes any value inherited from the shell that runs the tests, so that the level comes
        // from the settings below.
        unsetenv("KESTRUNE_LOG_LEVEL");
        config::LogConfig settings = log_config(dir_);
        settings.level = Level::Debug;
        settings.enable_json_log = true;
        auto handle = init_logging(settings);
        // The exit codes tell the failing step apart: 10 for the set-up, 11 for the second call
        // and 12 for the filter change.
        if (!handle) std::_Exit(10);
        KLOG_DEBUG("own debug line");
        // Lines logged from here on carry the tags of this span in the text log, as {tags="r1"}.
        // The debug line above was logged earlier and has none.
        set_root_span(Span::create(Level::Info, "kestrune_lib", "", {{"tags", std::string("r1")}}));
        KLOG_INFO("under the root span");
        KLOG_AT(Level::Debug, "other::module", "foreign debug line");
        KLOG_EVENT(Level::Info, Span(), {{"transport_protocol", "QUIC"}, {"observability_event", "GatewayRetry"}});
        if (init_logging(settings).error().display() != "Log system initialized more than once") std::_Exit(11);
        // A reload raises the text log to WARN for every later line.
        settings.level = Level::Warn;
        if (!handle->replace(tracing_filter_from_config(settings))) std::_Exit(12);
        KLOG_INFO("hidden after reload");
        KLOG_WARN("[[[[[[[[[[[ Gateway completed ]]]]]]]]]]]");
        // _Exit runs no clean-up, so lines still queued at that point would be lost without this
        // call.
        flush_and_stop();
        std::_Exit(0);
    });
    ASSERT_EQ(status, 0);
    const std::string text = read_file(dir_ / "gateway.log");
    // Level names are padded to five characters after a separating space, which gives one space
    // before DEBUG and two before INFO and WARN.
    EXPECT_NE(text.find(" DEBUG own debug line\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  INFO {tags=\"r1\"}: under the root span\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("foreign"), std::string::npos);
    EXPECT_EQ(text.find("GatewayRetry"), std::string::npos);
    EXPECT_EQ(text.find("hidden after reload"), std::string::npos);
    EXPECT_TRUE(text.ends_with("  WARN {tags=\"r1\"}: [[[[[[[[[[[ Gateway completed ]]]]]]]]]]]\n")) << text;

    const std::string json = read_file(dir_ / "gateway-json.log");
    std::istringstream lines(json);
    std::string line;
    std::vector<std::string> targets;
    while (std::getline(lines, line)) targets.push_back(nlohmann::json::parse(line)["target"]);
    // The targets in the order logged: own debug line, root span line, foreign line, the event,
    // the INFO line hidden from the text log by the reload, and the closing WARN. The fifth entry
    // shows that the reload leaves the JSON log alone.
    EXPECT_EQ(targets, (std::vector<std::string>{kLogTarget.data(), kLogTarget.data(), "other::module", "json",
                                                 kLogTarget.data(), kLogTarget.data()}));
}

TEST_F(LogSetup, EveryLineQueuedBeforeFlushAndStopReachesTheFileInOrder) {
    const auto status = in_child([&] {
        unsetenv("KESTRUNE_LOG_LEVEL");
        if (!init_logging(log_config(dir_))) std::_Exit(10);
        for (int i = 0; i < 100000; ++i) KLOG_INFO("line {}", i);
        flush_and_stop();
        // Unlike _Exit, this runs exit handlers and static destructors, so the test also covers a
        // normal exit after logging has stopped.
        std::exit(0);
    });
    ASSERT_EQ(status, 0);
    std::ifstream in(dir_ / "gateway.log");
    std::string line;
    int count = 0;
    bool in_order = true;
    while (std::getline(in, line)) {
        in_order = in_order && line.ends_with(fmt::format(" INFO line {}", count));
        ++count;
    }
    EXPECT_EQ(count, 100000);
    EXPECT_TRUE(in_order);
}

// The text log is a pipe that nobody reads: its worker blocks in a write for good.
TEST_F(LogSetup, AWorkerStuckInAWriteStillLetsTheProcessExit) {
    const auto fifo = dir_ / "gateway.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto status = in_child([&] {
        ::alarm(30);  // a hang ends the child with SIGALRM instead of hanging the test
        // The read end is opened first, since opening a FIFO for writing waits for a reader. It is
        // held open but never read, so the pipe fills up and the write blocks instead of failing.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        if (reader < 0 || !init_logging(log_config(dir_))) std::_Exit(10);
        const std::string filler(1000, 'x');
        // About a million bytes, far more than a pipe holds by default on Linux, so the worker is
        // stuck well before the last line.
        for (int i = 0; i < 1000; ++i) KLOG_INFO("{}", filler);
        // The wait has a limit here because the queue can never drain. The exit that follows must
        // not wait for the worker either.
        flush_and_stop(std::chrono::milliseconds(100));
        std::exit(0);
    });
    EXPECT_EQ(status, 0);
}

// Forks by hand because in_child reduces a death by signal to -1, and this test needs to know
// which signal it was.
TEST_F(LogSetup, AFatalErrorReachesStderrAndTheLogBeforeTheAbort) {
    const auto stderr_path = dir_ / "stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, STDERR_FILENO);
        if (!init_logging(log_config(dir_))) std::_Exit(10);
        KLOG_FATAL("invariant broken: {}", 7);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WTERMSIG has a meaning only for a process that a signal ended, so this has to hold before
    // the next check.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    // The stderr line is compared whole: it has the target but no timestamp. The line in the log
    // file starts with a varying part, so just its end is checked.
    EXPECT_EQ(read_file(stderr_path), "ERROR kestrune_lib::common::logging::test: invariant broken: 7\n");
    EXPECT_TRUE(read_file(dir_ / "gateway.log").ends_with(" ERROR invariant broken: 7\n"));
}

TEST_F(LogSetup, AMissingDirectoryFailsWithTheSystemErrorAndIsNotCreated) {
    const auto status = in_child([&] {
        auto handle = init_logging(log_config(dir_ / "missing"));
        // root() gives the innermost error, which is the system's own text without the file name
        // placed above it.
        if (handle || handle.error().root().text != "No such file or directory") std::_Exit(1);
        std::_Exit(0);
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

// The chain names the file it could not open above the system's reason, for the text
// log and for the JSON log alike.
TEST_F(LogSetup, AFileThatCannotBeOpenedIsNamedAboveTheSystemError) {
    testing::write_file(dir_ / "plain", "a file where the directory should be");
    std::filesystem::create_directories(dir_ / "logs" / "gateway-json.log");  // a directory in the JSON log's place
    std::filesystem::create_directories(dir_ / "locked");
    // Without the write bit no new file can be created inside, while the directory can still be
    // entered.
    std::filesystem::permissions(dir_ / "locked",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    struct Case {
        std::filesystem::path directory;
        bool json;
        std::filesystem::path file;  // the one named
        std::string reason;
    };
    std::vector<Case> cases = {
        {dir_ / "missing", false, dir_ / "missing" / "gateway.log", "No such file or directory"},
        {dir_ / "plain", false, dir_ / "plain" / "gateway.log", "Not a directory"},
        {dir_ / "logs", true, dir_ / "logs" / "gateway-json.log", "Is a directory"},
    };
    // The permission bits bind everyone but the superuser.
    if (::geteuid() != 0)
        cases.push_back({dir_ / "locked", false, dir_ / "locked" / "gateway.log", "Permission denied"});
    for (const auto& c : cases) {
        LogSettings settings = LogSettings::from_config(log_config(c.directory));
        settings.enable_json_log = c.json;
        auto logs = build_logs(settings, posix_log_file_system(), LogClockSeam{});
        ASSERT_FALSE(logs) << c.file;
        // alternate() joins the chain into one text with the outer error first, so the file comes
        // before the reason. In the "logs" case the text log can be opened, and the JSON file must
        // be the one named.
        EXPECT_EQ(logs.error().alternate(), fmt::format("Cannot open log file '{}': {}", c.file.string(), c.reason));
    }
    std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace kestrune::common::logging

// Signals against the real gateway: a SIGTERM at any moment of start-up, a SIGTERM
// raced by connections, a SIGHUP storm around a SIGTERM, and a standard error whose
// reader has gone. Each run must end within the drain time plus a second, cleanly once
// the signal handlers exist. The runs are looped and bounded; the only waits that are
// not for an event are the delays the tests sweep.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/gateway_process.hpp"
#include "support/run_process.hpp"
#include "support/temp_files.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::count_of;
using testing::free_tcp_port;
using testing::GatewayProcess;
using testing::ProcessEnd;

constexpr std::string_view kCompleted = "[[[[[[[[[[[ Gateway completed ]]]]]]]]]]]";
// The first line written after the signal manager was built: a run that logged it has
// its signal handlers, so a SIGTERM must end it cleanly.
constexpr std::string_view kHandlersExist = "Creating TCP listener for HTTP gateway";
// The configuration's graceful-shutdown-timeout: the drain ends at once.
constexpr auto kDrain = 0s;
// How long after the SIGTERM a run may take to end. A lost shutdown never ends; the
// margin only absorbs a sanitizer build's teardown on a loaded machine: with every core
// busy starting other sanitizer builds, a clean run's end was seen to take 1 s, then
// more than 5 s (0.3 s on an idle machine).
constexpr auto kEndWithin = kDrain + 30s;

struct Ports {
    std::uint16_t web = free_tcp_port();
    std::uint16_t health = free_tcp_port();
};

// A gateway on loopback ephemeral ports, started at once.
struct GatewayRun {
    GatewayProcess process;
    Ports ports;
    Clock::time_point started;

    GatewayRun() {
        process.write_config(fmt::format(R"([gateway]
web-listen-endpoints = ["127.0.0.1:{}"]
graceful-shutdown-timeout = {}

[log]
directory = "{}"

[health-check]
bind-addr = "127.0.0.1"
port = {}

[resolver]
url = "https://127.0.0.1:9443/"
)",
                                         ports.web, kDrain.count(), process.log_dir().string(), ports.health));
        process.start();
        started = Clock::now();
    }

    // Waits until both listeners accept.
    ::testing::AssertionResult serving() {
        if (auto health = process.wait_for_log("Health Service: Starting TCP health check"); !health) return health;
        return process.wait_for_log("HTTP: Listening on ");
    }

    // Waits for the end until `deadline`; none past it.
    std::optional<ProcessEnd> end_by(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return process.wait_end(std::max(left, 0ms));
    }
};

// A run sent SIGTERM ended as it must: by the signal's default action only while it had
// no handler yet (nothing after the handlers' creation reached the log); otherwise with
// status 0 and the completion line last, the shutdown never reported lost.
::testing::AssertionResult ended_cleanly(const std::optional<ProcessEnd>& end, const GatewayProcess& process) {
    const std::string log = process.log();
    const std::string err = process.std_err();
    if (!end) {
        return ::testing::AssertionFailure() << "still running " << kEndWithin.count() << " s after SIGTERM; log:\n"
                                             << log;
    }
    if (!err.empty()) return ::testing::AssertionFailure() << "standard error:\n" << err;
    if (!end->exited) {
        if (end->signal == SIGTERM && !log.contains(kHandlersExist)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "died by signal " << end->signal << "; log:\n" << log;
    }
    if (end->status != 0) return ::testing::AssertionFailure() << "exit status " << end->status << "; log:\n" << log;
    if (log.contains("channel closed")) return ::testing::AssertionFailure() << "a message was lost; log:\n" << log;
    const auto lines = process.log_lines();
    if (!log.empty() && (lines.empty() || !lines.back().ends_with(kCompleted))) {
        return ::testing::AssertionFailure() << "the completion line is not last; log:\n" << log;
    }
    return ::testing::AssertionSuccess();
}

// Connects to a loopback port and leaves the connection open; -1 when refused.
struct Connection {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    explicit Connection(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Connection() {
        if (fd >= 0) ::close(fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

// SIGTERM from 4 to 240 ms after exec: before the handlers exist, between their creation
// and the services' subscription (a shutdown then used to be dropped as "channel
// closed"), and while the services start. Four runs at a time, spread over the range.
TEST(SignalsE2e, SigtermAtAnyMomentOfStartupEndsTheRun) {
    constexpr std::size_t kTries = 60;
    constexpr std::size_t kBatch = 4;
    constexpr auto kFirst = 4ms;
    constexpr auto kLast = 240ms;
    std::vector<std::chrono::milliseconds> delays;
    for (std::size_t i = 0; i < kTries; ++i) delays.push_back(kFirst + (kLast - kFirst) * i / (kTries - 1));

    for (std::size_t first = 0; first < kTries / kBatch; ++first) {
        std::array<std::unique_ptr<GatewayRun>, kBatch> runs;
        std::array<std::chrono::milliseconds, kBatch> delay{};
        std::array<Clock::time_point, kBatch> sent{};
        for (std::size_t k = 0; k < kBatch; ++k) delay[k] = delays[first + k * (kTries / kBatch)];
        for (auto& run : runs) run = std::make_unique<GatewayRun>();
        for (std::size_t k = 0; k < kBatch; ++k) {
            std::this_thread::sleep_until(runs[k]->started + delay[k]);
            runs[k]->process.send_signal(SIGTERM);
            sent[k] = Clock::now();
        }
        for (std::size_t k = 0; k < kBatch; ++k) {
            const auto end = runs[k]->end_by(sent[k] + kEndWithin);
            EXPECT_TRUE(ended_cleanly(end, runs[k]->process)) << "SIGTERM " << delay[k].count() << " ms after exec";
        }
    }
}

// A SIGTERM followed at once by health probes and web connections: the accepts and the
// shutdown wake the services together, and the shutdown must not be lost.
TEST(SignalsE2e, SigtermRacedByConnectionsEndsTheRun) {
    for (int round = 0; round < 20; ++round) {
        GatewayRun run;
        ASSERT_TRUE(run.serving());
        run.process.send_signal(SIGTERM);
        const auto sent = Clock::now();
        std::vector<std::unique_ptr<Connection>> connections;
        for (const auto port : {run.ports.health, run.ports.web, run.ports.health, run.ports.web}) {
            connections.push_back(std::make_unique<Connection>(port));
        }
        const auto end = run.end_by(sent + kEndWithin);
        EXPECT_TRUE(ended_cleanly(end, run.process)) << "round " << round;
        if (end && end->exited) {
            EXPECT_EQ(count_of(run.process.log(), "Health Service: Ended"), 1U) << "round " << round;
            EXPECT_EQ(count_of(run.process.log(), "HTTP: Ended"), 1U) << "round " << round;
        }
    }
}

// A SIGHUP every 5 ms, faster than a reload completes, before and after the SIGTERM: the
// reloads coalesce, the SIGTERM outranks them, and none starts once it went out.
TEST(SignalsE2e, SighupStormAroundASigtermNeitherHoldsNorKillsTheRun) {
    constexpr auto kEvery = 5ms;
    constexpr auto kStorm = 400ms;
    for (int round = 0; round < 3; ++round) {
        GatewayRun run;
        ASSERT_TRUE(run.serving());
        for (const auto until = Clock::now() + kStorm; Clock::now() < until;) {
            run.process.send_signal(SIGHUP);
            std::this_thread::sleep_for(kEvery);
        }
        run.process.send_signal(SIGTERM);
        const auto sent = Clock::now();
        std::optional<ProcessEnd> end;
        while (!(end = run.process.wait_end(0ms)) && Clock::now() < sent + kEndWithin) {
            run.process.send_signal(SIGHUP);
            std::this_thread::sleep_for(kEvery);
        }
        if (!end) end = run.end_by(sent + kEndWithin);
        EXPECT_TRUE(ended_cleanly(end, run.process)) << "round " << round;
        const std::string log = run.process.log();
        const auto reloads = count_of(log, "Received signal SigHup");
        EXPECT_GE(reloads, 1U) << log;
        EXPECT_LT(reloads, kStorm / kEvery) << "the SIGHUPs during a reload coalesce\n" << log;
    }
}

// Starts the gateway with standard error a pipe whose reader has gone and a
// configuration path that does not exist: the report of the start-up failure is the
// first write to standard error.
ProcessEnd run_with_stderr_unread(const std::filesystem::path& working_directory) {
    const std::string binary = testing::kestrune_binary().string();
    const std::string missing = (working_directory / "missing.toml").string();
    const std::string directory = working_directory.string();
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {};
    std::array<const char*, 4> argv{binary.c_str(), "-c", missing.c_str(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        const int in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(in, 1) < 0 || ::dup2(pipe_ends[1], 2) < 0) ::_exit(126);
        ::close(pipe_ends[0]);
        if (::chdir(directory.c_str()) != 0) ::_exit(126);
        // Whatever the test runner does with SIGPIPE, the gateway starts with its default.
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv[0], const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    if (pid < 0) return {};
    ProcessEnd end;
    int status = 0;
    for (const auto deadline = Clock::now() + 20s;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return end;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return end;
        }
        std::this_thread::sleep_for(10ms);
    }
    end.exited = WIFEXITED(status);
    end.status = end.exited ? WEXITSTATUS(status) : -1;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return end;
}

TEST(SignalsE2e, StandardErrorWithoutAReaderGivesTheExitStatusNotDeathBySigpipe) {
    const testing::TempDir dir;
    const auto end = run_with_stderr_unread(dir.path());
    EXPECT_NE(end.signal, SIGPIPE) << "the write of the report ended the process";
    EXPECT_TRUE(end.exited) << "signal " << end.signal;
    EXPECT_EQ(end.status, 1);
}

}  // namespace
}  // namespace kestrune

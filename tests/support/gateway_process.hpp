#pragma once

// The real gateway binary (KESTRUNE_BINARY) as a child process, for whole-process tests.
// Each run gets a temporary directory of its own: the configuration file, the log
// directory, HOME and XDG_CONFIG_HOME (so the self-signed certificate lands there), and
// the files that catch standard output and standard error. Tests wait for log lines
// against a deadline and send real signals.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "support/test_pki.hpp"

namespace kestrune::testing {

// A loopback port that was free when asked: bound to port 0, read back, closed.
[[nodiscard]] std::uint16_t free_tcp_port();

// How the process ended.
struct ProcessEnd {
    bool exited = false;  // by exit(): `status` holds the exit status
    int status = -1;
    int signal = 0;       // the signal that ended it otherwise
};

class GatewayProcess {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kDefaultWait{20};

    GatewayProcess();
    // A process still running is killed (SIGKILL) and reaped.
    ~GatewayProcess();
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
    [[nodiscard]] std::filesystem::path config_path() const { return dir() / "kestrune.toml"; }
    [[nodiscard]] std::filesystem::path log_dir() const { return dir() / "logs"; }
    [[nodiscard]] std::filesystem::path home() const { return dir() / "home"; }

    // Replaces the configuration file (also between reloads).
    void write_config(const std::string& toml) const;

    // Environment of the child: the test's own, without KESTRUNE_LOG_LEVEL, with HOME and
    // XDG_CONFIG_HOME in the run's directory; a value set here wins (an empty one unsets).
    void set_env(const std::string& name, const std::string& value) { env_[name] = value; }

    // Starts `kestrune -c <config_path>` in the run's directory.
    void start();
    void send_signal(int signal) const;

    // Waits until the text log holds `text` at least `count` times; fails (with the log)
    // at the deadline or when the process ended first.
    ::testing::AssertionResult wait_for_log(std::string_view text, std::size_t count = 1,
                                            std::chrono::milliseconds wait = kDefaultWait);

    // Waits for the end of the process; none at the deadline.
    std::optional<ProcessEnd> wait_end(std::chrono::milliseconds wait = kDefaultWait);

    // The text log as it is on disk now, and its lines.
    [[nodiscard]] std::string log() const;
    [[nodiscard]] std::vector<std::string> log_lines() const;
    [[nodiscard]] std::string std_err() const;

private:
    [[nodiscard]] bool running();

    TempDir dir_;
    std::map<std::string, std::string> env_;
    pid_t pid_ = -1;
    std::optional<ProcessEnd> end_;
};

// How many times `text` occurs in `haystack`.
[[nodiscard]] std::size_t count_of(std::string_view haystack, std::string_view text);

}  // namespace kestrune::testing

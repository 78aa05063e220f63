#pragma once

// The real gateway binary (KESTRUNE_BINARY) as a child process, for whole-process tests.
// Each run gets a temporary directory of its own: the configuration file, the log
// directory, HOME and XDG_CONFIG_HOME (so the self-signed certificate lands there), and
// the files that catch standard output and standard error. Each run also holds two
// loopback ports of its own for its web and health listeners. Tests wait for log lines
// against a deadline and send real signals.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "common/os/file_reading.hpp"
#include "support/test_pki.hpp"

namespace kestrune::testing {

// A loopback TCP port that nobody else is handed while this object lives. The port is
// bound with SO_REUSEADDR and never listened on: the system gives a bound port to no
// other bind to port 0 and to no outgoing connection, yet a server that binds it with
// SO_REUSEADDR (the gateway's listeners do) and listens takes it over. So a port chosen
// here cannot be taken between the choice and the gateway's bind, even with many
// gateways starting at once. A listening socket on it still makes the gateway fail,
// which is how a test shows a port in use.
class ReservedPort {
public:
    ReservedPort();
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    common::os::UniqueFd fd_;
    std::uint16_t port_ = 0;
};

// A port reserved as above for the rest of the test program. A test that binds it itself
// must set SO_REUSEADDR.
[[nodiscard]] std::uint16_t free_tcp_port();

// A TOML basic string holding `text`: quoted, with quotes, backslashes and control
// characters escaped.
[[nodiscard]] std::string toml_string(std::string_view text);
// A TOML list of one endpoint on 127.0.0.1: `["127.0.0.1:<port>"]`.
[[nodiscard]] std::string toml_loopback_endpoints(std::uint16_t port);

// A configuration file built key by key, so that a test says what it changes by name.
// Sections and keys keep the order in which they were first set.
class GatewayConfig {
public:
    // Sets `key` in `[section]` to `value`, TOML text as it stands after "=" (`1`,
    // `"debug"`, `["127.0.0.1:8443"]`, see toml_string). A key set before keeps its
    // place; a new section goes last.
    GatewayConfig& set(std::string_view section, std::string_view key, std::string value);
    // Leaves out `key` of `[section]`, or the whole section.
    GatewayConfig& erase(std::string_view section, std::string_view key);
    GatewayConfig& erase(std::string_view section);
    [[nodiscard]] std::string text() const;

private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> keys;
    };
    std::vector<Section> sections_;
};

// How the process ended.
struct ProcessEnd {
    bool exited = false;  // by exit(): `status` holds the exit status
    int status = -1;
    int signal = 0;  // the signal that ended it otherwise
};

class GatewayProcess {
public:
    using Clock = std::chrono::steady_clock;
    // How long a wait for the gateway gives it: only a failing wait takes that long, and a
    // sanitizer build started beside other heavy tests can take many seconds over its start.
    static constexpr std::chrono::seconds kDefaultWait{60};

    GatewayProcess();
    // A process still running is killed (SIGKILL) and reaped.
    ~GatewayProcess();
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
    [[nodiscard]] std::filesystem::path config_path() const { return dir() / "kestrune.toml"; }
    [[nodiscard]] std::filesystem::path log_dir() const { return dir() / "logs"; }
    [[nodiscard]] std::filesystem::path home() const { return dir() / "home"; }
    // XDG_CONFIG_HOME of the child: an absolute one set with set_env, else home()/.config.
    [[nodiscard]] std::filesystem::path config_home() const;
    // Where the gateway keeps its self-signed cert.pem and key.pem.
    [[nodiscard]] std::filesystem::path certificate_dir() const;

    // The run's own ports (see ReservedPort).
    [[nodiscard]] std::uint16_t web_port() const { return web_port_.port(); }
    [[nodiscard]] std::uint16_t health_port() const { return health_port_.port(); }

    // A gateway on loopback that drains at once: one web listener on web_port(), health
    // checks on health_port(), the text log in log_dir(), and a resolver that nothing
    // serves.
    [[nodiscard]] GatewayConfig default_config() const;

    // Replaces the configuration file (also between reloads).
    void write_config(const std::string& toml) const;
    void write_config(const GatewayConfig& config) const { write_config(config.text()); }

    // Environment of the child: the test's own, without KESTRUNE_LOG_LEVEL, with HOME and
    // XDG_CONFIG_HOME in the run's directory; a value set here wins (an empty one unsets).
    void set_env(const std::string& name, const std::string& value) { env_[name] = value; }

    // Starts `kestrune -c <config_path>` in the run's directory, writing default_config()
    // first when no configuration was written. A run starts once.
    void start();
    void send_signal(int signal) const;
    // The child's process id, once started.
    [[nodiscard]] pid_t pid() const { return pid_; }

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
    ReservedPort web_port_;
    ReservedPort health_port_;
    std::map<std::string, std::string> env_;
    pid_t pid_ = -1;
    std::optional<ProcessEnd> end_;
};

// Gateways that share one configuration base directory (XDG_CONFIG_HOME), and so one
// self-signed certificate pair, each with its own run directory, log and ports: for tests
// of several gateways started together on the same files.
class GatewayGroup {
public:
    explicit GatewayGroup(std::size_t count);

    [[nodiscard]] std::size_t size() const { return members_.size(); }
    [[nodiscard]] GatewayProcess& operator[](std::size_t i) { return *members_.at(i); }
    [[nodiscard]] const std::filesystem::path& config_home() const { return config_home_.path(); }
    [[nodiscard]] std::filesystem::path certificate_dir() const;

    // Starts every member, one right after the other.
    void start();
    void send_signal(int signal) const;
    // Waits until every member logged `text`; `wait` bounds the whole group.
    ::testing::AssertionResult wait_for_log(std::string_view text,
                                            std::chrono::milliseconds wait = GatewayProcess::kDefaultWait);

private:
    TempDir config_home_;  // first, so that it outlives the members
    std::vector<std::unique_ptr<GatewayProcess>> members_;
};

// How many times `text` occurs in `haystack`.
[[nodiscard]] std::size_t count_of(std::string_view haystack, std::string_view text);

}  // namespace kestrune::testing

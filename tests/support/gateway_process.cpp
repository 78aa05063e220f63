#include "support/gateway_process.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/run_process.hpp"
#include "support/temp_files.hpp"
#include "support/test_pki.hpp"

extern char** environ;

namespace kestrune::testing {

namespace fs = std::filesystem;

namespace {

// How often a wait looks at the log file or the process again.
constexpr std::chrono::milliseconds kPollInterval{10};

ProcessEnd end_of(int wait_status) {
    ProcessEnd end;
    if (WIFEXITED(wait_status)) {
        end.exited = true;
        end.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        end.signal = WTERMSIG(wait_status);
    }
    return end;
}

// Where the gateway keeps its self-signed pair under a configuration base directory.
fs::path certificate_dir_in(const fs::path& config_home) { return config_home / "Tarvel" / "kestrune"; }

// The system roots of a test's gateway: one certificate of our own in place of the machine's
// bundle, which a sanitizer build spends half a CPU-second parsing at every start and which
// no test verifies a peer against (a test that needs other roots sets SSL_CERT_FILE itself).
const fs::path& test_root_bundle() {
    static const TempDir dir;
    static const fs::path bundle = [] {
        const fs::path path = dir.path() / "roots.pem";
        std::ofstream(path, std::ios::binary)
            << make_cert({.common_name = "Kestrune test root", .is_ca = true}).cert_pem();
        return path;
    }();
    return bundle;
}

}  // namespace

ReservedPort::ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!fd_) throw std::runtime_error("socket");
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("reserve a loopback port");
    }
    port_ = ntohs(address.sin_port);
}

std::uint16_t free_tcp_port() {
    static std::mutex mutex;
    static std::vector<ReservedPort> held;
    const std::lock_guard lock(mutex);
    return held.emplace_back().port();
}

std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\u{:04X}", byte);
        } else {
            out += c;
        }
    }
    return out + '"';
}

std::string toml_loopback_endpoints(std::uint16_t port) { return fmt::format(R"(["127.0.0.1:{}"])", port); }

GatewayConfig& GatewayConfig::set(std::string_view section, std::string_view key, std::string value) {
    auto at = std::find_if(sections_.begin(), sections_.end(), [&](const Section& s) { return s.name == section; });
    if (at == sections_.end()) at = sections_.insert(sections_.end(), Section{std::string(section), {}});
    auto& keys = at->keys;
    const auto entry = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == key; });
    if (entry != keys.end()) {
        entry->second = std::move(value);
    } else {
        keys.emplace_back(std::string(key), std::move(value));
    }
    return *this;
}

GatewayConfig& GatewayConfig::erase(std::string_view section, std::string_view key) {
    for (auto& s : sections_) {
        if (s.name == section) std::erase_if(s.keys, [&](const auto& k) { return k.first == key; });
    }
    return *this;
}

GatewayConfig& GatewayConfig::erase(std::string_view section) {
    std::erase_if(sections_, [&](const Section& s) { return s.name == section; });
    return *this;
}

std::string GatewayConfig::text() const {
    std::string out;
    for (const auto& section : sections_) {
        if (!out.empty()) out += '\n';
        out += fmt::format("[{}]\n", section.name);
        for (const auto& [key, value] : section.keys) out += fmt::format("{} = {}\n", key, value);
    }
    return out;
}

std::size_t count_of(std::string_view haystack, std::string_view text) {
    std::size_t count = 0;
    for (auto at = haystack.find(text); at != std::string_view::npos; at = haystack.find(text, at + text.size()))
        ++count;
    return count;
}

GatewayProcess::GatewayProcess() {
    fs::create_directories(log_dir());
    fs::create_directories(home());
}

GatewayProcess::~GatewayProcess() {
    if (pid_ > 0 && !end_) {
        ::kill(pid_, SIGKILL);
        int wait_status = 0;
        while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
        }
    }
}

fs::path GatewayProcess::config_home() const {
    const auto set = env_.find("XDG_CONFIG_HOME");
    if (set != env_.end() && set->second.starts_with('/')) return set->second;
    return home() / ".config";
}

fs::path GatewayProcess::certificate_dir() const { return certificate_dir_in(config_home()); }

GatewayConfig GatewayProcess::default_config() const {
    GatewayConfig config;
    // Ten seconds from accept to a routed request, not the default one: a sanitizer build on
    // a machine busy with other tests can take longer than a second over a handshake.
    config.set("gateway", "web-listen-endpoints", toml_loopback_endpoints(web_port()))
        .set("gateway", "graceful-shutdown-timeout", "0")
        .set("gateway", "request-reception-timeout-ms", "10000")
        .set("log", "directory", toml_string(log_dir().string()))
        .set("health-check", "bind-addr", "\"127.0.0.1\"")
        .set("health-check", "port", std::to_string(health_port()))
        .set("resolver", "url", "\"https://127.0.0.1:9443/\"");
    return config;
}

void GatewayProcess::write_config(const std::string& toml) const {
    // Written aside and renamed, so that a reload never reads half a file.
    const fs::path aside = dir() / "kestrune.toml.new";
    std::ofstream(aside, std::ios::binary | std::ios::trunc) << toml;
    fs::rename(aside, config_path());
}

void GatewayProcess::start() {
    const fs::path binary = kestrune_binary();
    if (binary.empty()) throw std::runtime_error("KESTRUNE_BINARY is not set");
    if (pid_ > 0) throw std::logic_error("a gateway run starts once");
    if (!fs::exists(config_path())) write_config(default_config());

    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string_view::npos)
            env[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    env.erase("KESTRUNE_LOG_LEVEL");
    env["SSL_CERT_FILE"] = test_root_bundle().string();
    env["HOME"] = home().string();
    env["XDG_CONFIG_HOME"] = config_home().string();
    for (const auto& [name, value] : env_) {
        if (value.empty()) {
            env.erase(name);
        } else {
            env[name] = value;
        }
    }
    std::vector<std::string> env_storage;
    for (const auto& [name, value] : env) env_storage.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_storage) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_storage{binary.string(), "-c", config_path().string()};
    std::vector<char*> argv;
    for (auto& arg : arg_storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    SpawnActions actions;
    actions.open(0, "/dev/null", O_RDONLY);
    actions.open(1, dir() / "stdout", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    actions.open(2, dir() / "stderr", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    actions.chdir(dir());
    // The test runner may have blocked or ignored signals; the gateway starts clean.
    pid_ = spawn_process(argv.data(), envp.data(), actions, {SIGINT, SIGHUP, SIGTERM});
}

void GatewayProcess::send_signal(int signal) const {
    if (pid_ > 0 && !end_) ::kill(pid_, signal);
}

bool GatewayProcess::running() {
    if (pid_ <= 0 || end_) return false;
    int wait_status = 0;
    const pid_t done = ::waitpid(pid_, &wait_status, WNOHANG);
    if (done == pid_) {
        end_ = end_of(wait_status);
        return false;
    }
    return true;
}

::testing::AssertionResult GatewayProcess::wait_for_log(std::string_view text, std::size_t count,
                                                        std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        // Read before looking at the process, so that lines written just before its end count.
        const bool alive = running();
        const std::string now = log();
        if (count_of(now, text) >= count) return ::testing::AssertionSuccess();
        if (!alive) {
            return ::testing::AssertionFailure()
                   << "the gateway ended before logging '" << text << "' " << count << " time(s); stderr:\n"
                   << std_err() << "\nlog:\n"
                   << now;
        }
        if (Clock::now() >= deadline) {
            return ::testing::AssertionFailure()
                   << "no '" << text << "' " << count << " time(s) within " << wait.count() << " ms; log:\n"
                   << now;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

std::optional<ProcessEnd> GatewayProcess::wait_end(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    while (running()) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPollInterval);
    }
    return end_;
}

std::string GatewayProcess::log() const { return read_file(log_dir() / "gateway.log"); }

std::vector<std::string> GatewayProcess::log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string GatewayProcess::std_err() const { return read_file(dir() / "stderr"); }

GatewayGroup::GatewayGroup(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        members_.push_back(std::make_unique<GatewayProcess>());
        members_.back()->set_env("XDG_CONFIG_HOME", config_home().string());
    }
}

fs::path GatewayGroup::certificate_dir() const { return certificate_dir_in(config_home()); }

void GatewayGroup::start() {
    for (auto& member : members_) member->start();
}

void GatewayGroup::send_signal(int signal) const {
    for (const auto& member : members_) member->send_signal(signal);
}

::testing::AssertionResult GatewayGroup::wait_for_log(std::string_view text, std::chrono::milliseconds wait) {
    const auto deadline = GatewayProcess::Clock::now() + wait;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        using std::chrono::milliseconds;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - GatewayProcess::Clock::now());
        auto result = members_[i]->wait_for_log(text, 1, std::max(left, milliseconds(0)));
        if (!result) {
            return ::testing::AssertionFailure()
                   << "gateway " << i << " of " << members_.size() << ": " << result.message();
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace kestrune::testing

#include "support/run_process.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrune::testing {

namespace {

void check_spawn(int error, const char* what) {
    if (error != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(error));
}

}  // namespace

SpawnActions::SpawnActions() { check_spawn(::posix_spawn_file_actions_init(&actions_), "spawn actions"); }

SpawnActions::~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }

void SpawnActions::open(int fd, const std::filesystem::path& path, int flags, mode_t mode) {
    check_spawn(::posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, mode), "spawn open");
}

void SpawnActions::dup2(int from, int to) {
    check_spawn(::posix_spawn_file_actions_adddup2(&actions_, from, to), "spawn dup2");
}

void SpawnActions::chdir(const std::filesystem::path& directory) {
    check_spawn(::posix_spawn_file_actions_addchdir_np(&actions_, directory.c_str()), "spawn chdir");
}

pid_t spawn_process(char* const* argv, char* const* envp, const SpawnActions& actions,
                    const std::vector<int>& default_signals) {
    posix_spawnattr_t attributes;
    check_spawn(::posix_spawnattr_init(&attributes), "spawn attributes");
    int error = 0;
    if (!default_signals.empty()) {
        sigset_t none;
        sigset_t defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (const int signal : default_signals) sigaddset(&defaults, signal);
        error = ::posix_spawnattr_setsigmask(&attributes, &none);
        if (error == 0) error = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
        if (error == 0) error = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    pid_t pid = -1;
    if (error == 0) error = ::posix_spawn(&pid, argv[0], actions.get(), &attributes, argv, envp);
    ::posix_spawnattr_destroy(&attributes);
    check_spawn(error, argv[0]);
    return pid;
}

namespace {

// Starts `program` with `args`: standard input empty, output and error on the given
// descriptors, in `working_directory` (the current one when empty).
pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& args, int out, int err,
            const std::filesystem::path& working_directory) {
    std::vector<std::string> storage{program.string()};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);

    SpawnActions actions;
    actions.open(0, "/dev/null", O_RDONLY);
    actions.dup2(out, 1);
    actions.dup2(err, 2);
    if (!working_directory.empty()) actions.chdir(working_directory);
    return spawn_process(argv.data(), environ, actions);
}

bool reaped(pid_t pid, bool wait) {
    int wait_status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &wait_status, wait ? 0 : WNOHANG);
        if (done < 0 && errno == EINTR) continue;
        return done == pid || done < 0;
    }
}

}  // namespace

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::filesystem::path& working_directory, std::chrono::milliseconds limit) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    const pid_t pid = spawn(program, args, out_pipe[1], err_pipe[1], working_directory);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    if (!result.timed_out && WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
    return result;
}

std::filesystem::path kestrune_binary() {
    const char* binary = std::getenv("KESTRUNE_BINARY");
    return binary != nullptr ? std::filesystem::path(binary) : std::filesystem::path();
}

std::filesystem::path test_tool(std::string_view name) {
    const auto binary = kestrune_binary();
    if (binary.empty()) return {};
    return binary.parent_path() / "tests" / "tools" / name;
}

BackgroundProcess::BackgroundProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     std::filesystem::path output_file)
    : output_file_(std::move(output_file)) {
    const int out = ::open(output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("open " + output_file_.string());
    pid_ = spawn(program, args, out, out, {});
    ::close(out);
}

BackgroundProcess::~BackgroundProcess() {
    if (pid_ <= 0 || ended_) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!reaped(pid_, false)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            reaped(pid_, true);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string BackgroundProcess::output() const {
    std::string text;
    const int fd = ::open(output_file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

::testing::AssertionResult BackgroundProcess::wait_for_output(std::string_view text, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Look at the process before reading, so that what it wrote just before its end counts.
        if (!ended_ && reaped(pid_, false)) ended_ = true;
        const std::string now = output();
        if (now.find(text) != std::string::npos) return ::testing::AssertionSuccess();
        if (ended_)
            return ::testing::AssertionFailure() << "the program ended before writing '" << text << "':\n" << now;
        if (std::chrono::steady_clock::now() >= deadline) {
            return ::testing::AssertionFailure() << "no '" << text << "' within " << wait.count() << " ms:\n" << now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kestrune::testing

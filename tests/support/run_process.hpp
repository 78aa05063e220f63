#pragma once

// Runs a program to its end and collects what it wrote, for tests of the real binary.
// A program that outlives the time limit is killed and the run reported as timed out.
// Or runs one beside the test (a loopback fake) until the test is done with it.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <spawn.h>
#include <sys/types.h>

#include <gtest/gtest.h>

namespace kestrune::testing {

// How a started program's descriptors and folder are set up between its start and its exec:
// posix_spawn's file actions, in the order they are added.
class SpawnActions {
public:
    SpawnActions();
    ~SpawnActions();
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    // `fd` opened on `path` (O_CLOEXEC is not kept: the program inherits it).
    void open(int fd, const std::filesystem::path& path, int flags, mode_t mode = 0);
    // `from` duplicated onto `to`.
    void dup2(int from, int to);
    void chdir(const std::filesystem::path& directory);

    [[nodiscard]] const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Starts argv[0] with `argv` and `envp` (both ending with a null pointer) after `actions`.
// posix_spawn rather than fork: a sanitizer-built test holds hundreds of megabytes, whose
// page tables a fork copies (and its exec throws away) at tens of milliseconds a start.
// `default_signals` start at their default action, and none is blocked, when any are given.
// Throws when the program cannot be started.
pid_t spawn_process(char* const* argv, char* const* envp, const SpawnActions& actions,
                    const std::vector<int>& default_signals = {});

struct ProcessResult {
    int status = -1;  // the exit status; -1 when killed by a signal or timed out
    bool timed_out = false;
    std::string out;
    std::string err;
};

// `program` with `args` (without argv[0]) in `working_directory` (the current one when
// empty), standard input empty.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::filesystem::path& working_directory = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

// The gateway binary the test environment names (KESTRUNE_BINARY); empty when unset.
std::filesystem::path kestrune_binary();

// A program of the build's test tools (tests/tools/<name>, built beside the gateway binary).
std::filesystem::path test_tool(std::string_view name);

// `program` with `args` running beside the test, standard input empty, standard output and
// error both written to `output_file`. Stopped by SIGTERM when destroyed (SIGKILL after
// five seconds).
class BackgroundProcess {
public:
    BackgroundProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::filesystem::path output_file);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // What the program wrote so far.
    [[nodiscard]] std::string output() const;
    // Waits until the output holds `text`; fails (with the output) at the deadline or when
    // the program ended first.
    ::testing::AssertionResult wait_for_output(std::string_view text,
                                               std::chrono::milliseconds wait = std::chrono::seconds(20));

private:
    std::filesystem::path output_file_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

}  // namespace kestrune::testing

#pragma once

// Runs a program to its end and collects what it wrote, for tests of the real binary.
// A program that outlives the time limit is killed and the run reported as timed out.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrune::testing {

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

}  // namespace kestrune::testing

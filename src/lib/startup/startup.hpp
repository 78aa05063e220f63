#pragma once

// The start-up sequence of the gateway, one function per step, run by the program entry:
// the runtime, the command line, then the main task, which reads the configuration and
// goes on with the steps after it. Every failure becomes the report on standard error and
// its exit status.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "lib/run_gateway.hpp"
#include "lib/startup/command_line.hpp"

namespace kestrune::lib::startup {

// Exit statuses of the process.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitStartupFailed = 1;
inline constexpr int kExitCommandLine = 2;
inline constexpr int kExitRuntimeFailed = 101;

// What the main task holds from one step to the next, released in reverse order at its end.
struct StartupState {
    CommandLine command_line;
    std::shared_ptr<const common::config::Config> config;
};

// Step 3: the file named on the command line, read on the blocking pool, into the Config.
[[nodiscard]] boost::asio::awaitable<common::errors::Result<std::shared_ptr<const common::config::Config>>>
load_configuration(const CommandLine& command_line, boost::asio::any_io_executor blocking_pool);

// What the steps after the configuration use of the logs, the metrics and the
// configuration reader of this process.
[[nodiscard]] StartupHooks process_hooks();

// The main task: step 3 and the steps after it, in order; the first failure ends it. A
// gateway that ended with a critical error ends it with that error too.
[[nodiscard]] boost::asio::awaitable<common::errors::Result<void>> main_task(
    CommandLine command_line, boost::asio::any_io_executor blocking_pool);

// The whole program: process arguments in, exit status out.
[[nodiscard]] int run_program(int argc, char** argv);

}  // namespace kestrune::lib::startup

#include "lib/startup/startup.hpp"

#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/startup/runtime.hpp"

namespace kestrune::lib::startup {

namespace asio = boost::asio;
using common::config::Config;
using common::errors::Result;

namespace {

void write_all(std::FILE* stream, std::string_view text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<const Config>>> load_configuration(const CommandLine& command_line,
                                                                         asio::any_io_executor blocking_pool) {
    co_return co_await Config::parse_from_file(command_line.config_path, std::move(blocking_pool));
}

asio::awaitable<Result<void>> main_task(CommandLine command_line, asio::any_io_executor blocking_pool) {
    StartupState state{.command_line = std::move(command_line), .config = nullptr};

    auto config = co_await load_configuration(state.command_line, blocking_pool);
    if (!config) co_return std::unexpected(std::move(config.error()));
    state.config = std::move(*config);

    // The validated configuration is where the later steps (logging, metrics, signals,
    // the gateway object and its run) take over.
    co_return Result<void>{};
}

int run_program(int argc, char** argv) {
    auto runtime = Runtime::build();
    if (!runtime) {
        write_all(stderr, fmt::format("Failed building the Runtime: {}\n", runtime.error().display()));
        return kExitRuntimeFailed;
    }

    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto command_line = parse_command_line(args);
    if (!command_line) {
        write_all(stdout, command_line.error().out);
        write_all(stderr, command_line.error().err);
        return command_line.error().status;
    }

    const auto result = (*runtime)->block_on(main_task(std::move(*command_line), (*runtime)->blocking_pool()));
    if (!result) {
        write_all(stderr, common::errors::format_report(result.error()));
        return kExitStartupFailed;
    }
    return kExitSuccess;
}

}  // namespace kestrune::lib::startup

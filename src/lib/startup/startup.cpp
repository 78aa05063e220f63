/*
 * Carries the process from its arguments to its exit status. run_program builds the runtime,
 * parses the arguments and blocks on main_task, whose result becomes the status. main_task loads
 * the configuration and hands it to run_after_config together with the hooks from process_hooks.
 * The hooks wrap this process's logging, metrics and configuration reader as callables for the
 * later steps.
 */
#include "lib/startup/startup.hpp"

#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "common/config/entry/entry.hpp"
#include "common/observability/log_setup/setup.hpp"
#include "common/observability/metrics/settings.hpp"
#include "common/observability/metrics_setup/setup.hpp"
#include "lib/startup/process_runtime.hpp"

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

// `command_line` is held by reference, so it must outlive the awaited read; main_task keeps it in
// its own frame.
asio::awaitable<Result<std::shared_ptr<const Config>>> load_configuration(const CommandLine& command_line,
                                                                          asio::any_io_executor blocking_pool) {
    co_return co_await Config::parse_from_file(command_line.config_path, std::move(blocking_pool));
}

StartupHooks process_hooks() {
    namespace logging = common::logging;
    namespace metrics = common::metrics;
    StartupHooks hooks;
    hooks.init_logging = [](const common::config::LogConfig& log) -> Result<LogFilterUpdater> {
        auto handle = logging::init_logging(log);
        KESTRUNE_TRY(handle);
        // The updater holds its own copy of the handle, so it outlives this call; on a reload it
        // replaces the filter and nothing else.
        return LogFilterUpdater([handle = *handle](const common::config::LogConfig& reloaded) {
            return handle.replace(logging::tracing_filter_from_config(reloaded));
        });
    };
    hooks.init_metrics = [](const Config& config,
                            const metric_lists::MetricPlan& plan) -> Result<std::shared_ptr<void>> {
        // The blocked names and the tenant setting are in place before the reporter starts and
        // before a metric is registered.
        KESTRUNE_TRY(metrics::init_blocked_metrics(plan.blocked));
        KESTRUNE_TRY(metrics::init_include_tenant_dimension(config.metrics_reporter_statsd.include_tenant_dimension));
        auto guard = metrics::init_metrics_reporter(config.metrics_reporter_statsd);
        KESTRUNE_TRY(guard);
        metrics::register_metrics(plan.http, metrics::ProtocolType::Http);
        metrics::register_metrics(plan.quic, metrics::ProtocolType::Quic);
        metrics::register_metrics(plan.websocket, metrics::ProtocolType::WebSocket);
        metrics::register_metrics(plan.unlabelled, std::nullopt);
        // Destroying the guard stops the exporter after its last report.
        if (!*guard) return std::shared_ptr<void>();
        // shared_ptr<void> hides the guard's type but still runs its destructor when the last copy
        // goes.
        return std::shared_ptr<void>(std::make_shared<metrics::recorder::OrbelMetricsGuard>(std::move(**guard)));
    };
    hooks.read_config = &common::config::parse_config_file_blocking;
    hooks.flush_logs = [] { logging::flush_and_stop(); };
    return hooks;
}

asio::awaitable<Result<void>> main_task(CommandLine command_line, asio::any_io_executor blocking_pool) {
    StartupState state{.command_line = std::move(command_line), .config = nullptr};

    // A failure here ends the task before process_hooks() is called, so no hook has set up logging
    // by then. The pool's executor is copied because run_after_config needs it too.
    KESTRUNE_CO_TRY_ASSIGN(state.config, co_await load_configuration(state.command_line, blocking_pool));

    auto executor = co_await asio::this_coro::executor;
    co_return co_await run_after_config(state.config, state.command_line.config_path, process_hooks(),
                                        std::move(executor), std::move(blocking_pool));
}

int run_program(int argc, char** argv) {
    // Comes before the parsing, so a runtime that cannot be built gives status 101 even for
    // `--help`.
    auto runtime = Runtime::build();
    if (!runtime) {
        write_all(stderr, fmt::format("Failed building the Runtime: {}\n", runtime.error().display()));
        return kExitRuntimeFailed;
    }

    // Skips the program name: an argc of 3 gives two arguments, and 0 or 1 gives none. The views
    // point into argv and copy nothing.
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto command_line = parse_command_line(args);
    if (!command_line) {
        write_all(stdout, command_line.error().out);
        write_all(stderr, command_line.error().err);
        return command_line.error().status;
    }

    const auto result = (*runtime)->block_on(main_task(std::move(*command_line), (*runtime)->blocking_pool()));
    return exit_status(result);
}

}  // namespace kestrune::lib::startup

#pragma once

// Start-up after the configuration has been read, up to the end of the gateway's run:
// logs, start-up lines, self-signed certificate, metrics, signal manager, root
// certificates, sockets, the run, and the release of what start-up made.
//
// What other subsystems provide comes in as hooks, so the program entry only reads the
// command line and the configuration, then calls `run_after_config`.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/tls/self_signed/self_signed.hpp"
#include "lib/metric_lists/metric_lists.hpp"
#include "lib/startup_logging.hpp"

namespace kestrune::lib {

// Installs a text-log level filter built from a log section (the environment's valid
// level keeping precedence); used on every reload.
using LogFilterUpdater = std::function<common::errors::Result<void>(const common::config::LogConfig&)>;

struct StartupHooks {
    // Opens the logs and installs them; gives what a reload uses to change the level.
    std::function<common::errors::Result<LogFilterUpdater>(const common::config::LogConfig&)> init_logging;
    // The metrics set-up after the lists are built: blocked set, tenant switch, the
    // optional StatsD reporter with its recorder, the additional dimensions and the
    // registration of the plan's lists. The guard it gives is released at the end (it
    // stops the exporter); null when no reporter runs.
    std::function<common::errors::Result<std::shared_ptr<void>>(const common::config::Config&,
                                                                const metric_lists::MetricPlan&)>
        init_metrics;
    // Reads and validates the configuration file again on SIGHUP; blocking. Its error is
    // the whole chain, as at start-up ("Error parsing the config file '{}'" / ...).
    std::function<common::errors::Result<std::shared_ptr<const common::config::Config>>(const std::string& path)>
        read_config;
    // Drains the log writers to disk within a bounded wait; called on every exit once the
    // logs were opened, so the last lines are never lost.
    std::function<void()> flush_logs;
    // Loads the process-wide system roots; empty: the process-wide store's `init`.
    std::function<common::errors::Result<void>()> init_system_roots;
    // Reloads them on SIGHUP; empty: the process-wide store's `reload_certs`.
    std::function<common::errors::Result<void>()> reload_system_roots;
    // Where the operating system describes itself.
    SystemInfoFiles system_info_files;
    // Host name and clock of the self-signed certificate check.
    common::self_signed::Environment self_signed_environment = common::self_signed::Environment::system();
};

// What of the configuration decides the metric lists.
[[nodiscard]] metric_lists::MetricSwitches metric_switches(const common::config::Config& config);

// Runs start-up from the logs on, then the gateway, then releases what start-up made.
// A start-up failure gives its chain; a gateway that ended with a critical error gives
// that error too (already logged), so that the process can exit with a failure status.
// `executor` runs the signal task and the services; `blocking_pool` the file work.
boost::asio::awaitable<common::errors::Result<void>> run_after_config(
    std::shared_ptr<const common::config::Config> config, std::string config_path, StartupHooks hooks,
    boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking_pool);

// The exit status of a finished run: 0, or 1 after writing "Error: " and the chain to
// standard error.
int exit_status(const common::errors::Result<void>& outcome);

// Sets SIGHUP to ignored when it has its default action: until the signal manager takes
// it over, and again after a manager that found it not ignored has given it back, a
// SIGHUP must not end the process. The first line of main.
void ignore_sighup();

// Sets SIGPIPE to ignored for the whole run: a write to a socket or pipe whose reader has
// gone (a peer that left, standard error read by a process that ended) then fails with
// EPIPE, an error value, instead of ending the process without a line or a drain. The
// first line of main, with `ignore_sighup`.
void ignore_sigpipe();

}  // namespace kestrune::lib

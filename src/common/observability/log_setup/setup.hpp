#pragma once

// Process-wide set-up of the gateway's logs: opens the text log (and the JSON log when
// enabled), installs them as the sink of the log front and keeps their writers in a
// write-once cell until the process ends.
//
// Start-up calls, in this order:
//     auto handle = init_logging(config.log);        // keep `handle` for SIGHUP
//     ...
//     handle.replace(tracing_filter_from_config(new_config.log));   // on every reload
//     ...
//     flush_and_stop();                               // last thing before exit

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/logging/rolling_file.hpp"
#include "common/observability/log_setup/gateway_sink.hpp"

namespace kestrune::common::logging {

// What the logs take of the configuration's log section.
struct LogSettings {
    std::string directory;
    std::string file_name = "gateway.log";
    std::string json_file_name = "gateway-json.log";
    Level level = Level::Info;
    RollingPolicy rolling;
    bool enable_json_log = false;
    bool include_event_source = false;

    static LogSettings from_config(const config::LogConfig& log);
};

// The text log's filter: KESTRUNE_LOG_LEVEL when it is set and parses, otherwise every
// target at ERROR plus the program's own modules at the configured level. Reads the
// environment at every call; never fails.
[[nodiscard]] LevelFilter tracing_filter_from_config(const config::LogConfig& log);

// Builds and installs the logs and returns the handle of the text log's filter. Fails
// with "Cannot open log file '<directory>/<file>'" over the operating system's error when
// a file cannot be opened (the directory is never created), and with "Log system
// initialized more than once" on a second call after a successful one.
errors::Result<LogFilterHandle> init_logging(const config::LogConfig& log);

// Builds the sink without installing it (tests, and init_logging above).
struct BuiltLogs {
    std::shared_ptr<GatewayLogSink> sink;
    std::vector<std::shared_ptr<LogWriter>> writers;  // text log first
};
errors::Result<BuiltLogs> build_logs(const LogSettings& settings, std::shared_ptr<LogFileSystem> fs,
                                     LogClockSeam clock);

// Closes the queues of the installed writers, drains and flushes them and joins their
// workers, within `deadline` each. Called once at exit so that the last lines reach
// the disk; a worker stuck in a write is left behind and the process still exits.
void flush_and_stop(std::chrono::milliseconds deadline = std::chrono::seconds(2));

}  // namespace kestrune::common::logging

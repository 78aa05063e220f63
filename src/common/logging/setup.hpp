#pragma once

// Process-wide set-up of the gateway's logs: opens the text log (and the JSON log when
// enabled), installs them as the sink of the log front and keeps their writers in a
// write-once cell until the process ends.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/errors/error.hpp"
#include "common/logging/gateway_sink.hpp"
#include "common/logging/rolling_file.hpp"

namespace kestrune::common::logging {

// What the logs need of the configuration's log section.
struct LogSettings {
    std::string directory;
    std::string file_name = "gateway.log";
    std::string json_file_name = "gateway-json.log";
    Level level = Level::Info;
    RollingPolicy rolling;
    bool enable_json_log = false;
    bool include_event_source = false;
};

// Builds and installs the logs. Fails with the operating system's error when a file
// cannot be opened (the directory is never created), and with "Log system initialized
// more than once" on a second successful call.
errors::Result<LogFilterHandle> init_logging(const LogSettings& settings);

// Builds the sink without installing it (tests, and the process-wide set-up above).
struct BuiltLogs {
    std::shared_ptr<GatewayLogSink> sink;
    std::vector<std::shared_ptr<LogWriter>> writers;  // text log first
};
errors::Result<BuiltLogs> build_logs(const LogSettings& settings, std::shared_ptr<LogFileSystem> fs,
                                     LogClockSeam clock);

// Closes the queues of the installed writers, drains and flushes them and joins their
// workers, within `deadline` each. Called once at exit so the last lines reach disk.
void flush_and_stop(std::chrono::milliseconds deadline = std::chrono::seconds(2));

}  // namespace kestrune::common::logging

/*
 * Builds the gateway's writers and sink from the configuration and makes them the logs of the
 * process. init_logging has build_logs open the files, then claims the guard cell and installs the
 * sink last, so a file that cannot be opened leaves the cell and the current sink as they were.
 * The cell's mutex covers both the claim and the writers, which flush_and_stop later takes from
 * there.
 */
#include "common/observability/log_setup/setup.hpp"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace kestrune::common::logging {

namespace {

// The writers of the installed logs. Never destroyed: a worker left stuck in a write
// at exit must still find its state.
struct GuardCell {
    std::mutex mutex;
    // Set together with `writers` and never cleared, so init_logging keeps failing after
    // flush_and_stop too.
    bool filled = false;
    std::vector<std::shared_ptr<LogWriter>> writers;
};

GuardCell& guard_cell() {
    static auto* cell = new GuardCell();  // intentionally leaked, see above
    return *cell;
}

// Given to the rolling files, whose troubles cannot be reported through the log they write. The
// newline is joined on first so that the line goes out in one fwrite.
void warn_on_stderr(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

errors::Result<std::shared_ptr<LogWriter>> open_writer(const LogSettings& settings, const std::string& file_name,
                                                       const std::shared_ptr<LogFileSystem>& fs,
                                                       const LogClockSeam& clock) {
    // Opened below, before a LogWriter owns it, so that a failure reaches the caller as a result.
    // open() returns a value only when it fails.
    auto file = std::make_unique<RollingFile>(settings.directory, file_name, settings.rolling, fs, clock,
                                              warn_on_stderr);
    // The system's error alone ("Permission denied") would not say which path it was about.
    if (auto error = file->open()) {
        return std::unexpected(errors::Error(error).context(fmt::format("Cannot open log file '{}'", file->path())));
    }
    return std::make_shared<LogWriter>(std::move(file));
}

RollingFrequency to_rolling_frequency(config::RollingFrequency frequency) {
    switch (frequency) {
        case config::RollingFrequency::EveryMinute: return RollingFrequency::EveryMinute;
        case config::RollingFrequency::EveryHour: return RollingFrequency::EveryHour;
        case config::RollingFrequency::EveryDay: return RollingFrequency::EveryDay;
    }
    // Reached only by a value outside the enumerators, which then rolls daily.
    return RollingFrequency::EveryDay;
}

}  // namespace

LogSettings LogSettings::from_config(const config::LogConfig& log) {
    LogSettings settings;
    settings.directory = log.directory.string();
    settings.file_name = log.file_name;
    settings.json_file_name = log.json_log_file_name;
    settings.level = log.level;
    settings.rolling = RollingPolicy{to_rolling_frequency(log.rolling_frequency), log.max_file_size, log.rotate};
    settings.enable_json_log = log.enable_json_log;
    settings.include_event_source = log.include_event_source;
    return settings;
}

LevelFilter tracing_filter_from_config(const config::LogConfig& log) {
    // The same call with which build_logs makes the first filter, so a reload with the same level
    // and environment gives the same filtering.
    return LevelFilter::from_environment_or(log.level);
}

errors::Result<BuiltLogs> build_logs(const LogSettings& settings, std::shared_ptr<LogFileSystem> fs,
                                     LogClockSeam clock) {
    BuiltLogs logs;
    auto text_writer = open_writer(settings, settings.file_name, fs, clock);
    KESTRUNE_TRY(text_writer);
    logs.writers.push_back(*text_writer);

    std::optional<GatewayLogSink::JsonLog> json;
    if (settings.enable_json_log) {
        auto json_writer = open_writer(settings, settings.json_file_name, fs, clock);
        // A JSON file that cannot be opened fails the whole build, although the text log is
        // already open; its writer is then released.
        KESTRUNE_TRY(json_writer);
        logs.writers.push_back(*json_writer);
        // The JSON log takes the configured level as it is; the environment can change only the
        // text filter made below.
        json = GatewayLogSink::JsonLog{*json_writer, settings.level};
    }
    logs.sink = std::make_shared<GatewayLogSink>(
        GatewayLogSink::TextLog{*text_writer, LevelFilter::from_environment_or(settings.level),
                                settings.include_event_source},
        std::move(json), [now = clock.now] { return now(); });
    return logs;
}

errors::Result<LogFilterHandle> init_logging(const config::LogConfig& log) {
    const LogSettings settings = LogSettings::from_config(log);
    GuardCell& cell = guard_cell();
    {
        // Turns away a late call before it opens any file. The lock is then let go, so that it is
        // not held during file operations.
        const std::lock_guard lock(cell.mutex);
        if (cell.filled) return errors::fail("Log system initialized more than once");
    }
    auto logs = build_logs(settings, posix_log_file_system(), LogClockSeam{});
    KESTRUNE_TRY(logs);
    {
        const std::lock_guard lock(cell.mutex);
        // Checked again because the lock was free in between: two first calls may both build logs,
        // but the second to arrive here fails and drops its own.
        if (cell.filled) return errors::fail("Log system initialized more than once");
        cell.filled = true;
        cell.writers = logs->writers;
    }
    // The writers are in the cell by now, so flush_and_stop can find those behind the lines this
    // sink accepts.
    set_sink(logs->sink);
    return LogFilterHandle(logs->sink);
}

void flush_and_stop(std::chrono::milliseconds deadline) {
    GuardCell& cell = guard_cell();
    std::vector<std::shared_ptr<LogWriter>> writers;
    {
        const std::lock_guard lock(cell.mutex);
        // Copied so that the waiting below happens without the mutex. Before a successful
        // init_logging the copy is empty and nothing is stopped.
        writers = cell.writers;
    }
    for (const auto& writer : writers) writer->flush_and_stop(deadline);
}

}  // namespace kestrune::common::logging

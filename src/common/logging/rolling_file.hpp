#pragma once

// The rolling log file owned by one writer thread. Before each line it decides, from
// the host's local time, whether to roll: when the file has reached its size limit or
// when the previous write fell in another minute, hour or day. Rolled files are
// "<file>.1" (newest) to "<file>.N". The file system and the clock are seams so that
// rolling can be tested without waiting for midnight.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrune::common::logging {

enum class RollingFrequency { EveryMinute, EveryHour, EveryDay };

struct RollingPolicy {
    RollingFrequency frequency = RollingFrequency::EveryDay;
    std::uint64_t max_file_size = 0;  // bytes; 0: no size limit
    std::uint64_t rotate = 0;         // rolled files kept; at least 1
};

// An open file in append mode with its own buffer.
class LogFile {
public:
    virtual ~LogFile() = default;
    [[nodiscard]] virtual std::uint64_t size() const = 0;
    // Appends the whole text; a failure leaves nothing half-written in the buffer.
    virtual std::error_code write(std::string_view text) = 0;
    virtual std::error_code flush() = 0;
};

class LogFileSystem {
public:
    virtual ~LogFileSystem() = default;
    // Opens for appending, creating the file but never its directory.
    virtual std::error_code open_append(const std::string& path, std::unique_ptr<LogFile>& file) = 0;
    virtual std::error_code rename(const std::string& from, const std::string& to) = 0;
    virtual std::error_code remove(const std::string& path) = 0;
    // The names of the entries of a directory (not paths).
    virtual std::vector<std::string> list(const std::string& directory) = 0;
};

// The real file system: POSIX descriptors with a user-space buffer.
std::shared_ptr<LogFileSystem> posix_log_file_system();

struct LogClockSeam {
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // Local broken-down time of the host (its time zone, not UTC).
    std::function<std::tm(std::chrono::system_clock::time_point)> to_local = [](auto time) {
        const std::time_t t = std::chrono::system_clock::to_time_t(time);
        std::tm tm{};
        localtime_r(&t, &tm);
        return tm;
    };
    // The inverse: the time of a local broken-down time (fields may be out of range).
    std::function<std::chrono::system_clock::time_point(std::tm)> from_local = [](std::tm tm) {
        tm.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&tm));
    };
};

class RollingFile {
public:
    // Reports a problem of the file on stderr (or to a test).
    using Warn = std::function<void(const std::string& line)>;

    RollingFile(std::string directory, std::string file_name, RollingPolicy policy, std::shared_ptr<LogFileSystem> fs,
                LogClockSeam clock, Warn warn);

    // Opens the file (appending); start-up fails on this error.
    std::error_code open();
    // Writes one line, rolling first when due. Failures are reported through `warn`.
    void write_line(std::string_view line) { write_line(line, clock_.now()); }
    // The same at a time the caller read from `now()`: a writer draining a batch reads
    // the clock once for a run of lines.
    void write_line(std::string_view line, std::chrono::system_clock::time_point now);
    [[nodiscard]] std::chrono::system_clock::time_point now() const { return clock_.now(); }
    void flush();

    [[nodiscard]] const std::string& path() const { return path_; }
    // Reports a problem of this log file (one line, without line end).
    void warn(const std::string& line) const { warn_(line); }

private:
    [[nodiscard]] bool period_changed(std::chrono::system_clock::time_point now);
    // When the period of `time` ends, in local time (computed once per period).
    [[nodiscard]] std::chrono::system_clock::time_point period_end(std::chrono::system_clock::time_point time) const;
    void roll(std::chrono::system_clock::time_point now);
    // Renames .k to .k+1 for the rolled files that exist; false at the first failure.
    bool shift_rolled_files(std::string& failure);
    // One warning per streak of failures; the streak ends with a successful flush.
    void report_write_failure(const std::error_code& error);

    std::string directory_;
    std::string file_name_;
    std::string path_;
    RollingPolicy policy_;
    std::shared_ptr<LogFileSystem> fs_;
    LogClockSeam clock_;
    Warn warn_;

    std::unique_ptr<LogFile> file_;
    std::optional<std::chrono::system_clock::time_point> last_write_;
    // The period of the last write is [last_write_, current_period_end_) at least.
    std::optional<std::chrono::system_clock::time_point> current_period_end_;
    std::optional<std::chrono::system_clock::time_point> last_failed_roll_;
    bool in_write_failure_ = false;
};

}  // namespace kestrune::common::logging

/*
 * Appends lines to a log file through a 64 KiB buffer and moves the file aside when its size or
 * the local period calls for it. write_line takes the decision, roll flushes and has
 * shift_rolled_files renumber the older files, and the write that follows opens a fresh file under
 * the old name. PosixLogFile holds the descriptor and the buffer, while RollingFile keeps the time
 * of the last write, the cached end of its period and the failure marks. Errors travel up as error
 * codes and end in a warning, so a bad disk costs lines but does not stop the caller.
 */
#include "common/logging/rolling_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <set>

#include <fmt/format.h>

namespace kestrune::common::logging {

namespace {

// Must run directly after the failing call, since a later system call may overwrite errno. The
// system category lets callers compare the result with std::errc values, as shift_rolled_files
// does.
std::error_code last_error() { return {errno, std::system_category()}; }

class PosixLogFile final : public LogFile {
public:
    PosixLogFile(int fd, std::uint64_t size) : fd_(fd), size_(size) { buffer_.reserve(kBufferSize); }
    // A flush error has nowhere to go from here, so roll flushes and checks the result before it
    // lets the file go.
    ~PosixLogFile() override {
        (void)flush();
        ::close(fd_);
    }
    PosixLogFile(const PosixLogFile&) = delete;
    PosixLogFile& operator=(const PosixLogFile&) = delete;

    std::uint64_t size() const override { return size_; }

    std::error_code write(std::string_view text) override {
        if (mid_line_ && buffer_.empty()) {
            // A failed write stopped inside a line: end it, so that this line does not
            // continue a fragment.
            buffer_.push_back('\n');
            size_ += 1;
        }
        // When this flush fails, the new text is given up together with the buffered lines, so
        // nothing of it stays behind in the buffer.
        if (buffer_.size() + text.size() > kBufferSize) {
            if (auto error = flush()) return error;
        }
        // The buffer is empty at this point: any buffered byte plus a text of this size exceeds
        // the limit and was flushed above. Writing directly therefore keeps the lines in order.
        if (text.size() >= kBufferSize) {
            const auto error = write_all(text);
            size_ += error ? written_ : text.size();
            return error;
        }
        buffer_.append(text);
        size_ += text.size();
        return {};
    }

    std::error_code flush() override {
        if (buffer_.empty()) return {};
        const std::size_t buffered = buffer_.size();
        // On failure size_ gives back just the lost part: with 1000 bytes buffered and 300
        // written, it falls by 700 and again matches the file.
        const auto error = write_all(buffer_);
        // What could not be written is dropped: the next line starts afresh.
        if (error) size_ -= buffered - written_;
        buffer_.clear();
        return error;
    }

private:
    static constexpr std::size_t kBufferSize = 64 * 1024;

    // Writes the whole text; `written_` tells how much reached the file.
    std::error_code write_all(std::string_view text) {
        written_ = 0;
        std::error_code error;
        while (written_ < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + written_, text.size() - written_);
            if (n < 0) {
                // A signal that interrupts the call before any byte is written is no failure; the
                // same remainder is tried again. A short write also loops, from the new offset.
                if (errno == EINTR) continue;
                error = last_error();
                break;
            }
            written_ += static_cast<std::size_t>(n);
        }
        // If nothing was written, the file still ends as it did before, so the earlier mark stays.
        if (written_ != 0) mid_line_ = text[written_ - 1] != '\n';
        return error;
    }

    int fd_;
    // Bytes in the file plus those still in the buffer, so the size limit also counts lines that
    // have not been flushed.
    std::uint64_t size_;
    std::string buffer_;
    std::size_t written_ = 0;
    bool mid_line_ = false;  // the file ends inside a line (after a short write)
};

class PosixLogFileSystem final : public LogFileSystem {
public:
    std::error_code open_append(const std::string& path, std::unique_ptr<LogFile>& file) override {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return last_error();
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            // Taken before close, which may change errno.
            const auto error = last_error();
            ::close(fd);
            return error;
        }
        // The count starts from the existing length, so what earlier runs appended counts towards
        // the size limit.
        file = std::make_unique<PosixLogFile>(fd, static_cast<std::uint64_t>(st.st_size));
        return {};
    }
    std::error_code rename(const std::string& from, const std::string& to) override {
        return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
    }
    std::error_code remove(const std::string& path) override {
        return ::unlink(path.c_str()) == 0 ? std::error_code() : last_error();
    }
    std::vector<std::string> list(const std::string& directory) override {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
};

}  // namespace

std::shared_ptr<LogFileSystem> posix_log_file_system() {
    static const auto fs = std::make_shared<PosixLogFileSystem>();
    return fs;
}

RollingFile::RollingFile(std::string directory, std::string file_name, RollingPolicy policy,
                         std::shared_ptr<LogFileSystem> fs, LogClockSeam clock, Warn warn)
    : directory_(std::move(directory)),
      file_name_(std::move(file_name)),
      path_((std::filesystem::path(directory_) / file_name_).string()),
      policy_(policy),
      fs_(std::move(fs)),
      clock_(std::move(clock)),
      warn_(std::move(warn)) {}

std::error_code RollingFile::open() {
    // Opening counts as the last write, so the first line is compared with the time of opening and
    // not with the age of what the file already holds. The cached period end is cleared because it
    // belongs to the previous last write.
    if (auto error = fs_->open_append(path_, file_)) return error;
    last_write_ = clock_.now();
    current_period_end_.reset();
    return {};
}

// Clears the fields below the period and adds one to the period's own field, leaving the carry to
// from_local: on 31 January a daily period ends on day 32 at 00:00:00, which mktime turns into 1
// February. A replacement clock must accept such fields too.
std::chrono::system_clock::time_point RollingFile::period_end(std::chrono::system_clock::time_point time) const {
    std::tm local = clock_.to_local(time);
    local.tm_sec = 0;
    switch (policy_.frequency) {
        case RollingFrequency::EveryMinute: local.tm_min += 1; break;
        case RollingFrequency::EveryHour:
            local.tm_min = 0;
            local.tm_hour += 1;
            break;
        case RollingFrequency::EveryDay:
            local.tm_min = 0;
            local.tm_hour = 0;
            local.tm_mday += 1;
            break;
    }
    return clock_.from_local(local);
}

// The cached end lets most lines pass with two comparisons and no local-time conversion. Outside
// that range the calendar fields decide: with hourly rolling and a last write at 10:30, a clock
// set back to 10:10 changes nothing, while 09:59 or 11:00 starts a new period.
bool RollingFile::period_changed(std::chrono::system_clock::time_point now) {
    if (!last_write_) return false;
    if (!current_period_end_) current_period_end_ = period_end(*last_write_);
    // A clock that went back counts as a new period only when it leaves the old one.
    if (now >= *last_write_ && now < *current_period_end_) return false;
    const std::tm a = clock_.to_local(*last_write_);
    const std::tm b = clock_.to_local(now);
    const bool same_day = a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
    bool changed = false;
    switch (policy_.frequency) {
        case RollingFrequency::EveryDay: changed = !same_day; break;
        case RollingFrequency::EveryHour: changed = !same_day || a.tm_hour != b.tm_hour; break;
        case RollingFrequency::EveryMinute:
            changed = !same_day || a.tm_hour != b.tm_hour || a.tm_min != b.tm_min;
            break;
    }
    // Refreshed even when the period is the same, because the caller makes `now` the last write
    // and the cached end has to belong to it.
    current_period_end_ = period_end(now);
    return changed;
}

void RollingFile::write_line(std::string_view line, std::chrono::system_clock::time_point now) {
    // Tested before the line is added, so a file may pass the limit by its last line: with a limit
    // of 100 and a size of 99, a 50-byte line still goes in and the next one asks for a roll.
    const bool too_big = file_ && policy_.max_file_size != 0 && file_->size() >= policy_.max_file_size;
    // Evaluated even when the size already calls for a roll, since the call also keeps the cached
    // period end up to date.
    const bool new_period = period_changed(now);
    if (file_ && (too_big || new_period)) roll(now);
    last_write_ = now;
    // The file is closed after a successful roll. If opening fails, this line is lost and the next
    // call tries to open again.
    if (!file_) {
        if (auto error = fs_->open_append(path_, file_)) {
            report_write_failure(error);
            return;
        }
    }
    if (auto error = file_->write(line)) report_write_failure(error);
}

void RollingFile::flush() {
    if (!file_) return;
    if (auto error = file_->flush()) {
        report_write_failure(error);
        return;
    }
    // Only a flush shows that lines reach the disk again: a buffered write does not.
    in_write_failure_ = false;
}

void RollingFile::report_write_failure(const std::error_code& error) {
    if (!in_write_failure_) warn_(fmt::format("WARNING: Failed to write logfile {}: {}", path_, error.message()));
    in_write_failure_ = true;
}

bool RollingFile::shift_rolled_files(std::string& failure) {
    // A `rotate` of 0 acts as 1, so the file just closed to writing is still kept as ".1".
    const std::uint64_t keep = std::max<std::uint64_t>(policy_.rotate, 1);
    // One listing per roll: only the rolled files that exist are renamed, however
    // large `rotate` is.
    std::set<std::uint64_t, std::greater<>> present;
    const std::string prefix = file_name_ + ".";
    for (const auto& name : fs_->list(directory_)) {
        if (!name.starts_with(prefix)) continue;
        const std::string_view digits = std::string_view(name).substr(prefix.size());
        std::uint64_t k = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
        // Accepts just the names that `rolled` can produce: ".2" counts, while ".0", ".02",
        // ".2.gz" and numbers too large for 64 bits are ignored. An empty suffix already fails in
        // from_chars, so front() is not reached for it.
        if (ec != std::errc() || end != digits.data() + digits.size() || k == 0 || digits.front() == '0') continue;
        present.insert(k);
    }
    const auto rolled = [&](std::uint64_t k) { return fmt::format("{}.{}", path_, k); };
    for (const std::uint64_t k : present) {
        if (k > keep) continue;  // beyond the kept range: never touched, as by a full walk
        if (k == keep) {
            // A file that vanished after the listing leaves its name free, which is all this step
            // needs; the renames below treat it alike.
            if (auto error = fs_->remove(rolled(k)); error && error != std::errc::no_such_file_or_directory) {
                failure = error.message();
                return false;
            }
            continue;
        }
        if (auto error = fs_->rename(rolled(k), rolled(k + 1));
            error && error != std::errc::no_such_file_or_directory) {
            // Stop here: a later rename would overwrite a file that was not moved away.
            failure = error.message();
            return false;
        }
    }
    if (auto error = fs_->rename(path_, rolled(1)); error && error != std::errc::no_such_file_or_directory) {
        failure = error.message();
        return false;
    }
    return true;
}

void RollingFile::roll(std::chrono::system_clock::time_point now) {
    // After a failed roll, try again at most once a minute.
    if (last_failed_roll_ && now - *last_failed_roll_ < std::chrono::minutes(1)) return;
    // Flushing before the renames brings a disk error to light while the files still have their
    // old names; the current file then stays open.
    if (auto error = file_->flush()) {
        warn_(fmt::format("WARNING: Failed to rotate logfile {}: {}", path_, error.message()));
        last_failed_roll_ = now;
        return;
    }
    std::string failure;
    if (!shift_rolled_files(failure)) {
        warn_(fmt::format("WARNING: Failed to rotate logfile {}: {}", path_, failure));
        last_failed_roll_ = now;
        return;  // keep writing to the current file
    }
    last_failed_roll_.reset();
    // The descriptor follows the renamed file, so without closing it new lines would go on landing
    // in ".1".
    file_.reset();  // reopened (created afresh) by the write that follows
}

}  // namespace kestrune::common::logging

/*
 * Keeps log files as strings in memory, keyed by file name, so that file handling can be tested
 * without a disk. Opening a file yields a handle that refers back to this object, which must
 * outlive it. Handles and file system operations share one mutex, and tests steer failures through
 * the write error and the set of failing renames.
 */
#include "support/memory_log_file_system.hpp"

#include <filesystem>

namespace kestrune::testing {

namespace {
// Directories are dropped, so "a/x.log" and "b/x.log" are the same file here.
std::string name_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }
}  // namespace

class MemoryLogFileSystem::File final : public common::logging::LogFile {
public:
    File(MemoryLogFileSystem& fs, std::string name) : fs_(fs), name_(std::move(name)) {}
    std::uint64_t size() const override {
        const std::lock_guard lock(fs_.mutex_);
        // The handle holds a name, not the content: after a rename, its next use creates an empty
        // entry under the old name.
        return fs_.files[name_].size();
    }
    std::error_code write(std::string_view text) override {
        const std::lock_guard lock(fs_.mutex_);
        // A failed write leaves the content as it was.
        if (fs_.write_error) return fs_.write_error;
        fs_.files[name_] += text;
        return {};
    }
    std::error_code flush() override {
        const std::lock_guard lock(fs_.mutex_);
        return fs_.write_error;
    }

private:
    MemoryLogFileSystem& fs_;
    std::string name_;
};

std::string MemoryLogFileSystem::content(const std::string& name) {
    const std::lock_guard lock(mutex_);
    const auto it = files.find(name);
    return it == files.end() ? std::string() : it->second;
}

std::error_code MemoryLogFileSystem::open_append(const std::string& path,
                                                 std::unique_ptr<common::logging::LogFile>& file) {
    {
        const std::lock_guard lock(mutex_);
        // The subscript alone creates an empty file when there is none and keeps existing content
        // for appending.
        files[name_of(path)];
    }
    file = std::make_unique<File>(*this, name_of(path));
    return {};
}

std::error_code MemoryLogFileSystem::rename(const std::string& from, const std::string& to) {
    const std::lock_guard lock(mutex_);
    // Counted before the checks, so failed attempts count too.
    ++renames;
    // Matched against the source name, and tested before the file's existence.
    if (failing_renames.contains(name_of(from))) return std::make_error_code(std::errc::permission_denied);
    const auto it = files.find(name_of(from));
    if (it == files.end()) return std::make_error_code(std::errc::no_such_file_or_directory);
    files[name_of(to)] = it->second;
    files.erase(name_of(from));
    return {};
}

std::error_code MemoryLogFileSystem::remove(const std::string& path) {
    const std::lock_guard lock(mutex_);
    return files.erase(name_of(path)) != 0 ? std::error_code()
                                           : std::make_error_code(std::errc::no_such_file_or_directory);
}

// The directory argument is ignored, so every file is listed.
std::vector<std::string> MemoryLogFileSystem::list(const std::string&) {
    const std::lock_guard lock(mutex_);
    ++listings;
    std::vector<std::string> names;
    for (const auto& [name, content] : files) names.push_back(name);
    return names;
}

}  // namespace kestrune::testing

#pragma once

// An in-memory log directory behind the rolling file's file-system seam: file name ->
// content. Safe to use from a writer's worker thread while a test reads it under
// `lock()`. Renames, listings and writes can be made to fail.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/logging/rolling_file.hpp"

namespace kestrune::testing {

class MemoryLogFileSystem final : public common::logging::LogFileSystem {
public:
    std::map<std::string, std::string> files;
    std::set<std::string> failing_renames;  // source names whose rename fails
    std::error_code write_error;            // every write fails with it while set
    int renames = 0;
    int listings = 0;

    [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    // A copy of one file's content, taken under the lock.
    [[nodiscard]] std::string content(const std::string& name);

    std::error_code open_append(const std::string& path, std::unique_ptr<common::logging::LogFile>& file) override;
    std::error_code rename(const std::string& from, const std::string& to) override;
    std::error_code remove(const std::string& path) override;
    std::vector<std::string> list(const std::string& directory) override;

private:
    class File;
    std::mutex mutex_;
};

}  // namespace kestrune::testing

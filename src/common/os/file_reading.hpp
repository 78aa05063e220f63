#pragma once

// Owned file descriptors and whole-file reads. Files are opened without blocking (a
// FIFO never stalls the caller), checked on the open descriptor, and read up to a cap
// so a huge or endless file costs bounded memory.

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "common/errors/error.hpp"

namespace kestrune::common::os {

// Whole files (PEM certificates and keys, CA files, the system bundle) are read up to
// this size unless the caller names another cap.
inline constexpr std::size_t kMaxWholeFileSize = std::size_t{16} << 20;

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
    void reset();
    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    // Closes now, reporting the close error.
    std::error_code close();

private:
    int fd_ = -1;
};

// Opens `path` read-only with O_NONBLOCK and O_CLOEXEC. Regular files are switched
// back to blocking reads; other kinds stay non-blocking, so a FIFO or a device never
// blocks a read forever. The error is the system's.
errors::Result<UniqueFd> open_for_reading(const std::filesystem::path& path);

// Reads the descriptor from its current position to the end, or fails with
// "File is larger than {} bytes" beyond `cap`.
errors::Result<std::string> read_to_end(int fd, std::size_t cap = kMaxWholeFileSize);

// The whole file at `path`: open_for_reading, then read_to_end.
errors::Result<std::string> read_file(const std::filesystem::path& path, std::size_t cap = kMaxWholeFileSize);

// The metadata of an open descriptor.
errors::Result<struct stat> stat_descriptor(int fd);

}  // namespace kestrune::common::os

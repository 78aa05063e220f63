/*
 * Opens files, inspects them through the open descriptor and reads them into memory under a size
 * cap. read_file chains open_for_reading and read_to_end, with a UniqueFd in between that closes
 * the file on success and failure alike.
 */
#include "common/os/file_reading.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kestrune::common::os {

using errors::Error;
using errors::Result;

namespace {
std::error_code last_error() { return {errno, std::system_category()}; }
}  // namespace

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::error_code UniqueFd::close() {
    if (fd_ < 0) return {};
    // The member is cleared before the system call, so the destructor never closes the same number
    // again after a failure, when it may already belong to another open file.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? std::error_code{} : last_error();
}

Result<struct stat> stat_descriptor(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(Error(last_error()));
    return info;
}

Result<UniqueFd> open_for_reading(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(Error(last_error()));
    // Asking the descriptor rather than the path describes the very file that was opened, even if
    // the path is replaced meanwhile.
    auto info = stat_descriptor(fd.get());
    KESTRUNE_TRY(info);
    if (S_ISREG(info->st_mode)) {
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
            return std::unexpected(Error(last_error()));
    }
    return fd;
}

Result<std::string> read_to_end(int fd, std::size_t cap) {
    std::string content;
    char buffer[8192];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error(last_error()));
        }
        if (n == 0) return content;
        // Checked before appending, so content never outgrows the cap. With a cap of 10000, reads
        // of 8192 and 1808 bytes pass, and one further byte fails.
        if (content.size() + static_cast<std::size_t>(n) > cap) {
            return std::unexpected(Error(fmt::format("File is larger than {} bytes", cap)));
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t cap) {
    auto fd = open_for_reading(path);
    KESTRUNE_TRY(fd);
    return read_to_end(fd->get(), cap);
}

}  // namespace kestrune::common::os

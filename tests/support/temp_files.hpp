#pragma once

// Files for tests: a temporary directory removed with everything in it, and whole-file
// writes and reads.

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune::testing {

// Writes `content` to `path` and sets `mode` exactly (whatever the umask).
void write_file(const std::filesystem::path& path, std::string_view content, unsigned mode = 0600);
// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
unsigned file_mode(const std::filesystem::path& path);  // permission bits and setid bits

// A new directory under the system's temporary one, removed at the end even where a
// test took permissions away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace kestrune::testing

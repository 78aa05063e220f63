#pragma once

// A /proc look-alike in a temporary directory, for the readers that take their root as a
// parameter: cpuinfo, loadavg, self/stat and self/fd, each written or removed at will.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/os/proc_fs.hpp"
#include "support/temp_files.hpp"

namespace kestrune::testing {

// The self/stat line the kernel would write for a process named `comm` with `stat`'s
// fields; the other fields hold plausible constants.
std::string proc_stat_line(const common::os::ProcessStat& stat, std::string_view comm = "kestrune");

class FakeProcTree {
public:
    // A tree with one processor, loadavg "0.00 0.00 0.00 1/1 1", a default self/stat and
    // an empty self/fd.
    FakeProcTree();

    [[nodiscard]] const std::filesystem::path& root() const { return dir_.path(); }

    // Writes `relative` (below the root) with `content`.
    void write(const std::string& relative, std::string_view content) const;
    // Removes a file or a whole directory below the root.
    void remove(const std::string& relative) const;

    // cpuinfo with `count` processor blocks.
    void set_processors(std::size_t count) const;
    void set_loadavg(std::string_view first_three) const;
    void set_stat(const common::os::ProcessStat& stat) const;
    // self/fd with exactly `count` entries.
    void set_open_fds(std::size_t count) const;

private:
    TempDir dir_;
};

}  // namespace kestrune::testing

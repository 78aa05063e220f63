#pragma once

// A /proc look-alike in a temporary directory, for the readers that take their root as a
// parameter: cpuinfo, loadavg, self/stat and self/fd, each written or removed at will.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_files.hpp"

namespace kestrune::testing {

// The self/stat fields a load reading uses; the rest of the line is filled with zeros.
struct FakeProcStat {
    std::string comm = "kestrune";
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    std::uint64_t cutime = 0;
    std::uint64_t cstime = 0;
    std::uint64_t num_threads = 1;
    std::uint64_t vsize = 0;
    std::uint64_t rss = 0;
};

// The self/stat line the kernel would write for `stat`.
std::string proc_stat_line(const FakeProcStat& stat);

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
    void set_stat(const FakeProcStat& stat) const;
    // self/fd with exactly `count` entries.
    void set_open_fds(std::size_t count) const;

private:
    TempDir dir_;
};

}  // namespace kestrune::testing

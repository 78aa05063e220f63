#pragma once

// Reads of the Linux /proc file system: the processor count, the host's load averages and
// the own process's statistics. The root, the clock tick rate and the page size are given
// by the caller, so a test points the reader at a directory of its own and chooses the
// rates. Every read is capped (the files are small, but nothing stops a bind mount or a
// fake tree from being huge), and a missing or malformed field is an error, never a zero.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/errors/error.hpp"

namespace kestrune::common::os {

// Caps of the whole-file reads: cpuinfo grows with the processor count (a few KiB each).
inline constexpr std::size_t kMaxProcFileSize = std::size_t{1} << 20;
inline constexpr std::size_t kMaxCpuinfoSize = std::size_t{16} << 20;

// The first three fields of loadavg: run-queue averages over 1, 5 and 15 minutes.
struct LoadAverages {
    float one_minute = 0;
    float five_minutes = 0;
    float fifteen_minutes = 0;
};

// The fields of self/stat the load figures need, in the file's own units: CPU times in
// clock ticks, rss in pages, vsize in bytes.
struct ProcessStat {
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    std::uint64_t cutime = 0;
    std::uint64_t cstime = 0;
    std::uint64_t num_threads = 0;
    std::uint64_t vsize = 0;
    std::uint64_t rss = 0;
};

class ProcFs {
public:
    // The reader of the running system: /proc, with the system's tick rate and page size.
    [[nodiscard]] static ProcFs system();

    ProcFs(std::filesystem::path root, std::uint64_t ticks_per_second, std::uint64_t page_size)
        : root_(std::move(root)), ticks_per_second_(ticks_per_second), page_size_(page_size) {}

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    // Units of the CPU times of self/stat per second (0 when the system gave none).
    [[nodiscard]] std::uint64_t ticks_per_second() const { return ticks_per_second_; }
    // Bytes per page of self/stat's rss.
    [[nodiscard]] std::uint64_t page_size() const { return page_size_; }

    // The number of "processor" entries of cpuinfo, as listed (0 when there are none:
    // the caller decides what that means).
    [[nodiscard]] errors::Result<std::size_t> processor_count() const;
    [[nodiscard]] errors::Result<LoadAverages> load_averages() const;
    // Checks that the own process's entry (self) is there and can be listed.
    [[nodiscard]] errors::Result<void> check_self() const;
    [[nodiscard]] errors::Result<ProcessStat> self_stat() const;
    // The entries of self/fd (the listing's own descriptor among them on a live system).
    [[nodiscard]] errors::Result<std::size_t> self_fd_count() const;

private:
    std::filesystem::path root_;
    std::uint64_t ticks_per_second_;
    std::uint64_t page_size_;
};

// The parsers behind the reads, for text already in memory; `source` names the file in
// the error texts.
[[nodiscard]] std::size_t count_processors(std::string_view cpuinfo);
[[nodiscard]] errors::Result<LoadAverages> parse_load_averages(std::string_view text, std::string_view source);
[[nodiscard]] errors::Result<ProcessStat> parse_process_stat(std::string_view text, std::string_view source);

}  // namespace kestrune::common::os

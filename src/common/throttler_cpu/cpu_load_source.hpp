#pragma once

// What the CPU stage reads of the machine: the number of processors and the one-minute
// load average, from a /proc tree (the real one, or a test's).

#include <cstddef>
#include <filesystem>

#include "common/errors/error.hpp"

namespace kestrune::common::throttler_cpu {

// The processor entries of <root>/cpuinfo (blank-line separated blocks with a
// "processor" line).
errors::Result<std::size_t> read_cpu_count(const std::filesystem::path& proc_root);

// The first field of <root>/loadavg.
errors::Result<float> read_one_minute_load(const std::filesystem::path& proc_root);

}  // namespace kestrune::common::throttler_cpu

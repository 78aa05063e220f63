#pragma once

// The smoke run: scripts/test.sh runs every benchmark once in the sanitizer tree with
// KESTRUNE_BENCH_SMOKE=1, only so that each keeps building and running every step; its
// figures are not compared. --benchmark_min_time=0 gives each benchmark one iteration, but
// not where a benchmark fixes its own work (a count of paired rounds, the bytes of a
// transfer, a fixture of many thousand entries): there a smoke run takes the smoke size,
// the smallest that still runs each step.

#include <cstdlib>
#include <string_view>

namespace kestrune::bench {

[[nodiscard]] inline bool smoke_run() {
    static const bool smoke = [] {
        const char* value = std::getenv("KESTRUNE_BENCH_SMOKE");
        return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
    }();
    return smoke;
}

// `measured` in a measuring run, `smoke` in a smoke run.
template <class T>
[[nodiscard]] T measured_or_smoke(T measured, T smoke) {
    return smoke_run() ? smoke : measured;
}

}  // namespace kestrune::bench

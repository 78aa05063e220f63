#pragma once

// Heap allocations counted by the replaced global operator new (allocations.cpp, linked
// only into the programs that count them). The count is the calling thread's own, so
// that threads running the same benchmark neither share a contended counter nor see
// each other's allocations.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::bench {

// Allocations made by the calling thread so far: operator new in every form, and
// aligned_alloc, where Asio takes its recycled handler memory from.
std::uint64_t allocations_now() noexcept;

// Counts the calling thread's allocations from its construction on.
class AllocationScope {
public:
    AllocationScope() noexcept : start_(allocations_now()) {}

    [[nodiscard]] std::uint64_t made() const noexcept { return allocations_now() - start_; }

    // Sets the counter `name` to the allocations per iteration; the benchmark's threads'
    // counts are summed and divided by all their iterations. The count is taken before the
    // counter's name is made: a name too long to be kept inside its string is an allocation.
    void report_per_iteration(benchmark::State& state, std::string_view name) const {
        const auto count = static_cast<double>(made());
        state.counters[std::string(name)] = benchmark::Counter(count, benchmark::Counter::kAvgIterations);
    }

private:
    std::uint64_t start_;
};

}  // namespace kestrune::bench

// PROXY v2 header parsing against copying the same bytes into a new std::vector, with
// the heap allocations of each parse counted by a global operator new hook. Prints the
// ratios of the parse to the copy measured in the same run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "ppv2_parser/parser.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// The hooks pair malloc with free on purpose; g++ cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// A: TCP over IPv4 without TLVs (28 bytes).
const std::vector<std::uint8_t> kHeaderA = from_hex("0d0a0d0a000d0a515549540a2111000ccb0071090a000005022b01bb");
// E: every known TLV kind, the composite included (109 bytes).
const std::vector<std::uint8_t> kHeaderE = from_hex(
    "0d0a0d0a000d0a515549540a2111005dcb0071090a000005022b01bb030004deadbeefea000901767063652d313233ea0004024c4852"
    "ec000903000000000000002a0400020000ec001f20000000000000000001300000000000000abc000000000000007b0000010299000178");
// E without its composite TLV (75 bytes): every text borrows the buffer.
const std::vector<std::uint8_t> kHeaderEPlain = from_hex(
    "0d0a0d0a000d0a515549540a2111003bcb0071090a000005022b01bb030004deadbeefea000901767063652d313233ea0004024c4852"
    "ec000903000000000000002a040002000099000178");

const std::vector<std::uint8_t>& header(int which) {
    switch (which) {
        case 0: return kHeaderA;
        case 1: return kHeaderE;
        default: return kHeaderEPlain;
    }
}

void BM_CopyToVector(benchmark::State& state) {
    const auto& bytes = header(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}

void BM_ParseHeader(benchmark::State& state) {
    const auto& bytes = header(static_cast<int>(state.range(0)));
    if (!ppv2_parser::parse_header(bytes)) {
        state.SkipWithError("the vector does not parse");
        return;
    }
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        auto parsed = ppv2_parser::parse_header(bytes);
        benchmark::DoNotOptimize(parsed);
    }
    const std::uint64_t allocations = g_allocations.load(std::memory_order_relaxed) - before;
    state.counters["allocs_per_parse"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// Arguments: 0 = A, 1 = E, 2 = E without the composite.
BENCHMARK(BM_CopyToVector)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ParseHeader)->Arg(0)->Arg(1)->Arg(2);

// Collects each run's time per iteration and allocation counter besides printing it.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // With repetitions, the median stands for the benchmark.
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const std::string name = run.run_name.str();
            times_[name] = run.GetAdjustedRealTime();
            if (auto it = run.counters.find("allocs_per_parse"); it != run.counters.end()) {
                allocations_[name] = it->second.value;
            }
        }
    }

    void print_summary() const {
        struct Line {
            const char* label;
            const char* arg;
            double target;
        };
        const Line lines[] = {{"A", "0", 2.0}, {"E", "1", 8.0}, {"E without composite", "2", 8.0}};
        std::printf("\nPROXY v2 parse against a copy into a new std::vector (same run):\n");
        for (const auto& line : lines) {
            const std::string copy = std::string("BM_CopyToVector/") + line.arg;
            const std::string parse = std::string("BM_ParseHeader/") + line.arg;
            if (!times_.contains(copy) || !times_.contains(parse)) continue;
            std::printf("  %-20s parse/copy = %5.2fx (target within %.0fx), allocations per parse %.2f\n", line.label,
                        times_.at(parse) / times_.at(copy), line.target,
                        allocations_.contains(parse) ? allocations_.at(parse) : -1.0);
        }
    }

private:
    std::map<std::string, double> times_;
    std::map<std::string, double> allocations_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary();
    benchmark::Shutdown();
    return 0;
}

// PROXY v2 header parsing against copying the same bytes into a new std::vector, with
// the heap allocations of each parse counted by the shared allocation counter. Prints the
// ratios of the parse to the copy measured in the same run.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ppv2_parser/parser.hpp"
#include "support/allocations.hpp"
#include "support/ratio.hpp"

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
    const kestrune::bench::AllocationScope allocations;
    for (auto _ : state) {
        auto parsed = ppv2_parser::parse_header(bytes);
        benchmark::DoNotOptimize(parsed);
    }
    allocations.report_per_iteration(state, "allocs_per_parse");
}

// Arguments: 0 = A, 1 = E, 2 = E without the composite.
BENCHMARK(BM_CopyToVector)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ParseHeader)->Arg(0)->Arg(1)->Arg(2);

// The headers, the argument that picks each, and the parse/copy goal.
struct Header {
    const char* label;
    const char* arg;
    double goal;
};
constexpr Header kHeaders[] = {{"A", "0", 2.0}, {"E", "1", 8.0}, {"E without composite", "2", 8.0}};

}  // namespace

int main(int argc, char** argv) {
    for (const auto& header : kHeaders) {
        kestrune::bench::add_ratio(std::string("PROXY v2 parse / copy into a new std::vector, ") + header.label,
                                   std::string("BM_ParseHeader/") + header.arg,
                                   std::string("BM_CopyToVector/") + header.arg,
                                   kestrune::bench::Goal::at_most(header.goal));
    }
    return kestrune::bench::run_and_report_ratios(argc, argv, [](const kestrune::bench::CollectingReporter& reporter) {
        for (const auto& header : kHeaders) {
            const auto* parse = reporter.find(std::string("BM_ParseHeader/") + header.arg);
            const auto allocations = parse != nullptr ? parse->counter("allocs_per_parse") : std::nullopt;
            if (allocations) {
                kestrune::bench::print_figure(std::string("heap allocations per PROXY v2 parse, ") + header.label,
                                              *allocations);
            }
        }
    });
}

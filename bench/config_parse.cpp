// Reading the configuration at scale: a gateway file whose [gateway] table lists 1k, 10k
// and 50k `tcp-ip-throttlers` entries, written as `[[gateway.tcp-ip-throttlers]]` tables
// and as one inline array. Reading must stay linear, so the time per entry at 10k and
// 50k is printed as a ratio against the 1k file of the same run (flat is 1.0).
//
// Three depths of reading are timed: parsing alone, parsing and binding to the raw
// records, and the whole entry (parse, bind, validate) that start-up and reload run.
//
// Extra arguments (before the benchmark ones):
//   --write-config=PATH [--entries=N] [--inline]   write a generated file and exit
//   --file=PATH                                     also time that file at each depth

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/config/config.hpp"
#include "common/config/raw/config_raw.hpp"
#include "common/config/reader/reader.hpp"
#include "common/config/toml/document.hpp"
#include "support/ratio.hpp"
#include "support/smoke.hpp"

namespace config = kestrune::common::config;
namespace toml = kestrune::common::config::toml;

namespace {

std::string generate(std::size_t entries, bool inline_form) {
    std::string text;
    text.reserve(entries * 96 + 256);
    text += "[gateway]\nweb-port = 7171\nquic-port = 7171\n";
    text += "tcp-default-ip-throttler-token-bucket-size = 20\ntcp-default-ip-throttler-token-generation-rate = 5\n";
    if (inline_form) {
        text += "tcp-ip-throttlers = [\n";
        for (std::size_t i = 0; i < entries; ++i) {
            text += fmt::format("  {{ ip = \"10.{}.{}.{}\", token-bucket-size = {}, token-generation-rate = {} }},\n",
                                (i >> 16) & 255, (i >> 8) & 255, i & 255, 10 + i % 90, 1 + i % 9);
        }
        text += "]\n";
    } else {
        for (std::size_t i = 0; i < entries; ++i) {
            text += fmt::format(
                "\n[[gateway.tcp-ip-throttlers]]\nip = \"10.{}.{}.{}\"\ntoken-bucket-size = {}\ntoken-generation-rate = {}\n",
                (i >> 16) & 255, (i >> 8) & 255, i & 255, 10 + i % 90, 1 + i % 9);
        }
    }
    text += "\n[resolver]\nurl = \"https://resolver.example/api/\"\n";
    return text;
}

enum class Depth { Parse, Bind, Validate };

// One read of `text` to the given depth; false (with the reason) when it is refused.
bool read_once(const std::string& text, Depth depth, std::string& why) {
    if (depth == Depth::Validate) {
        auto result = config::Config::parse_from_str(text);
        if (!result) why = result.error().alternate();
        benchmark::DoNotOptimize(result);
        return result.has_value();
    }
    auto document = toml::parse(text);
    if (!document) {
        why = document.error().message;
        return false;
    }
    if (depth == Depth::Bind) {
        auto raw = config::raw::ConfigRaw::deserialize(*document);
        if (!raw) why = raw.error().message;
        benchmark::DoNotOptimize(raw);
        return raw.has_value();
    }
    benchmark::DoNotOptimize(document->root().size());
    return true;
}

void read_generated(benchmark::State& state, bool inline_form, Depth depth) {
    const auto entries = static_cast<std::size_t>(state.range(0));
    const std::string text = generate(entries, inline_form);
    std::string why;
    for (auto _ : state) {
        if (!read_once(text, depth, why)) {
            state.SkipWithError(why.c_str());
            return;
        }
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_ParseArrayOfTables(benchmark::State& state) { read_generated(state, false, Depth::Parse); }
void BM_ParseInlineArray(benchmark::State& state) { read_generated(state, true, Depth::Parse); }
void BM_BindArrayOfTables(benchmark::State& state) { read_generated(state, false, Depth::Bind); }
void BM_BindInlineArray(benchmark::State& state) { read_generated(state, true, Depth::Bind); }
void BM_ValidateArrayOfTables(benchmark::State& state) { read_generated(state, false, Depth::Validate); }
void BM_ValidateInlineArray(benchmark::State& state) { read_generated(state, true, Depth::Validate); }
// The generated files' entries, the smallest first (the baseline of the ratios). A smoke run,
// which only shows that each depth reads them, takes small files.
void entry_counts(benchmark::internal::Benchmark* b) {
    using Counts = std::array<std::int64_t, 3>;
    for (const std::int64_t entries :
         kestrune::bench::measured_or_smoke(Counts{1000, 10000, 50000}, Counts{100, 200, 500}))
        b->Arg(entries);
    b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_ParseArrayOfTables)->Apply(entry_counts);
BENCHMARK(BM_ParseInlineArray)->Apply(entry_counts);
BENCHMARK(BM_BindArrayOfTables)->Apply(entry_counts);
BENCHMARK(BM_BindInlineArray)->Apply(entry_counts);
BENCHMARK(BM_ValidateArrayOfTables)->Apply(entry_counts);
BENCHMARK(BM_ValidateInlineArray)->Apply(entry_counts);

std::string g_file_text;
void read_file_at(benchmark::State& state, Depth depth) {
    std::string why;
    for (auto _ : state) {
        if (!read_once(g_file_text, depth, why)) {
            state.SkipWithError(why.c_str());
            return;
        }
    }
}
void BM_ParseFile(benchmark::State& state) { read_file_at(state, Depth::Parse); }
void BM_BindFile(benchmark::State& state) { read_file_at(state, Depth::Bind); }
void BM_ValidateFile(benchmark::State& state) { read_file_at(state, Depth::Validate); }

// Each generated family's CPU time per entry at each size against its smallest size
// (flat is 1.0; reading stays linear).
void print_per_entry_ratios(const kestrune::bench::CollectingReporter& reporter) {
    std::map<std::string, std::vector<std::pair<std::size_t, double>>> per_entry;
    for (const auto& [name, measured] : reporter.measurements()) {
        const auto entries = measured.counter("entries");
        if (!entries || *entries <= 0) continue;
        per_entry[name.substr(0, name.find('/'))].emplace_back(static_cast<std::size_t>(*entries),
                                                               measured.cpu_time / *entries);
    }
    for (auto& [family, points] : per_entry) {
        std::sort(points.begin(), points.end());
        const auto [base_entries, base] = points.front();
        if (base <= 0) continue;
        for (const auto& [entries, time] : points) {
            if (entries == base_entries) continue;
            kestrune::bench::print_ratio(
                fmt::format("{}, CPU time per entry, {} entries / {}", family, entries, base_entries), time / base);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Keep freed memory in the process between iterations: otherwise the allocator hands
    // the large documents' pages back to the system after each parse and the next one
    // pays page faults that the small documents (whose memory is reused) never see, and
    // the per-entry ratio would measure the allocator's trimming policy.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    std::vector<char*> rest{argv[0]};
    std::string write_path;
    std::size_t entries = 10000;
    bool inline_form = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--write-config=")) {
            write_path = arg.substr(15);
        } else if (arg.starts_with("--entries=")) {
            entries = std::strtoul(argv[i] + 10, nullptr, 10);
        } else if (arg == "--inline") {
            inline_form = true;
        } else if (arg.starts_with("--file=")) {
            std::ifstream in(std::string(arg.substr(7)), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            g_file_text = text.str();
            benchmark::RegisterBenchmark("BM_ParseFile", BM_ParseFile)->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("BM_BindFile", BM_BindFile)->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("BM_ValidateFile", BM_ValidateFile)->Unit(benchmark::kMillisecond);
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (!write_path.empty()) {
        std::ofstream(write_path, std::ios::binary) << generate(entries, inline_form);
        return 0;
    }
    return kestrune::bench::run_and_report_ratios(static_cast<int>(rest.size()), rest.data(), print_per_entry_ratios);
}

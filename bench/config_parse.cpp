// Reading the configuration at scale: a gateway file whose [gateway] table lists 1k, 10k
// and 50k `tcp-ip-throttlers` entries, written as `[[gateway.tcp-ip-throttlers]]` tables
// and as one inline array. Reading must stay linear, so the time per entry at 10k and
// 50k is printed as a ratio against the 1k file of the same run (flat is 1.0).
//
// Extra arguments (before the benchmark ones):
//   --write-config=PATH [--entries=N] [--inline]   write a generated file and exit
//   --file=PATH                                     also time parsing of that file
//
// Binding and validating these files are to be measured beside parsing once the reader
// and validation exist.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/config/toml/document.hpp"

namespace toml = kestrune::common::config::toml;

namespace {

std::string generate(std::size_t entries, bool inline_form) {
    std::string text;
    text.reserve(entries * 96 + 256);
    text += "[gateway]\nweb-port = 7171\nquic-port = 7171\n";
    if (inline_form) {
        text += "tcp-ip-throttlers = [\n";
        for (std::size_t i = 0; i < entries; ++i) {
            text += fmt::format("  {{ ip = \"10.{}.{}.{}\", token-bucket-size = {}, token-generation-rate = {} }},\n",
                                (i >> 16) & 255, (i >> 8) & 255, i & 255, 10 + i % 90, 1 + i % 9);
        }
        text += "]\n";
    } else {
        for (std::size_t i = 0; i < entries; ++i) {
            text += fmt::format("\n[[gateway.tcp-ip-throttlers]]\nip = \"10.{}.{}.{}\"\ntoken-bucket-size = {}\ntoken-generation-rate = {}\n",
                                (i >> 16) & 255, (i >> 8) & 255, i & 255, 10 + i % 90, 1 + i % 9);
        }
    }
    text += "\n[resolver]\nurl = \"https://resolver.example/api/\"\n";
    return text;
}

void parse_generated(benchmark::State& state, bool inline_form) {
    const auto entries = static_cast<std::size_t>(state.range(0));
    const std::string text = generate(entries, inline_form);
    for (auto _ : state) {
        auto document = toml::parse(text);
        if (!document) {
            state.SkipWithError(document.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(document->root().size());
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseArrayOfTables(benchmark::State& state) { parse_generated(state, false); }
void BM_ParseInlineArray(benchmark::State& state) { parse_generated(state, true); }
BENCHMARK(BM_ParseArrayOfTables)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseInlineArray)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

std::string g_file_text;
void BM_ParseFile(benchmark::State& state) {
    for (auto _ : state) {
        auto document = toml::parse(g_file_text);
        if (!document) {
            state.SkipWithError(document.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(document->root().size());
    }
}

// Prints, after the usual table, each size's time per entry against the 1k run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const auto entries = run.counters.find("entries");
            if (entries == run.counters.end()) continue;
            const std::string name = run.benchmark_name();
            const std::string family = name.substr(0, name.find('/'));
            per_entry_[family].emplace_back(static_cast<std::size_t>(entries->second.value),
                                            run.GetAdjustedCPUTime() / entries->second.value);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [family, points] : per_entry_) {
            if (points.empty()) continue;
            const double base = points.front().second;
            for (const auto& [entries, per_entry] : points) {
                std::printf("%s: %zu entries: %.3f us (CPU) per entry, %.2fx the %zu-entry time per entry\n", family.c_str(),
                            entries, per_entry, per_entry / base, points.front().first);
            }
        }
    }

private:
    std::map<std::string, std::vector<std::pair<std::size_t, double>>> per_entry_;
};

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
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (!write_path.empty()) {
        std::ofstream(write_path, std::ios::binary) << generate(entries, inline_form);
        return 0;
    }
    bool console = true;
    for (const char* arg : rest) {
        if (std::string_view(arg).starts_with("--benchmark_format=") && std::string_view(arg) != "--benchmark_format=console") {
            console = false;
        }
    }
    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());
    if (console) {
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}

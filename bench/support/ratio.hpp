#pragma once

// Benchmarks report ratios against a baseline measured in the same run: machines are
// noisy and absolute times drift. Register pairs with `add_ratio`, then call
// `run_and_report_ratios` from main instead of BENCHMARK_MAIN.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kestrune::bench {

struct RatioSpec {
    std::string label;
    std::string measured;  // benchmark name (as reported, with arguments)
    std::string baseline;
    double goal;            // the ratio the measured one should stay within
    bool lower_is_better;   // time ratios: measured/baseline <= goal
};

inline std::vector<RatioSpec>& ratio_specs() {
    static std::vector<RatioSpec> specs;
    return specs;
}

inline void add_ratio(std::string label, std::string measured, std::string baseline, double goal,
                      bool lower_is_better = true) {
    ratio_specs().push_back({std::move(label), std::move(measured), std::move(baseline), goal, lower_is_better});
}

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
                for (const auto& [name, counter] : run.counters) counters[run.benchmark_name() + ":" + name] = counter;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::map<std::string, double> counters;
};

// Runs the registered benchmarks and prints one line per ratio:
// "ratio <label>: <value> (goal <= <goal>) ok|ABOVE GOAL".
inline int run_and_report_ratios(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& spec : ratio_specs()) {
        const auto m = reporter.times.find(spec.measured);
        const auto b = reporter.times.find(spec.baseline);
        if (m == reporter.times.end() || b == reporter.times.end() || b->second == 0) continue;
        const double ratio = m->second / b->second;
        const bool ok = spec.lower_is_better ? ratio <= spec.goal : ratio >= spec.goal;
        std::printf("ratio %s: %.3f (goal %s %.2f) %s\n", spec.label.c_str(), ratio, spec.lower_is_better ? "<=" : ">=",
                    spec.goal, ok ? "ok" : "OUTSIDE GOAL");
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace kestrune::bench

#pragma once

// Benchmarks report ratios against a baseline measured in the same run: machines are
// noisy and absolute times drift. Register pairs with `add_ratio`, then call
// `run_and_report_ratios` from main instead of BENCHMARK_MAIN; figures that need more
// than one benchmark's time go through the summary callback and `print_ratio`.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

namespace kestrune::bench {

// What one benchmark measured, per iteration, in seconds (whatever unit its table uses).
// With repetitions the median aggregate stands for the benchmark; `best_*` is the least of
// the repetitions and `peak_counters` the largest value each user counter took.
struct Measurement {
    double real_time = 0;
    double cpu_time = 0;
    double best_real_time = 0;
    double best_cpu_time = 0;
    std::map<std::string, double> counters;
    std::map<std::string, double> peak_counters;

    [[nodiscard]] std::optional<double> counter(const std::string& name) const {
        const auto found = counters.find(name);
        return found == counters.end() ? std::nullopt : std::optional(found->second);
    }
    [[nodiscard]] std::optional<double> peak_counter(const std::string& name) const {
        const auto found = peak_counters.find(name);
        return found == peak_counters.end() ? std::nullopt : std::optional(found->second);
    }
};

// Which of a benchmark's times a ratio compares.
enum class Timing { Real, Cpu, BestReal };

[[nodiscard]] inline double time_of(const Measurement& m, Timing timing) {
    switch (timing) {
        case Timing::Cpu: return m.cpu_time;
        case Timing::BestReal: return m.best_real_time;
        case Timing::Real: break;
    }
    return m.real_time;
}

// The bound a figure should stay within.
struct Goal {
    enum class Bound { AtMost, Below, AtLeast };
    Bound bound;
    double limit;

    static Goal at_most(double limit) { return {Bound::AtMost, limit}; }
    static Goal below(double limit) { return {Bound::Below, limit}; }
    static Goal at_least(double limit) { return {Bound::AtLeast, limit}; }

    [[nodiscard]] bool met(double value) const {
        switch (bound) {
            case Bound::Below: return value < limit;
            case Bound::AtLeast: return value >= limit;
            case Bound::AtMost: break;
        }
        return value <= limit;
    }
    [[nodiscard]] std::string_view sign() const {
        switch (bound) {
            case Bound::Below: return "<";
            case Bound::AtLeast: return ">=";
            case Bound::AtMost: break;
        }
        return "<=";
    }
};

// Prints "<what>: <value>", then " (goal <= X) ok" or " (goal <= X) OUTSIDE GOAL" when a
// goal is given. Three significant digits keep tiny figures readable (1.6e-05, not 0.000).
inline void print_figure(std::string_view what, double value, std::optional<Goal> goal = std::nullopt) {
    std::string line = fmt::format("{}: {:.3g}", what, value);
    if (goal)
        line += fmt::format(" (goal {} {:g}) {}", goal->sign(), goal->limit, goal->met(value) ? "ok" : "OUTSIDE GOAL");
    std::puts(line.c_str());
}

// "ratio <label>: <value> (goal <= X) ok|OUTSIDE GOAL".
inline void print_ratio(std::string_view label, double ratio, std::optional<Goal> goal = std::nullopt) {
    print_figure(fmt::format("ratio {}", label), ratio, goal);
}

// Prints the usual table and keeps each benchmark's Measurement, under its name as
// reported without the repetition count ("BM_Parse/1", "BM_Update/real_time/threads:8").
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal: piped into a file or a script, the table stays plain text.
    CollectingReporter() : ConsoleReporter(isatty(fileno(stdout)) != 0 ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred || run.iterations <= 0) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            keep(run, median);
        }
    }

    [[nodiscard]] const Measurement* find(const std::string& name) const {
        const auto found = measurements_.find(name);
        return found == measurements_.end() ? nullptr : &found->second;
    }
    [[nodiscard]] const std::map<std::string, Measurement>& measurements() const { return measurements_; }

    // measured / baseline by the chosen time; empty when either is missing.
    [[nodiscard]] std::optional<double> ratio(const std::string& measured, const std::string& baseline,
                                              Timing timing = Timing::Real) const {
        const Measurement* m = find(measured);
        const Measurement* b = find(baseline);
        if (m == nullptr || b == nullptr || time_of(*b, timing) <= 0) return std::nullopt;
        return time_of(*m, timing) / time_of(*b, timing);
    }

private:
    void keep(const Run& run, bool median) {
        benchmark::BenchmarkName key = run.run_name;
        key.repetitions.clear();
        const std::string name = key.str();
        Measurement& m = measurements_[name];
        const auto iterations = static_cast<double>(run.iterations);
        const double real = run.real_accumulated_time / iterations;
        const double cpu = run.cpu_accumulated_time / iterations;
        const bool first = !with_iteration_.contains(name) && !with_median_.contains(name);
        // With only the aggregates reported, the median also stands for the best.
        if (!median || !with_iteration_.contains(name)) {
            m.best_real_time = first ? real : std::min(m.best_real_time, real);
            m.best_cpu_time = first ? cpu : std::min(m.best_cpu_time, cpu);
            for (const auto& [counter, value] : run.counters) {
                auto [peak, inserted] = m.peak_counters.try_emplace(counter, value.value);
                if (!inserted) peak->second = std::max(peak->second, static_cast<double>(value.value));
            }
        }
        if (median || !with_median_.contains(name)) {
            m.real_time = real;
            m.cpu_time = cpu;
            for (const auto& [counter, value] : run.counters) m.counters[counter] = value.value;
        }
        (median ? with_median_ : with_iteration_).insert(name);
    }

    std::map<std::string, Measurement> measurements_;
    std::set<std::string> with_iteration_;
    std::set<std::string> with_median_;
};

// Prints every counter of the benchmark `name` as a figure, "<prefix><counter>: <value>".
inline void print_counters(const CollectingReporter& reporter, const std::string& name, std::string_view prefix) {
    if (const Measurement* m = reporter.find(name)) {
        for (const auto& [counter, value] : m->counters) print_figure(fmt::format("{}{}", prefix, counter), value);
    }
}

struct RatioSpec {
    std::string label;
    std::string measured;  // benchmark name, as CollectingReporter keeps it
    std::string baseline;
    Goal goal;
    Timing timing;
};

inline std::vector<RatioSpec>& ratio_specs() {
    static std::vector<RatioSpec> specs;
    return specs;
}

inline void add_ratio(std::string label, std::string measured, std::string baseline, Goal goal,
                      Timing timing = Timing::Real) {
    ratio_specs().push_back({std::move(label), std::move(measured), std::move(baseline), goal, timing});
}

// Time ratios: measured/baseline <= goal; throughput ratios (a higher figure is better)
// pass lower_is_better = false.
inline void add_ratio(std::string label, std::string measured, std::string baseline, double goal,
                      bool lower_is_better = true) {
    add_ratio(std::move(label), std::move(measured), std::move(baseline),
              lower_is_better ? Goal::at_most(goal) : Goal::at_least(goal));
}

// Runs the benchmarks chosen on the command line, prints one line per registered ratio and
// then calls `summary` for the program's own figures. Asked for another output format
// (--benchmark_format=json), it prints that alone so that the output stays readable.
inline int run_and_report_ratios(int argc, char** argv,
                                 const std::function<void(const CollectingReporter&)>& summary = {}) {
    bool console = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--benchmark_format=") && arg != "--benchmark_format=console") console = false;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!console) {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& spec : ratio_specs()) {
        if (const auto ratio = reporter.ratio(spec.measured, spec.baseline, spec.timing)) {
            print_ratio(spec.label, *ratio, spec.goal);
        }
    }
    if (summary) summary(reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace kestrune::bench

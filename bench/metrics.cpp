// The cost of a counter update through the metrics front on a key that exists, against a
// relaxed fetch_add of the same run, and how it scales over threads on distinct keys.
// Allocations are counted by replacing operator new; an update of an existing key makes
// none.

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "common/metrics/emit.hpp"
#include "common/metrics/recorder/orbel_metrics_recorder.hpp"
#include "common/metrics/settings.hpp"
#include "support/ratio.hpp"

namespace {

thread_local std::size_t t_allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace metrics = kestrune::common::metrics;
using metrics::Metric;

std::atomic<std::uint64_t> g_counter{0};

void set_up_once() {
    static const bool done = [] {
        (void)metrics::init_blocked_metrics({});
        (void)metrics::init_include_tenant_dimension(false);
        (void)metrics::init_additional_dimensions({{"Region", "eu"}, {"Stage", "beta"}});
        metrics::set_recorder(std::make_shared<metrics::recorder::OrbelMetricsRecorder>());
        return true;
    }();
    (void)done;
}

void BM_RelaxedFetchAdd(benchmark::State& state) {
    for (auto _ : state) g_counter.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_RelaxedFetchAdd);

void update_existing_key(benchmark::State& state, std::span<const metrics::Label> labels) {
    set_up_once();
    metrics::increment_counter(Metric::ClientNetworkIn, labels);  // the key exists from here on
    const std::size_t before = t_allocations;
    for (auto _ : state) metrics::increment_counter(Metric::ClientNetworkIn, labels, 64);
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(t_allocations - before), benchmark::Counter::kAvgIterations);
}

// ProtocolType, then the two additional dimensions.
void BM_CounterUpdateExistingKey(benchmark::State& state) {
    const metrics::Label labels[] = {metrics::protocol_label(metrics::ProtocolType::Quic)};
    update_existing_key(state, labels);
}
BENCHMARK(BM_CounterUpdateExistingKey);

// The same with a label per thread, so that each thread has a key of its own.
void BM_CounterUpdateDistinctKeys(benchmark::State& state) {
    const std::string worker = "w" + std::to_string(state.thread_index());
    const metrics::Label labels[] = {metrics::protocol_label(metrics::ProtocolType::Quic), {"Worker", worker}};
    update_existing_key(state, labels);
}
BENCHMARK(BM_CounterUpdateDistinctKeys)->UseRealTime()->Threads(1)->Threads(8);

// The shared ratio report compares real times; the thread comparison also needs CPU times.
class TimesReporter final : public kestrune::bench::CollectingReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) cpu[run.benchmark_name()] = run.GetAdjustedCPUTime();
        }
        CollectingReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpu;
};

void print_ratio(const char* label, double ratio, double goal) {
    std::printf("ratio %s: %.3f (goal <= %.2f) %s\n", label, ratio, goal, ratio <= goal ? "ok" : "OUTSIDE GOAL");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& real = reporter.times;
    const std::string one = "BM_CounterUpdateDistinctKeys/real_time/threads:1";
    const std::string eight = "BM_CounterUpdateDistinctKeys/real_time/threads:8";
    if (real.contains("BM_CounterUpdateExistingKey") && real.contains("BM_RelaxedFetchAdd")) {
        print_ratio("counter update on an existing key / relaxed fetch_add", real.at("BM_CounterUpdateExistingKey") / real.at("BM_RelaxedFetchAdd"), 10.0);
    }
    if (real.contains(one) && real.contains(eight)) {
        // Each of the 8 threads makes its share of the iterations: its time per update is
        // the reported time (wall time over all iterations) times 8. Other load on the
        // machine inflates that one; the CPU time per update does not see it.
        print_ratio("counter update per thread, 8 threads on distinct keys / 1 thread (real time)",
                    real.at(eight) * 8 / real.at(one), 2.0);
        print_ratio("counter update, 8 threads on distinct keys / 1 thread (CPU time)",
                    reporter.cpu.at(eight) / reporter.cpu.at(one), 2.0);
    }
    benchmark::Shutdown();
    return 0;
}

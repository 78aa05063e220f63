// The cost of a counter update through the metrics front on a key that exists, against a
// relaxed fetch_add of the same run, and how it scales over threads on distinct keys.
// Allocations are counted by the shared allocation counter, each thread its own; an
// update of an existing key makes none.

#include <atomic>
#include <memory>
#include <span>
#include <string>

#include "common/observability/metrics/emit.hpp"
#include "common/observability/metrics/recorder/orbel_metrics_recorder.hpp"
#include "common/observability/metrics/settings.hpp"
#include "support/allocations.hpp"
#include "support/ratio.hpp"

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
    const kestrune::bench::AllocationScope allocations;
    for (auto _ : state) metrics::increment_counter(Metric::ClientNetworkIn, labels, 64);
    allocations.report_per_iteration(state, "allocs_per_op");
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

}  // namespace

int main(int argc, char** argv) {
    using kestrune::bench::Goal;
    kestrune::bench::add_ratio("counter update on an existing key / relaxed fetch_add", "BM_CounterUpdateExistingKey",
                               "BM_RelaxedFetchAdd", Goal::at_most(10.0));
    return kestrune::bench::run_and_report_ratios(argc, argv, [](const kestrune::bench::CollectingReporter& reporter) {
        const auto* one = reporter.find("BM_CounterUpdateDistinctKeys/real_time/threads:1");
        const auto* eight = reporter.find("BM_CounterUpdateDistinctKeys/real_time/threads:8");
        if (one == nullptr || eight == nullptr || one->real_time <= 0 || one->cpu_time <= 0) return;
        // Each of the 8 threads makes its share of the iterations: its time per update is
        // the reported time (wall time over all iterations) times 8. Other load on the
        // machine inflates that one; the CPU time per update does not see it.
        kestrune::bench::print_ratio("counter update per thread, 8 threads on distinct keys / 1 thread (real time)",
                                     eight->real_time * 8 / one->real_time, Goal::at_most(2.0));
        kestrune::bench::print_ratio("counter update, 8 threads on distinct keys / 1 thread (CPU time)",
                                     eight->cpu_time / one->cpu_time, Goal::at_most(2.0));
    });
}

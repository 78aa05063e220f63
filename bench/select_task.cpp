// Cost of taking each finished task out of a task registry with `select_task`, with
// 1k and with 100k other tasks held (parked until the end). Selecting works off a
// ready queue, so the cost per completion should not grow with the tasks held; the
// program prints the 100k/1k ratio (goal: at most 2).

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/lifeguard/lifeguard.hpp"
#include "common/task_registry/task_registry.hpp"

namespace {

namespace asio = boost::asio;
using kestrune::common::lifeguard::LifeSpanGuard;
using kestrune::common::lifeguard::LifeSpanWatch;
using kestrune::common::task_registry::TaskRegistry;

asio::awaitable<void> parked(LifeSpanWatch watch) { co_await watch.dead(); }

asio::awaitable<void> quick() { co_return; }

void BM_SelectTaskPerCompletion(benchmark::State& state) {
    const auto held = state.range(0);
    asio::io_context io;
    auto run = [&]() -> asio::awaitable<void> {
        TaskRegistry<> registry(io.get_executor());
        std::optional<LifeSpanGuard> gate(std::in_place);
        for (std::int64_t i = 0; i < held; ++i) registry.spawn_task(parked(gate->watch()));
        for (int i = 0; i < 8; ++i) co_await asio::post(io, asio::use_awaitable);  // let them all park

        for (auto _ : state) {
            registry.spawn_task(quick());
            auto result = co_await registry.select_task();
            benchmark::DoNotOptimize(result);
        }

        // Untimed: the loop above has ended the measurement.
        gate.reset();
        while (!registry.is_empty()) (void)co_await registry.select_task();
    };
    asio::co_spawn(io, run(), asio::detached);
    io.run();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectTaskPerCompletion)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// Prints the usual table and keeps each benchmark's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
                times[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto small = reporter.times.find("BM_SelectTaskPerCompletion/1000");
    const auto large = reporter.times.find("BM_SelectTaskPerCompletion/100000");
    if (small != reporter.times.end() && large != reporter.times.end() && small->second > 0) {
        std::printf("select_task per completion, 100k tasks held vs 1k: ratio %.2f (goal <= 2.00)\n",
                    large->second / small->second);
    }
    benchmark::Shutdown();
    return 0;
}

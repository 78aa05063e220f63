// Cost of taking each finished task out of a task registry with `select_task`, with
// 1k and with 100k other tasks held (parked until the end). Selecting works off a
// ready queue, so the cost per completion should not grow with the tasks held; the
// program prints the 100k/1k ratio (goal: at most 2).

#include <cstdint>
#include <optional>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/lifecycle/lifeguard/lifeguard.hpp"
#include "common/lifecycle/task_registry/task_registry.hpp"
#include "support/ratio.hpp"
#include "support/smoke.hpp"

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
// The tasks held: few, and many. A smoke run, which only shows that the steps run, holds
// fewer many: parking and ending 100k tasks is most of the program's time.
constexpr std::int64_t kFewHeld = 1'000;
const std::int64_t kManyHeld = kestrune::bench::measured_or_smoke<std::int64_t>(100'000, 2'000);
BENCHMARK(BM_SelectTaskPerCompletion)->Arg(kFewHeld)->Arg(kManyHeld)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    kestrune::bench::add_ratio(
        fmt::format("select_task per completion (CPU time), {}k tasks held / {}k", kManyHeld / 1000, kFewHeld / 1000),
        fmt::format("BM_SelectTaskPerCompletion/{}", kManyHeld), fmt::format("BM_SelectTaskPerCompletion/{}", kFewHeld),
        kestrune::bench::Goal::at_most(2.0), kestrune::bench::Timing::Cpu);
    return kestrune::bench::run_and_report_ratios(argc, argv);
}

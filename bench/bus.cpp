// Cost of a close notice on the close-connection bus, from `notify` until every notified
// connection's wait has completed and released its subscription:
// - one session with 10k waiting connections, per connection, against a session with one
//   (goal: at most 2x: waking a connection costs the same however many share the session);
// - one session among 10k sessions with a waiting connection each, against the only
//   session (goal: at most 1.5x: finding a session's channel does not depend on how many
//   there are).
// Subscribing and starting the waits happen outside the measured time.

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/lifecycle/bus/bus.hpp"
#include "support/ratio.hpp"

namespace {

namespace asio = boost::asio;
using kestrune::common::bus::CloseConnectionBusBuilder;
using kestrune::common::bus::CloseConnectionReceiver;
using kestrune::common::bus::NamedBus;
using kestrune::common::bus::Notified;
using kestrune::common::bus::Unsubscribed;

// Starts one connection's wait for a notice of `session_id`; `done` counts completions.
void start_waiting(asio::io_context& io, const NamedBus<std::string>& bus, const std::string& session_id,
                   std::int64_t& done) {
    auto receiver = CloseConnectionReceiver<Unsubscribed>(bus).subscribe(session_id);
    asio::co_spawn(io, std::move(receiver).notified(),
                   [&done](const std::exception_ptr&, const CloseConnectionReceiver<Notified>&) { ++done; });
}

void run_until(asio::io_context& io, const std::int64_t& done, std::int64_t target) {
    while (done < target) io.run_one();
}

// range(0) connections of one session, all notified at once.
void BM_NotifyOneSession(benchmark::State& state) {
    const auto connections = state.range(0);
    auto [sender, bus] = CloseConnectionBusBuilder::build();
    asio::io_context io;
    const std::string session = "s-target";
    std::int64_t done = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < connections; ++i) start_waiting(io, bus, session, done);
        io.restart();
        io.poll();  // every wait is parked on the channel

        const auto start = std::chrono::steady_clock::now();
        if (!sender.notify(session)) state.SkipWithError("notify found no connection");
        run_until(io, done, done + connections);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        done = 0;
    }
    state.SetItemsProcessed(state.iterations() * connections);
}
BENCHMARK(BM_NotifyOneSession)->Arg(1)->Arg(10'000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One connection of one session notified while range(0) - 1 other sessions keep waiting.
void BM_NotifyAmongSessions(benchmark::State& state) {
    const auto sessions = state.range(0);
    auto [sender, bus] = CloseConnectionBusBuilder::build();
    asio::io_context io;
    std::int64_t others_done = 0;
    std::int64_t done = 0;
    for (std::int64_t i = 1; i < sessions; ++i) start_waiting(io, bus, "s-" + std::to_string(i), others_done);
    const std::string session = "s-target";
    for (auto _ : state) {
        start_waiting(io, bus, session, done);
        io.restart();
        io.poll();

        const auto start = std::chrono::steady_clock::now();
        if (!sender.notify(session)) state.SkipWithError("notify found no connection");
        run_until(io, done, done + 1);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // Untimed: the other sessions are let go, so that nothing is left waiting.
    for (std::int64_t i = 1; i < sessions; ++i) (void)sender.notify("s-" + std::to_string(i));
    run_until(io, others_done, sessions - 1);
}
BENCHMARK(BM_NotifyAmongSessions)->Arg(1)->Arg(10'000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    using kestrune::bench::Goal;
    kestrune::bench::add_ratio("notify one of 10k sessions / the only session",
                               "BM_NotifyAmongSessions/10000/manual_time", "BM_NotifyAmongSessions/1/manual_time",
                               Goal::at_most(1.5));
    return kestrune::bench::run_and_report_ratios(argc, argv, [](const kestrune::bench::CollectingReporter& reporter) {
        const auto* many = reporter.find("BM_NotifyOneSession/10000/manual_time");
        const auto* one = reporter.find("BM_NotifyOneSession/1/manual_time");
        if (many == nullptr || one == nullptr || one->real_time <= 0) return;
        kestrune::bench::print_ratio("notify per connection, 10k connections of a session / 1",
                                     many->real_time / 10'000 / one->real_time, Goal::at_most(2.0));
    });
}

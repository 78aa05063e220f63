#include "common/sync/periodic.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/manual_timer.hpp"

namespace kestrune::common::sync {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

struct Calls {
    std::vector<Duration>* at;
    Instant start;
    void operator()() const { at->push_back(ManualClock::now() - start); }
};

void advance_and_run(boost::asio::io_context& io, Duration by) {
    ManualClock::advance(by);
    io.restart();
    io.poll();
}

// First at the given instant, then once a period; ticks missed while nothing ran are
// skipped, not made up back to back; and a tick that has fallen due but not yet run when the
// owner stops is not acted on.
TEST(Periodic, ActsOncePerPeriodSkipsMissedTicksAndNeverAfterStop) {
    ManualClock::reset();
    boost::asio::io_context io;
    const Instant start = ManualClock::now();
    std::vector<Duration> at;
    Periodic periodic(io.get_executor(), testing::manual_clock(), 10s, start + 5s, Calls{&at, start});

    advance_and_run(io, 5s);
    advance_and_run(io, 10s);
    EXPECT_EQ(at, (std::vector<Duration>{5s, 15s}));

    advance_and_run(io, 32s);  // 25 s and 35 s missed: one call, then the grid at 55 s
    advance_and_run(io, 8s);
    EXPECT_EQ(at, (std::vector<Duration>{5s, 15s, 47s, 55s}));

    ManualClock::advance(10s);  // the 65 s tick is due and posted, not yet run
    periodic.stop();
    io.restart();
    io.poll();
    advance_and_run(io, 60s);
    EXPECT_EQ(at.size(), 4U);
}

// An action may end its own owner: it is not called again and nothing is left waiting.
TEST(Periodic, AnActionThatStopsItsOwnerIsTheLast) {
    ManualClock::reset();
    boost::asio::io_context io;
    int calls = 0;
    struct StopOwner {
        int* calls;
        std::optional<Periodic<std::function<void()>>>* owner;
        void operator()() const {
            ++*calls;
            owner->reset();
        }
    };
    std::optional<Periodic<std::function<void()>>> owner;
    owner.emplace(io.get_executor(), testing::manual_clock(), 1s, ManualClock::now(),
                  std::function<void()>(StopOwner{&calls, &owner}));
    advance_and_run(io, 0s);
    advance_and_run(io, 5s);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(owner);
    EXPECT_EQ(io.poll(), 0U);
}

}  // namespace
}  // namespace kestrune::common::sync

#pragma once

// A clock that only moves when a test says so, behind the seam of common/sync/clock.hpp: a
// test hands ManualClock::clock() to what it tests, which then reads this time and waits on
// it. A wait whose expiry has come is posted to its handler's executor by
// ManualClock::advance, so a test drives deadlines with advance() and io_context::poll(),
// never with sleeps. A wait also ends (operation_aborted) through its handler's
// cancellation slot, as a wait in a parallel group or a coroutine must. Single-threaded
// tests only.

#include <chrono>
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

#include "common/sync/clock.hpp"

namespace kestrune::testing {

class ManualClock {
public:
    using duration = common::sync::Duration;
    using time_point = common::sync::Instant;

    // Starts at the steady clock's epoch.
    static time_point now() noexcept;
    // Moves time forward and posts the wait of every timer whose expiry has come.
    static void advance(duration by);
    // Back to the epoch; for the start of a test.
    static void reset() noexcept;
    // The seam's clock on this time.
    static common::sync::Clock clock() noexcept;
    // Number of timers on this clock that have a wait pending, across the process.
    static std::size_t waits_pending();
};

// The seam's clock on the manual time.
inline common::sync::Clock manual_clock() noexcept { return ManualClock::clock(); }

// A timer on the manual clock, for a test that waits on one itself.
class ManualTimer : public common::sync::Timer {
public:
    explicit ManualTimer(const boost::asio::any_io_executor& executor) : Timer(executor, ManualClock::clock()) {}

    [[nodiscard]] bool waiting() const noexcept;
    static std::size_t waits_pending() { return ManualClock::waits_pending(); }
};

}  // namespace kestrune::testing

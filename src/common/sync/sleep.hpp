#pragma once

// The one way time is given to a task's waits. Whatever waits for a time (a pause, a
// deadline) takes a Sleep, so that a test can run it on a manual clock
// (tests/support/manual_timer.hpp has one) and production code on the steady clock.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace kestrune::common::sync {

// Waits for the given time on the calling coroutine's executor. A cancelled wait throws
// boost::system::system_error(operation_aborted). The Sleep must outlive the waits it
// started.
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)>;

// The Sleep of the running program: a steady-clock timer.
boost::asio::awaitable<void> steady_sleep(std::chrono::steady_clock::duration duration);

// Waits like `sleep` for a wait whose usual end is its cancellation (the deadline of an
// operation that mostly finishes first): true once the time has passed. On the steady
// clock a cancelled wait gives false, sparing the exception that would unwind each
// coroutine above it; any other Sleep (a test's clock) throws as it always does.
boost::asio::awaitable<bool> sleep_unless_cancelled(Sleep sleep, std::chrono::steady_clock::duration duration);

}  // namespace kestrune::common::sync

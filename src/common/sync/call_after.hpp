#pragma once

// A deadline kept by a callback rather than by a waiting coroutine, for a task that bounds
// several phases of its work at once (a connection's reception, first-byte and handshake
// deadlines) without racing a wait against each.

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "common/sync/clock.hpp"

namespace kestrune::common::sync {

// Calls `on_expiry` on `executor` once `duration` has passed on `clock`, unless `stop` is
// emitted first, in which case it is never called. It is one timer and nothing else (no
// coroutine, no exception when stopped). Once the deadline has expired or been stopped,
// `stop`'s slot is left empty, so emitting the signal again is harmless. The signal must
// outlive the deadline; `on_expiry` keeps alive what it uses.
void call_after(const boost::asio::any_io_executor& executor, Clock clock, Duration duration,
                boost::asio::cancellation_slot stop, std::function<void()> on_expiry);

}  // namespace kestrune::common::sync

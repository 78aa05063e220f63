#pragma once

// Helpers for a coroutine that learns of its own cancellation from a wait that
// completes rather than throws (a parallel group), or that has nothing left to wait on.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace kestrune::common::sync {

// Throws boost::system::system_error(operation_aborted) once `state` was cancelled, so
// the task ends the way any other cancelled wait ends it.
inline void throw_if_cancelled(const boost::asio::cancellation_state& state) {
    if (state.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

// Throws operation_aborted when the calling task was cancelled and wants to hear it: for a
// task whose wait ended with an error code because it was cancelled.
// (No co_await in a condition: g++ 12 miscompiles it.)
inline boost::asio::awaitable<void> throw_if_task_cancelled() {
    const bool wanted = co_await boost::asio::this_coro::throw_if_cancelled();
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (wanted) throw_if_cancelled(state);
}

// A wait that only the caller's cancellation ends (by throwing operation_aborted).
boost::asio::awaitable<void> wait_until_cancelled();

}  // namespace kestrune::common::sync

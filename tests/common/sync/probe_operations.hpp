#pragma once

// Operations that tell the tests of the waits in common/sync what became of them: whether a
// loser was cancelled and its frame let go, and when a winner is ready.

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/sync/cancellation.hpp"
#include "support/run_async.hpp"

namespace kestrune::common::sync::probes {

// What became of a coroutine that held a resource while it waited.
struct Held {
    std::weak_ptr<int> resource;
    bool cancelled = false;
    [[nodiscard]] bool released() const { return resource.expired(); }
};

// Holds a resource and waits until it is cancelled.
inline boost::asio::awaitable<int> hold_until_cancelled(std::shared_ptr<Held> held) {
    auto resource = std::make_shared<int>(0);
    held->resource = resource;
    try {
        co_await wait_until_cancelled();
    } catch (const boost::system::system_error&) {
        held->cancelled = true;
        throw;
    }
    co_return *resource;
}

// Gives `value` after `turns` trips through the executor's queue.
inline boost::asio::awaitable<int> after_turns(int value, int turns) {
    const auto executor = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < turns; ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_return value;
}

// How a caller ended that was cancelled from outside while it waited.
struct CancelledCaller {
    std::optional<std::exception_ptr> before;  // how it had ended before the cancellation
    std::optional<std::exception_ptr> ended;   // how it had ended once the cancellation was handled
    bool returned = false;                     // its wait gave it a result
};

// Starts a caller of `wait` on `io` with a cancellation slot, runs it up to its wait, then
// cancels it.
inline CancelledCaller cancel_while_waiting(boost::asio::io_context& io, boost::asio::awaitable<void> wait) {
    CancelledCaller outcome;
    auto caller = [](boost::asio::awaitable<void> waiting, bool& returned) -> boost::asio::awaitable<void> {
        co_await std::move(waiting);
        returned = true;
    };
    boost::asio::cancellation_signal cancel;
    boost::asio::co_spawn(io, caller(std::move(wait), outcome.returned),
                          boost::asio::bind_cancellation_slot(
                              cancel.slot(), [&outcome](std::exception_ptr failure) { outcome.ended = failure; }));
    kestrune::testing::run_ready(io);
    outcome.before = outcome.ended;
    cancel.emit(boost::asio::cancellation_type::terminal);
    kestrune::testing::run_ready(io);
    return outcome;
}

inline bool is_aborted(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// A caller cancelled while it waited got operation_aborted from its wait, and no result.
inline ::testing::AssertionResult aborted_while_waiting(const CancelledCaller& outcome) {
    if (outcome.before) return ::testing::AssertionFailure() << "it ended before it was cancelled";
    if (!outcome.ended) return ::testing::AssertionFailure() << "it still runs after its cancellation";
    if (outcome.returned) return ::testing::AssertionFailure() << "its wait gave it a result";
    if (!*outcome.ended || !is_aborted(*outcome.ended)) {
        return ::testing::AssertionFailure() << "it ended otherwise than with operation_aborted";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace kestrune::common::sync::probes

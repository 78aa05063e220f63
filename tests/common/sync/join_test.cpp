/*
 * Runs join and join_all over small probe operations and checks which results survive, what is
 * reported as the stopper and whether the loser is really gone. Operations that take a set number
 * of queue turns fix the order of completion, while hold_until_cancelled ends through cancellation
 * and leaves its traces in a shared Held record. That record outlives the operation, so a test can
 * read it afterwards. The coroutines are driven by run_async, or by cancel_while_waiting where the
 * caller itself is cancelled.
 */
#include "common/sync/join.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/errors/error.hpp"
#include "probe_operations.hpp"
#include "support/run_async.hpp"

namespace kestrune::common::sync {
namespace {

namespace asio = boost::asio;
using kestrune::testing::run_async;
using namespace probes;

// Fails with `text` after `turns` trips through the executor's queue.
asio::awaitable<errors::Result<int>> refusal_after_turns(std::string text, int turns) {
    (void)co_await after_turns(0, turns);
    co_return errors::fail(text);
}

// The judge is called with results of different types, so it asks at compile time whether the type
// has has_value(). A plain int, as from after_turns, has none and never counts as a failure; a
// Result counts as one when it holds an error.
const auto kRefused = [](const auto& result) {
    if constexpr (requires { result.has_value(); }) {
        return !result.has_value();
    } else {
        return false;
    }
};

TEST(Join, BothRunToTheirOwnEndsWhenNeitherFails) {
    asio::io_context io;
    // The second operation needs one turn and the first three, so side 1 ends first, yet the join
    // must still wait for side 0 to get both values.
    const auto joined = run_async(io, join(after_turns(1, 3), after_turns(2, 1), kRefused));
    EXPECT_EQ(joined.a, 1);
    EXPECT_EQ(joined.b, 2);
    EXPECT_EQ(joined.first_to_end, 1U);
    EXPECT_FALSE(joined.stopped_by.has_value());

    // Without a judge only what is thrown stops a join: a failed result does not.
    const auto unjudged = run_async(io, join(refusal_after_turns("refused", 1), after_turns(2, 3)));
    // There are two layers here: the outer has_value() says that the operation ended with a
    // result, and that result is itself the error. The value 2 from the slower side shows that it
    // ran on past the refusal.
    ASSERT_TRUE(unjudged.a.has_value());
    EXPECT_EQ(unjudged.a->error().display(), "refused");
    EXPECT_EQ(unjudged.b, 2);
    EXPECT_FALSE(unjudged.stopped_by.has_value());
}

TEST(Join, AFailureStopsTheOtherWhichHasEndedBeforeJoinReturns) {
    asio::io_context io;
    // The failure on either side; the other one holds on until it is cancelled.
    for (const std::size_t failing : {0U, 1U}) {
        SCOPED_TRACE(failing);
        auto held = std::make_shared<Held>();
        // The checks report through a returned string because the ASSERT macros use a plain
        // return, which a coroutine may not contain.
        const auto outcome = run_async(
            io, [](std::size_t side, std::shared_ptr<Held> h) -> asio::awaitable<std::string> {
                // Swapping the operations swaps the types of a and b, so each branch copies what
                // the checks need into locals of one type.
                std::optional<errors::Result<int>> refusal;
                bool other_has_result = true;
                std::optional<std::size_t> stopped_by;
                if (side == 0) {
                    auto joined = co_await join(refusal_after_turns("refused", 2), hold_until_cancelled(h), kRefused);
                    refusal = std::move(joined.a);
                    other_has_result = joined.b.has_value();
                    stopped_by = joined.stopped_by;
                } else {
                    auto joined = co_await join(hold_until_cancelled(h), refusal_after_turns("refused", 2), kRefused);
                    refusal = std::move(joined.b);
                    other_has_result = joined.a.has_value();
                    stopped_by = joined.stopped_by;
                }
                // An empty stopped_by is also unequal to side, so this covers a join that nothing
                // stopped.
                if (stopped_by != side) co_return "not stopped by the failure";
                if (!refusal || refusal->has_value() || refusal->error().display() != "refused") co_return "lost";
                if (other_has_result) co_return "the cancelled one has a result";
                // This is checked inside the caller, straight after the join. A check after
                // run_async could also pass if the other operation ended only later.
                if (!h->cancelled || !h->released()) co_return "the other is still alive";
                co_return "ok";
            }(failing, held));
        EXPECT_EQ(outcome, "ok");
    }
}

TEST(Join, WhatTheStoppingOperationThrewIsRethrownOnceTheOtherEnded) {
    asio::io_context io;
    auto held = std::make_shared<Held>();
    auto throwing = [](std::shared_ptr<Held> h) -> asio::awaitable<void> {
        auto boom = []() -> asio::awaitable<void> {
            // The trip through the queue makes the throw come on a later turn, not during the
            // first run of the coroutine.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            throw std::runtime_error("boom");
        };
        (void)co_await join(hold_until_cancelled(std::move(h)), boom());
    };
    EXPECT_THROW(run_async(io, throwing(held)), std::runtime_error);
    EXPECT_TRUE(held->cancelled);
    EXPECT_TRUE(held->released());
}

TEST(Join, ACancelledCallerGetsOperationAbortedOnceBothEnded) {
    asio::io_context io;
    auto first = std::make_shared<Held>();
    auto second = std::make_shared<Held>();
    auto joined = [](std::shared_ptr<Held> a, std::shared_ptr<Held> b) -> asio::awaitable<void> {
        (void)co_await join(hold_until_cancelled(std::move(a)), hold_until_cancelled(std::move(b)));
    };
    // Neither operation can end by itself, so the cancellation of the caller is what ends both.
    // The helper also fails if the caller had ended before it was cancelled.
    EXPECT_TRUE(aborted_while_waiting(cancel_while_waiting(io, joined(first, second))));
    EXPECT_TRUE(first->released() && second->released());
}

// A range: the first failure in completion order stops the rest; what ended before it keeps
// its result, what was cancelled has none.
TEST(JoinAll, TheFirstFailureStopsTheRestAndTheEarlierResultsStay) {
    asio::io_context io;
    auto held = std::make_shared<Held>();
    auto joined = run_async(io, [](std::shared_ptr<Held> h) -> asio::awaitable<JoinedAll<errors::Result<int>>> {
        // A vector holds one awaitable type, so the int operation is wrapped to give a Result.
        auto holding = [](std::shared_ptr<Held> inner) -> asio::awaitable<errors::Result<int>> {
            co_return co_await hold_until_cancelled(std::move(inner));
        };
        // An awaitable does not run until it is awaited, so creating this one first gives it no
        // head start.
        auto late_refusal = refusal_after_turns("late", 5);
        std::vector<asio::awaitable<errors::Result<int>>> ops;
        // The closure is destroyed at the end of this statement, before the coroutine body runs,
        // so it must not capture anything.
        ops.push_back([]() -> asio::awaitable<errors::Result<int>> { co_return co_await after_turns(4, 1); }());
        ops.push_back(refusal_after_turns("first", 2));
        ops.push_back(holding(std::move(h)));
        ops.push_back(std::move(late_refusal));
        co_return co_await join_all(std::move(ops), kRefused);
    }(held));
    // The two indexes differ: operation 0 ends after one turn with a good value, which stops
    // nothing, and operation 1 refuses after two. The refusal due after five turns comes too late
    // to be the stopper.
    EXPECT_EQ(joined.first_to_end, 0U);
    ASSERT_EQ(joined.stopped_by, 1U);
    ASSERT_EQ(joined.results.size(), 4U);
    EXPECT_EQ(joined.results[0], 4);
    ASSERT_TRUE(joined.results[1].has_value());
    EXPECT_EQ(joined.results[1]->error().display(), "first");
    EXPECT_FALSE(joined.results[2].has_value());
    EXPECT_TRUE(held->cancelled && held->released());

    // An empty range ends at once.
    std::vector<asio::awaitable<errors::Result<int>>> none;
    const auto empty = run_async(io, join_all(std::move(none), kRefused));
    EXPECT_TRUE(empty.results.empty());
    EXPECT_FALSE(empty.stopped_by.has_value());
}

}  // namespace
}  // namespace kestrune::common::sync

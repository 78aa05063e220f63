#include "common/sync/race.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/sync/call_after.hpp"
#include "common/sync/join_handle.hpp"
#include "common/sync/notify.hpp"
#include "probe_operations.hpp"
#include "support/manual_timer.hpp"
#include "support/run_async.hpp"

namespace kestrune::common::sync {
namespace {

namespace asio = boost::asio;
using kestrune::testing::ManualClock;
using kestrune::testing::ManualTimer;
using kestrune::testing::run_async;
using kestrune::testing::run_ready;
using namespace std::chrono_literals;
using namespace probes;

TEST(Race, TheLoserIsCancelledAndItsResourcesAreGoneBeforeRaceReturns) {
    asio::io_context io;
    ManualClock::reset();

    // A coroutine against a coroutine, the winner on either side.
    for (const std::size_t winner : {0U, 1U}) {
        auto held = std::make_shared<Held>();
        const auto outcome = run_async(
            io, [](std::size_t side, std::shared_ptr<Held> h) -> asio::awaitable<std::string> {
                auto raced = side == 0 ? co_await race(after_turns(7, 2), hold_until_cancelled(h))
                                       : co_await race(hold_until_cancelled(h), after_turns(7, 2));
                if (raced.index() != side) co_return "wrong winner";
                if ((side == 0 ? std::get<0>(raced) : std::get<1>(raced)) != 7) co_return "wrong value";
                if (!h->cancelled || !h->released()) co_return "loser still alive";
                co_return "ok";
            }(winner, held));
        EXPECT_EQ(outcome, "ok") << "winner on side " << winner;
    }

    // A deferred operation against a coroutine: nothing, given as std::monostate.
    auto held = std::make_shared<Held>();
    const auto posted = run_async(io, [](std::shared_ptr<Held> h) -> asio::awaitable<bool> {
        const auto executor = co_await asio::this_coro::executor;
        auto raced = co_await race(asio::post(executor, asio::deferred), hold_until_cancelled(h));
        co_return raced.index() == 0 && std::holds_alternative<std::monostate>(raced) && h->cancelled && h->released();
    }(held));
    EXPECT_TRUE(posted);

    // A coroutine against a timer's wait: the wait is withdrawn, its error code unseen.
    const auto timer_released = run_async(io, []() -> asio::awaitable<bool> {
        ManualTimer timer(co_await asio::this_coro::executor);
        timer.expires_after(1h);
        auto raced = co_await race(after_turns(1, 1), timer.async_wait(asio::deferred));
        co_return raced.index() == 0 && !timer.waiting() && ManualTimer::waits_pending() == 0;
    }());
    EXPECT_TRUE(timer_released);
}

TEST(Race, WinnersValuesComeAsTheyAreAndWhatItThrewIsRethrown) {
    asio::io_context io;
    ManualClock::reset();

    // A timer that fires wins with its error code as a value.
    const auto fired = run_async(io, []() -> asio::awaitable<std::optional<boost::system::error_code>> {
        ManualTimer timer(co_await asio::this_coro::executor);
        timer.expires_after(0s);
        auto held = std::make_shared<Held>();
        auto raced = co_await race(hold_until_cancelled(held), timer.async_wait(asio::deferred));
        if (raced.index() != 1) co_return std::nullopt;
        co_return std::get<1>(raced);
    }());
    ASSERT_TRUE(fired.has_value());
    EXPECT_FALSE(*fired);

    // A winner that throws: the caller gets what it threw, the loser still ends.
    auto held = std::make_shared<Held>();
    auto throwing = [](std::shared_ptr<Held> h) -> asio::awaitable<int> {
        auto failing = []() -> asio::awaitable<int> {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            throw std::runtime_error("boom");
        };
        auto raced = co_await race(failing(), hold_until_cancelled(std::move(h)));
        co_return static_cast<int>(raced.index());
    };
    EXPECT_THROW(run_async(io, throwing(held)), std::runtime_error);
    EXPECT_TRUE(held->cancelled);
    EXPECT_TRUE(held->released());
}

// Also for a caller that turned Asio's own throw off: the values a race sees once cancelled
// are the cancelled operations', never an event.
TEST(Race, ACancelledCallerGetsOperationAbortedAfterBothOperationsEnded) {
    for (const bool throws_if_cancelled : {true, false}) {
        SCOPED_TRACE(throws_if_cancelled);
        asio::io_context io;
        ManualClock::reset();
        // Timer waits end with an error code as their value: only the caller's own
        // cancellation tells that result from an event.
        ManualTimer first(io.get_executor());
        ManualTimer second(io.get_executor());
        first.expires_after(1h);
        second.expires_after(1h);
        // Whether the caller returned is seen inside it: Asio itself throws once the caller
        // co_awaits again.
        auto raced = [](ManualTimer& a, ManualTimer& b, bool throws) -> asio::awaitable<void> {
            co_await asio::this_coro::throw_if_cancelled(throws);
            (void)co_await race(a.async_wait(asio::deferred), b.async_wait(asio::deferred));
        };
        const auto outcome = cancel_while_waiting(io, raced(first, second, throws_if_cancelled));
        ASSERT_FALSE(outcome.before.has_value());
        ASSERT_TRUE(outcome.ended.has_value());
        EXPECT_TRUE(is_aborted(*outcome.ended));
        EXPECT_FALSE(outcome.returned);
        EXPECT_EQ(ManualTimer::waits_pending(), 0U);
    }
}

// Gives `value` once `go` is raised.
asio::awaitable<int> once_raised(Notify& go, int value) {
    co_await go.wait();
    co_return value;
}

// The plain waits of this library take part in a race as they are, beside a coroutine:
// whichever comes first wins at its place, and every other one has ended before the race
// returns (the coroutine unwound, the timer's wait withdrawn, an abandoned notification
// wait leaving a later raise for the next wait).
TEST(Race, PlainWaitsTakePartBesideACoroutineAndTheLosersHaveEndedBeforeItReturns) {
    enum Place : std::size_t { kCoroutine, kNotification, kTaskEnd, kTimer };
    for (const std::size_t first : {kCoroutine, kNotification, kTaskEnd, kTimer}) {
        SCOPED_TRACE(first);
        asio::io_context io;
        ManualClock::reset();
        auto held = std::make_shared<Held>();
        Notify raised(io.get_executor());
        Notify go(io.get_executor());
        auto task = JoinHandle<int>::spawn(io.get_executor(), once_raised(go, 5));
        ManualTimer timer(io.get_executor());
        timer.expires_after(first == kTimer ? 0h : 1h);
        if (first == kNotification) raised.notify();
        if (first == kTaskEnd) go.notify();
        const auto outcome = run_async(
            io,
            [](std::size_t expected, std::shared_ptr<Held> h, Notify& n, JoinHandle<int>& t,
               ManualTimer& clock_wait) -> asio::awaitable<std::string> {
                auto coroutine = expected == kCoroutine ? after_turns(7, 1) : hold_until_cancelled(h);
                auto raced = co_await race(std::move(coroutine), n.async_wait(asio::deferred),
                                           t.async_wait(asio::deferred), clock_wait.async_wait(asio::deferred));
                if (raced.index() != expected) co_return "wrong winner " + std::to_string(raced.index());
                if (expected == kCoroutine && std::get<kCoroutine>(raced) != 7) co_return "wrong value";
                if (expected == kNotification && std::get<kNotification>(raced)) co_return "notification failed";
                if (expected == kTaskEnd && std::get<kTaskEnd>(raced)) co_return "task end failed";
                if (expected != kCoroutine && (!h->cancelled || !h->released())) co_return "coroutine alive";
                if (ManualTimer::waits_pending() != 0) co_return "timer still waited on";
                co_return "ok";
            }(first, held, raised, task, timer));
        EXPECT_EQ(outcome, "ok");
        // An abandoned wait took nothing: a raise now completes the next wait at once.
        raised.notify();
        EXPECT_TRUE(run_async(io, [](Notify& n) -> asio::awaitable<bool> {
            const auto waited = co_await await_operation(n.async_wait(asio::deferred));
            co_return !waited;
        }(raised)));
        // A task's end is told to every wait that starts after it, too.
        go.notify();
        EXPECT_TRUE(run_async(io, [](JoinHandle<int>& t) -> asio::awaitable<bool> {
            (void)co_await await_operation(t.async_wait(asio::deferred));
            const auto again = co_await await_operation(t.async_wait(asio::deferred));
            co_return !again && t.finished();
        }(task)));
    }
}

TEST(RaceAll, TheWinnerComesWithItsPlaceAndEveryLoserHasEndedBeforeItReturns) {
    asio::io_context io;
    ManualClock::reset();

    // Coroutines: the winner in the middle, what it threw rethrown when it throws.
    const auto first = std::make_shared<Held>();
    const auto last = std::make_shared<Held>();
    const auto outcome = run_async(
        io, [](std::shared_ptr<Held> a, std::shared_ptr<Held> c) -> asio::awaitable<std::string> {
            std::vector<asio::awaitable<int>> ops;
            ops.push_back(hold_until_cancelled(a));
            ops.push_back(after_turns(7, 2));
            ops.push_back(hold_until_cancelled(c));
            const auto won = co_await race_all(std::move(ops));
            if (won.index != 1 || won.result != 7) co_return "wrong winner";
            if (!a->released() || !c->released()) co_return "a loser still alive";
            co_return "ok";
        }(first, last));
    EXPECT_EQ(outcome, "ok");
    EXPECT_TRUE(first->cancelled && last->cancelled);

    const auto loser = std::make_shared<Held>();
    auto throwing = [](std::shared_ptr<Held> h) -> asio::awaitable<void> {
        auto failing = []() -> asio::awaitable<int> {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            throw std::runtime_error("boom");
        };
        std::vector<asio::awaitable<int>> ops;
        ops.push_back(hold_until_cancelled(std::move(h)));
        ops.push_back(failing());
        (void)co_await race_all(std::move(ops));
    };
    EXPECT_THROW(run_async(io, throwing(loser)), std::runtime_error);
    EXPECT_TRUE(loser->released());

    // Deferred timer waits: the one that fires wins with its error code, the others are
    // withdrawn.
    const auto fired = run_async(io, []() -> asio::awaitable<std::optional<std::size_t>> {
        const auto executor = co_await asio::this_coro::executor;
        ManualTimer a(executor);
        ManualTimer b(executor);
        ManualTimer c(executor);
        a.expires_after(1h);
        b.expires_after(0s);
        c.expires_after(1h);
        std::vector<decltype(a.async_wait(asio::deferred))> waits;
        for (ManualTimer* timer : {&a, &b, &c}) waits.push_back(timer->async_wait(asio::deferred));
        const auto won = co_await race_all(std::move(waits));
        if (won.result || ManualTimer::waits_pending() != 0) co_return std::nullopt;
        co_return won.index;
    }());
    EXPECT_EQ(fired, 1U);
}

TEST(RaceAll, ACancelledCallerGetsOperationAbortedOnceEveryOperationEnded) {
    // A range of several operations, and an empty one, which waits for nothing but this.
    for (const std::size_t count : {3U, 0U}) {
        SCOPED_TRACE(count);
        asio::io_context io;
        std::vector<std::shared_ptr<Held>> held;
        std::vector<asio::awaitable<int>> ops;
        for (std::size_t i = 0; i < count; ++i) {
            held.push_back(std::make_shared<Held>());
            ops.push_back(hold_until_cancelled(held.back()));
        }
        auto raced = [](std::vector<asio::awaitable<int>> waits) -> asio::awaitable<void> {
            (void)co_await race_all(std::move(waits));
        };
        EXPECT_TRUE(aborted_while_waiting(cancel_while_waiting(io, raced(std::move(ops)))));
        for (const auto& h : held) EXPECT_TRUE(h->cancelled && h->released());
    }
}

class WithTimeoutTest : public ::testing::Test {
protected:
    void SetUp() override { ManualClock::reset(); }

    template <class T>
    std::optional<T>& start(asio::awaitable<T> operation) {
        auto result = std::make_shared<std::optional<T>>();
        keep_.push_back(result);
        asio::co_spawn(io, std::move(operation), [result](std::exception_ptr failure, T value) {
            if (failure) std::rethrow_exception(failure);
            result->emplace(std::move(value));
        });
        run_ready(io);
        return *result;
    }

    void advance(ManualClock::duration by) {
        ManualClock::advance(by);
        run_ready(io);
    }

    asio::io_context io;
    std::vector<std::shared_ptr<void>> keep_;
};

TEST_F(WithTimeoutTest, TimesOutAtTheDeadlineAndNotBefore) {
    auto held = std::make_shared<Held>();
    auto& result = start(with_timeout(hold_until_cancelled(held), 10s, testing::manual_clock()));
    advance(10s - 1ns);
    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(held->cancelled) << "cancelled before its deadline";

    advance(1ns);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_TRUE(is_timeout(result->error()));
    EXPECT_EQ(result->error().find_code(), std::error_code(boost::system::error_code(asio::error::timed_out)));
    EXPECT_TRUE(held->cancelled);
    EXPECT_TRUE(held->released());
}

TEST_F(WithTimeoutTest, AnOperationThatEndsInTimeGivesItsOwnResultAndTheDeadlineIsWithdrawn) {
    auto value = start(with_timeout(after_turns(5, 3), 1s, testing::manual_clock()));
    ASSERT_TRUE(value.has_value());
    ASSERT_TRUE(value->has_value());
    EXPECT_EQ(**value, 5);
    EXPECT_EQ(ManualTimer::waits_pending(), 0U);

    // An operation's own Result is not wrapped again, and its error is not a time-out.
    auto failing = []() -> asio::awaitable<errors::Result<int>> { co_return errors::fail("refused"); };
    auto failed = start(with_timeout(failing(), 1s, testing::manual_clock()));
    ASSERT_TRUE(failed.has_value());
    ASSERT_FALSE(failed->has_value());
    EXPECT_EQ(failed->error().display(), "refused");
    EXPECT_FALSE(is_timeout(failed->error()));

    // A void operation gives Result<void>; a zero time still lets a ready operation win.
    auto quick = []() -> asio::awaitable<void> { co_return; };
    auto done = start(with_timeout(quick(), 0s, testing::manual_clock()));
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->has_value());
    EXPECT_EQ(ManualTimer::waits_pending(), 0U);
}

TEST_F(WithTimeoutTest, TheSteadyClockIsTheDefault) {
    auto held = std::make_shared<Held>();
    const auto result = run_async(io, with_timeout(hold_until_cancelled(held), 1ms));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(is_timeout(result.error()));
    EXPECT_TRUE(held->released());
}

// A deadline that loses its race is cancelled: on the steady clock that ends the wait with
// a value (no exception unwinding the coroutines above it), on any other clock with the
// timer's own operation_aborted; a deadline that passes says so.
TEST(SleepUnlessCancelled, TellsACancelledSteadyWaitByItsValue) {
    const struct {
        const char* name;
        Clock clock;
        bool throws_when_cancelled;
    } cases[] = {{"steady clock", Clock{}, false}, {"manual clock", testing::manual_clock(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock::reset();
        asio::io_context io;
        asio::cancellation_signal cancel;
        std::optional<std::exception_ptr> failure;
        std::optional<bool> passed;
        asio::co_spawn(io, sleep_unless_cancelled(c.clock, 1h),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr thrown, bool value) {
                           failure = thrown;
                           if (!thrown) passed = value;
                       }));
        run_ready(io);
        ASSERT_FALSE(failure.has_value());
        cancel.emit(asio::cancellation_type::terminal);
        run_ready(io);
        ASSERT_TRUE(failure.has_value());
        if (c.throws_when_cancelled) {
            EXPECT_TRUE(*failure && is_aborted(*failure));
        } else {
            EXPECT_FALSE(*failure);
            EXPECT_EQ(passed, false);
        }
    }
    asio::io_context io;
    EXPECT_TRUE(run_async(io, sleep_unless_cancelled(Clock{}, 1ms)));
}

// A deadline kept by a callback: called once when its time has come and not before, never
// once stopped (and what it holds is let go then); stopping it after it fired is harmless.
TEST(CallAfter, CallsOnceAtTheDeadlineAndNeverOnceStopped) {
    const struct {
        const char* name;
        Clock clock;
        bool manual;
    } cases[] = {{"steady clock", Clock{}, false}, {"manual clock", testing::manual_clock(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock::reset();
        asio::io_context io;

        asio::cancellation_signal late_stop;
        int called = 0;
        call_after(io.get_executor(), c.clock, c.manual ? 5s : 1ms, late_stop.slot(), [&called] { ++called; });
        if (c.manual) {
            run_ready(io);
            ManualClock::advance(5s - 1ns);
            run_ready(io);
            EXPECT_EQ(called, 0) << "called before its deadline";
            ManualClock::advance(1ns);
        }
        ASSERT_TRUE(testing::run_until(io, [&] { return called == 1; }));
        late_stop.emit(asio::cancellation_type::terminal);
        run_ready(io);
        EXPECT_EQ(called, 1);

        asio::cancellation_signal stop;
        auto held = std::make_shared<int>(0);
        const std::weak_ptr<int> watched = held;
        bool stopped_called = false;
        call_after(io.get_executor(), c.clock, 1h, stop.slot(),
                   [&stopped_called, held = std::move(held)] { stopped_called = true; });
        run_ready(io);
        stop.emit(asio::cancellation_type::terminal);
        ASSERT_TRUE(testing::run_until(io, [&] { return watched.expired(); }));
        EXPECT_FALSE(stopped_called);
        EXPECT_EQ(ManualTimer::waits_pending(), 0U);
    }
}

}  // namespace
}  // namespace kestrune::common::sync

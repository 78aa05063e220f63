#include "common/lifecycle/lifeguard/lifeguard.hpp"

#include <atomic>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/run_async.hpp"

namespace kestrune::common::lifeguard {
namespace {

namespace asio = boost::asio;
using kestrune::testing::abandon;
using kestrune::testing::run_async;
using kestrune::testing::run_ready;

// Waits for the watch's guard to go, then counts itself.
asio::awaitable<void> await_death(LifeSpanWatch watch, std::atomic<int>& woken) {
    co_await watch.dead();
    ++woken;
}

TEST(Lifeguard, ThousandWaitersWakeWhenTheGuardGoesAndLaterWaitsCompleteAtOnce) {
    asio::io_context io;
    std::optional<LifeSpanGuard> guard(std::in_place);
    const auto late = guard->watch();  // made while alive, awaited only after the guard is gone
    std::atomic<int> woken{0};
    for (int i = 0; i < 1000; ++i) asio::co_spawn(io, await_death(guard->watch(), woken), asio::detached);
    run_ready(io);
    EXPECT_EQ(woken.load(), 0);
    EXPECT_FALSE(late.is_dead());

    guard.reset();
    run_ready(io);
    EXPECT_EQ(woken.load(), 1000);
    EXPECT_TRUE(late.is_dead());
    run_async(io, late.dead());
    io.restart();
    io.run();  // nothing is left waiting
}

TEST(Lifeguard, WaitersOnOtherThreadsWakeWhenTheGuardGoes) {
    asio::thread_pool pool(4);
    std::atomic<int> woken{0};
    {
        const LifeSpanGuard guard;
        for (int i = 0; i < 1000; ++i) asio::co_spawn(pool, await_death(guard.watch(), woken), asio::detached);
    }
    pool.join();  // returns only once every waiter has finished
    EXPECT_EQ(woken.load(), 1000);
}

TEST(Lifeguard, OnlyTheLastGuardCopyEndsTheLifeSpanAndDroppedWatchesAffectNoOne) {
    asio::io_context io;
    std::optional<LifeSpanGuard> guard(std::in_place);
    std::optional<LifeSpanGuard> copy(*guard);
    std::atomic<int> woken{0};
    asio::co_spawn(io, await_death(guard->watch(), woken), asio::detached);
    // The wait keeps what it needs: its watch is a temporary gone long before the end.
    asio::co_spawn(io, copy->watch().dead(), [&woken](const std::exception_ptr&) { ++woken; });
    { const auto dropped_early = guard->watch(); }
    run_ready(io);

    guard.reset();
    run_ready(io);
    EXPECT_EQ(woken.load(), 0) << "a copy of the guard is still alive";
    copy.reset();
    run_ready(io);
    EXPECT_EQ(woken.load(), 2);
}

TEST(Lifeguard, GuardThatLivesKeepsEveryWatchWaiting) {
    asio::io_context io;
    const LifeSpanGuard guard;
    std::atomic<int> woken{0};
    for (int i = 0; i < 10; ++i) asio::co_spawn(io, await_death(guard.watch(), woken), asio::detached);
    for (int round = 0; round < 3; ++round) run_ready(io);
    EXPECT_EQ(woken.load(), 0);
    // The context goes with the waits still parked; the sanitizers check that they
    // leave nothing behind.
}

TEST(Lifeguard, DeadCanBeAwaitedAgainAfterAnAbandonedWait) {
    asio::io_context io;
    std::optional<LifeSpanGuard> guard(std::in_place);
    const auto watch = guard->watch();
    for (int round = 0; round < 100; ++round) ASSERT_TRUE(run_async(io, abandon(watch.dead())));

    std::atomic<int> woken{0};
    asio::co_spawn(io, await_death(watch, woken), asio::detached);
    run_ready(io);
    EXPECT_EQ(woken.load(), 0);
    guard.reset();
    run_ready(io);
    EXPECT_EQ(woken.load(), 1);
}

// A connection's listener: each request's wait may be abandoned (a value, nothing thrown,
// nothing left registered), and the guard's end wakes every wait, pending or later.
TEST(LifeSpanListener, AbandonedWaitsEndQuietlyAndTheGuardsEndWakesEveryWait) {
    asio::io_context io;
    std::optional<LifeSpanGuard> guard(std::in_place);
    LifeSpanListener listener(guard->watch(), io.get_executor());
    std::optional<LifeSpanListener> dropped(std::in_place, guard->watch(), io.get_executor());
    dropped.reset();  // gone before the guard: the guard's end must not reach it

    for (int round = 0; round < 100; ++round) {
        asio::cancellation_signal cancel;
        std::optional<boost::system::error_code> ended;
        listener.async_wait(
            asio::bind_cancellation_slot(cancel.slot(), [&](boost::system::error_code code) { ended = code; }));
        run_ready(io);
        ASSERT_FALSE(ended);
        cancel.emit(asio::cancellation_type::terminal);
        run_ready(io);
        ASSERT_EQ(ended, asio::error::operation_aborted);
    }

    std::vector<boost::system::error_code> ends;
    for (int i = 0; i < 2; ++i) listener.async_wait([&](boost::system::error_code code) { ends.push_back(code); });
    run_ready(io);
    EXPECT_TRUE(ends.empty());
    guard.reset();
    run_ready(io);
    listener.async_wait([&](boost::system::error_code code) { ends.push_back(code); });
    // One made after its guard has gone.
    LifeSpanListener late(LifeSpanGuard().watch(), io.get_executor());
    late.async_wait([&](boost::system::error_code code) { ends.push_back(code); });
    run_ready(io);
    EXPECT_EQ(ends, std::vector<boost::system::error_code>(4, boost::system::error_code{}));
}

// A listener that goes while a wait is pending ends that wait as abandoned rather than never.
TEST(LifeSpanListener, AListenerThatGoesEndsItsPendingWaitAsAborted) {
    asio::io_context io;
    const LifeSpanGuard guard;
    std::optional<boost::system::error_code> ended;
    {
        LifeSpanListener listener(guard.watch(), io.get_executor());
        listener.async_wait([&](boost::system::error_code code) { ended = code; });
        run_ready(io);
        EXPECT_FALSE(ended);
    }
    run_ready(io);
    EXPECT_EQ(ended, asio::error::operation_aborted);
}

// The service's side of the drain: the end of the watches comes once the guard is gone and
// the last task holding a watch has finished, however often the count touched zero before.
TEST(Lifeguard, WatchesGoneWaitsForTheGuardAndItsLastWatch) {
    asio::io_context io;
    std::optional<LifeSpanGuard> guard(std::in_place);
    const auto gone = guard->watches_gone();
    { const auto dropped = guard->watch(); }  // no watch left while the guard lives ends nothing
    std::atomic<int> woken{0};
    for (int i = 0; i < 3; ++i) asio::co_spawn(io, await_death(guard->watch(), woken), asio::detached);
    std::optional<LifeSpanWatch> stopping = guard->watch();  // a task still winding down
    bool ended = false;
    asio::co_spawn(io, gone.wait(), [&ended](const std::exception_ptr&) { ended = true; });
    ASSERT_TRUE(run_async(io, abandon(gone.wait())));
    run_ready(io);
    EXPECT_EQ(gone.left(), 4U);

    guard.reset();
    run_ready(io);
    EXPECT_EQ(woken.load(), 3);
    EXPECT_EQ(gone.left(), 1U);
    EXPECT_FALSE(ended);

    stopping.reset();
    run_ready(io);
    EXPECT_TRUE(ended);
    run_async(io, gone.wait());  // later waits complete at once

    // A guard that never had a watch: its end is the end of its watches.
    std::optional<LifeSpanGuard> lone(std::in_place);
    const auto lone_gone = lone->watches_gone();
    lone.reset();
    run_async(io, lone_gone.wait());
}

}  // namespace
}  // namespace kestrune::common::lifeguard

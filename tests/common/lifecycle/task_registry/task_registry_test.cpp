/*
 * Exercises a registry that runs coroutines on an executor and hands back their results one by one
 * through select_task or together through join_all_tasks_timeout. Most tasks wait on a
 * LifeSpanWatch, so a test ends a task by destroying the matching guard rather than by sleeping.
 * The tests drive an io_context by hand, except the last, which uses a thread pool. Aborting a
 * task merely asks it to stop, so tests that abort and then look at the effects run the context
 * again, while the guards and the shared abort log are still alive.
 */
#include "common/lifecycle/task_registry/task_registry.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/lifecycle/lifeguard/lifeguard.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timer.hpp"
#include "support/run_async.hpp"

namespace kestrune::common::task_registry {
namespace {

namespace asio = boost::asio;
using kestrune::testing::abandon;
using kestrune::testing::ManualClock;
using kestrune::testing::ManualTimer;
using kestrune::testing::run_async;
using kestrune::testing::run_ready;
using lifeguard::LifeSpanGuard;
using lifeguard::LifeSpanWatch;
using namespace std::chrono_literals;

// Held as a std::error_code so that it compares directly with what find_code() digs out of an
// error.
const std::error_code kCancelled = boost::system::error_code(asio::error::operation_aborted);

// Flattens the error into its texts in order, so one comparison checks the wording, the order and
// the number of entries.
std::vector<std::string> texts(const errors::Error& error) {
    std::vector<std::string> out;
    for (const auto& entry : error.entries()) out.push_back(entry.text);
    return out;
}

// A task that gives `value` once its gate's guard is gone.
asio::awaitable<int> gated_body(LifeSpanWatch gate, int value) {
    // The wait returns normally once the guard is destroyed. An abort makes it throw instead, and
    // the value below is then never returned.
    co_await gate.dead();
    co_return value;
}

// The call sites pass `watch()` results directly; g++ 12 destroys a prvalue coroutine argument
// twice, so a plain function takes it and moves it on.
asio::awaitable<int> gated(LifeSpanWatch gate, int value) { return gated_body(std::move(gate), value); }

// A task that never ends by itself; it notes the order in which aborts reach it.
asio::awaitable<void> endless_body(LifeSpanWatch gate, int id, std::shared_ptr<std::vector<int>> aborted) {
    try {
        co_await gate.dead();
    } catch (const boost::system::system_error&) {
        // The id is noted at the moment the cancellation resumes this task, so the vector shows
        // the order in which tasks were reached, not the order in which they were spawned.
        aborted->push_back(id);
        // Without the rethrow the coroutine would end normally and an aborted task would look like
        // one that had completed.
        throw;
    }
}

// Kept a plain function for the same reason as gated: as a coroutine it would receive the watch
// and the shared log as prvalue arguments again.
asio::awaitable<void> endless(LifeSpanWatch gate, int id, std::shared_ptr<std::vector<int>> aborted) {
    return endless_body(std::move(gate), id, std::move(aborted));
}

// Lets queued handlers run until `done` holds.
asio::awaitable<void> until(const std::function<bool()>& done) {
    while (!done()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(TaskRegistry, SelectGivesTasksInTheOrderTheyFinish) {
    asio::io_context io;
    TaskRegistry<int> registry(io.get_executor());
    // The optionals let the test destroy one guard at a chosen moment; task i waits on gate i and
    // returns i.
    std::vector<std::optional<LifeSpanGuard>> gates(3);
    for (std::size_t i = 0; i < gates.size(); ++i) {
        gates[i].emplace();
        registry.spawn_task(gated(gates[i]->watch(), static_cast<int>(i)));
    }
    EXPECT_EQ(registry.len(), 3u);

    std::vector<int> order;
    for (const std::size_t next : {2U, 0U, 1U}) {
        // One gate opens before each select, so a single task can finish and the result is
        // certain. Gate 2 goes first, which makes select return 2 although that task was spawned
        // last.
        gates[next].reset();
        const auto result = run_async(io, registry.select_task());
        ASSERT_TRUE(result.has_value()) << result.error().alternate();
        order.push_back(*result);
    }
    EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
    EXPECT_TRUE(registry.is_empty());
    EXPECT_FALSE(run_async(io, registry.select_task()).has_value()) << "an empty registry fails instead of hanging";
}

TEST(TaskRegistry, ThrowingTaskGivesAPanicErrorAndTheProcessGoesOn) {
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>()> task;
        std::string panic;
    };
    // A standard exception contributes its what() text. Another object has no text to offer, so
    // the error carries a placeholder and the detail goes to stderr.
    const std::vector<Case> cases = {
        {"standard exception",
         []() -> asio::awaitable<void> {
             // The co_return after the throw is never reached, but it makes the lambda a
             // coroutine. Without it the exception would escape from c.task() itself, before the
             // registry had a task to run.
             throw std::runtime_error("boom");
             co_return;
         },
         "Panic error: boom"},
        {"other object",
         []() -> asio::awaitable<void> {
             throw 42;
             co_return;
         },
         "Panic error: [N/A (see stderr)]"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        TaskRegistry<> registry(io.get_executor());
        registry.spawn_task(c.task());
        ::testing::internal::CaptureStderr();
        const auto result = run_async(io, registry.select_task());
        const std::string stderr_text = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(result.has_value()) << c.name;
        // Two entries are expected: the outer one says which operation failed, the inner one what
        // the task threw.
        EXPECT_EQ(texts(result.error()), (std::vector<std::string>{"Join failure on task selection", c.panic}))
            << c.name;
        // Only the placeholder text points to stderr, so only that case looks there; the thrown 42
        // must show up by its type name.
        if (c.panic.ends_with("(see stderr)]")) {
            EXPECT_NE(stderr_text.find("'int'"), std::string::npos) << stderr_text;
        }
    }
}

TEST(TaskRegistry, AbortedTaskGivesTheCancellationErrorUnlessItIgnoresTheAbort) {
    asio::io_context io;
    TaskRegistry<int> registry(io.get_executor());
    const LifeSpanGuard gate;
    // The abort follows the spawn directly, before the context has been run. The gate stays alive
    // for the whole test, so the abort is what ends the task.
    registry.spawn_task(gated(gate.watch(), 1)).abort();
    auto result = run_async(io, registry.select_task());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "Join failure on task selection");
    // The displayed text is the same for every failed selection here, so the code underneath is
    // what tells a cancellation from a panic.
    EXPECT_EQ(result.error().find_code(), kCancelled);

    // A task deaf to cancellation finishes with its own value.
    auto deaf = [](LifeSpanWatch watch) -> asio::awaitable<int> {
        // By default asio throws from a co_await once the coroutine has been cancelled. Turning
        // that off, and swallowing an error from the wait below, lets the coroutine reach its
        // co_return in spite of the abort.
        co_await asio::this_coro::throw_if_cancelled(false);
        try {
            co_await watch.dead();
        } catch (const boost::system::system_error&) {
        }
        co_return 7;
    };
    // The gate is still alive, so the wait can end only through the abort. Getting 7 shows that
    // select reports how the task really ended, not that an abort was requested.
    registry.spawn_task(deaf(gate.watch())).abort();
    result = run_async(io, registry.select_task());
    ASSERT_TRUE(result.has_value()) << result.error().alternate();
    EXPECT_EQ(*result, 7);
}

TEST(TaskRegistry, AbandonedSelectLosesNothing) {
    asio::io_context io;
    TaskRegistry<int> registry(io.get_executor());
    std::optional<LifeSpanGuard> gate(std::in_place);
    registry.spawn_task(gated(gate->watch(), 5));

    // Each round starts a select while the task is still waiting and gives it up. The task must
    // stay registered, and its result must go to the later select that is carried through.
    for (int round = 0; round < 3; ++round) ASSERT_TRUE(run_async(io, abandon(registry.select_task())));
    EXPECT_EQ(registry.len(), 1u);

    gate.reset();
    const auto result = run_async(io, registry.select_task());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 5);
}

TEST(TaskRegistry, JoinAllAbortsTasksThatOutliveTheLimitNewestFirst) {
    asio::io_context io;
    testing::LogCapture logs;
    const LifeSpanGuard gate;
    auto aborted = std::make_shared<std::vector<int>>();
    {
        TaskRegistry<> registry(io.get_executor());
        // Joining an empty registry gives an empty list, even with a limit of a full second.
        EXPECT_TRUE(run_async(io, registry.join_all_tasks_timeout(1s)).empty());
        // Ids follow the spawn order 0, 1, 2, so aborting the newest first must leave 2, 1, 0 in
        // the log.
        for (int id = 0; id < 3; ++id) registry.spawn_task(endless(gate.watch(), id, aborted));

        const auto results = run_async(io, registry.join_all_tasks_timeout(20ms));
        ASSERT_EQ(results.size(), 3u);
        for (const auto& result : results) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(texts(result.error()), (std::vector<std::string>{"Aborted task because of expired timeout"}));
        }
        EXPECT_TRUE(registry.is_empty());
    }
    // A stopped context returns from run at once until it is restarted. The registry is already
    // destroyed here, so the aborted coroutines must be able to unwind without it.
    io.restart();
    io.run();  // the aborts were not waited for; they land now
    EXPECT_EQ(*aborted, (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(logs.count("Task Registry: drop with running tasks!"), 0u) << "joined registries are empty";
}

TEST(TaskRegistry, JoinAllNeverReportsAFinishedTaskAsAborted) {
    asio::io_context io;
    TaskRegistry<int> registry(io.get_executor());
    const LifeSpanGuard gate;
    std::atomic<int> finished{0};
    // The coroutine reaches finished through the closure, so quick must remain a named local that
    // outlives its tasks; a temporary lambda would leave the capture dangling.
    auto quick = [&finished](int value) -> asio::awaitable<int> {
        ++finished;
        co_return value;
    };
    registry.spawn_task(quick(10));
    registry.spawn_task(quick(11));
    auto aborted = std::make_shared<std::vector<int>>();
    // This lambda is a temporary that dies at the end of the statement, so it captures nothing.
    // Its state travels as parameters, which are kept in the coroutine frame.
    registry.spawn_task([](LifeSpanWatch watch, std::shared_ptr<std::vector<int>> log) -> asio::awaitable<int> {
        co_await endless(std::move(watch), 2, std::move(log));
        co_return 12;
    }(gate.watch(), aborted));
    // The counter goes up just before the co_return with no suspension in between, so a count of 2
    // means both quick bodies have run to their end before the join starts.
    run_async(io, until([&] { return finished == 2; }));

    // The slow newest task takes the whole limit; the two finished ones get no time left
    // and must still be reported with their values.
    const auto results = run_async(io, registry.join_all_tasks_timeout(10ms));
    // Results come newest first: index 0 is the slow task spawned third, index 1 the task giving
    // 11, index 2 the one giving 10.
    ASSERT_EQ(results.size(), 3u);
    ASSERT_FALSE(results[0].has_value());
    EXPECT_EQ(results[0].error().display(), "Aborted task because of expired timeout");
    ASSERT_TRUE(results[1].has_value()) << results[1].error().alternate();
    EXPECT_EQ(*results[1], 11);
    ASSERT_TRUE(results[2].has_value()) << results[2].error().alternate();
    EXPECT_EQ(*results[2], 10);

    // A zero limit: a task that has already ended is reported with its outcome.
    registry.spawn_task(quick(13));
    run_async(io, until([&] { return finished == 3; }));
    // No time at all is allowed here, so an implementation that looked at the limit before the
    // outcome would wrongly report an abort instead of 13.
    const auto zero = run_async(io, registry.join_all_tasks_timeout(0s));
    ASSERT_EQ(zero.size(), 1u);
    ASSERT_TRUE(zero[0].has_value());
    EXPECT_EQ(*zero[0], 13);
    // Lets the aborted slow task unwind while its gate and the locals it was spawned with still
    // exist.
    io.restart();
    io.run();
}

TEST(TaskRegistry, JoinAllEndsWithItsLastTaskOrAtItsLimitOnTheRegistrysClock) {
    asio::io_context io;
    ManualClock::reset();
    // With the manual clock the limit passes only when the test advances time, so both sides of
    // the deadline can be checked exactly.
    TaskRegistry<int> registry(io.get_executor(), kestrune::testing::manual_clock());
    std::optional<LifeSpanGuard> quick_gate(std::in_place);
    const LifeSpanGuard endless_gate;
    auto aborted = std::make_shared<std::vector<int>>();
    registry.spawn_task(gated(quick_gate->watch(), 1));
    registry.spawn_task([](LifeSpanWatch watch, std::shared_ptr<std::vector<int>> log) -> asio::awaitable<int> {
        co_await endless(std::move(watch), 2, std::move(log));
        co_return 2;
    }(endless_gate.watch(), aborted));
    std::optional<std::vector<errors::Result<int>>> results;
    // The join is spawned instead of awaited through run_async because it has to stay pending
    // while the test moves the clock. An empty results means it has not ended yet.
    asio::co_spawn(io, registry.join_all_tasks_timeout(10s), [&](std::exception_ptr failure, auto value) {
        // A rethrow from the completion handler leaves through the call that runs the context, so
        // a failing join fails the test.
        if (failure) std::rethrow_exception(failure);
        results = std::move(value);
    });
    run_ready(io);
    quick_gate.reset();
    // Stops one nanosecond short of the 10s limit. The quick task is finished by now, but the
    // endless one still has time left and must not be aborted.
    ManualClock::advance(10s - 1ns);
    run_ready(io);
    EXPECT_FALSE(results.has_value()) << "a running task is given the whole limit";
    EXPECT_TRUE(aborted->empty());

    ManualClock::advance(1ns);
    run_ready(io);
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 2u);
    ASSERT_FALSE((*results)[0].has_value());
    EXPECT_EQ((*results)[0].error().display(), "Aborted task because of expired timeout");
    ASSERT_TRUE((*results)[1].has_value());
    // The older task ended before the limit, so it keeps its value 1 although the newer one used
    // up all the time.
    EXPECT_EQ(*(*results)[1], 1);
    EXPECT_EQ(*aborted, (std::vector<int>{2}));
    // The join must not leave a timer wait behind once it has returned.
    EXPECT_EQ(ManualTimer::waits_pending(), 0u);

    // Tasks that all end in time end the join with them, the clock standing still.
    registry.spawn_task(gated(quick_gate.emplace().watch(), 3));
    results.reset();
    asio::co_spawn(io, registry.join_all_tasks_timeout(10s), [&](std::exception_ptr failure, auto value) {
        if (failure) std::rethrow_exception(failure);
        results = std::move(value);
    });
    run_ready(io);
    EXPECT_FALSE(results.has_value());
    // Opening the gate ends the only task. The clock is not advanced, so the join can end here
    // only because its last task did.
    quick_gate.reset();
    run_ready(io);
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 1u);
    ASSERT_TRUE((*results)[0].has_value());
    EXPECT_EQ(*(*results)[0], 3);
    EXPECT_EQ(ManualTimer::waits_pending(), 0u);
}

TEST(TaskRegistry, DropWithRunningTasksWarnsOnceAndTheTasksFinish) {
    asio::io_context io;
    testing::LogCapture logs;
    std::optional<LifeSpanGuard> gate(std::in_place);
    std::atomic<int> finished{0};
    auto task = [&finished](LifeSpanWatch watch) -> asio::awaitable<void> {
        auto state = std::make_unique<std::vector<int>>(1000, 1);  // owned by the task, checked by ASan
        co_await watch.dead();
        // Reading the vector after the wait touches memory held by the coroutine frame at a time
        // when the registry is gone. Each task adds 1, hence the final count of 2.
        finished += (*state)[999];
    };
    {
        TaskRegistry<> registry(io.get_executor());
        registry.spawn_task(task(gate->watch()));
        registry.spawn_task(task(gate->watch()));
        // Brings both tasks to their wait on the gate, so the registry is dropped while they are
        // suspended midway rather than not yet started.
        run_ready(io);
    }
    // Two tasks are running but one warning is expected: it is given per dropped registry, not per
    // task.
    EXPECT_EQ(logs.count("Task Registry: drop with running tasks!"), 1u);
    EXPECT_EQ(logs.messages(logging::Level::Warn).size(), 1u);
    gate.reset();
    io.restart();
    io.run();
    EXPECT_EQ(finished.load(), 2);

    { TaskRegistry<> empty(io.get_executor()); }
    EXPECT_EQ(logs.count("Task Registry: drop with running tasks!"), 1u) << "an empty registry drops silently";
}

TEST(TaskRegistry, ManyTasksOnAThreadPoolAreEachSelectedOnceWhileSomeAreAborted) {
    constexpr int kTasks = 2000;
    asio::thread_pool pool(4);
    auto owner = [&]() -> asio::awaitable<std::pair<long, int>> {
        TaskRegistry<int> registry(pool.get_executor());
        const LifeSpanGuard gate;
        std::vector<AbortHandle> handles;
        for (int i = 0; i < kTasks; ++i) {
            if (i % 10 == 0) {
                // Every tenth task, 200 in all, waits on a gate that lives as long as the owner,
                // so it can end only by being aborted.
                handles.push_back(registry.spawn_task(gated(gate.watch(), i)));
            } else {
                registry.spawn_task([](int v) -> asio::awaitable<int> {
                    // Going through the pool's queue once makes the task suspend, so completions
                    // can arrive from different threads while the owner is still spawning,
                    // aborting or selecting.
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                    co_return v;
                }(i));
            }
        }
        for (const auto& handle : handles) handle.abort();
        long sum = 0;
        int cancelled = 0;
        // Each select must remove one task, or the loop would not end. A value given twice would
        // raise the sum, and a lost one would lower it.
        while (!registry.is_empty()) {
            const auto result = co_await registry.select_task();
            if (result) {
                sum += *result;
            } else if (result.error().find_code() == kCancelled) {
                ++cancelled;
            }
        }
        co_return std::pair{sum, cancelled};
    };
    auto outcome = asio::co_spawn(pool, owner(), asio::use_future).get();
    // The numbers 0 to 1999 add up to 1999000 and the multiples of ten among them to 199000, so
    // the surviving tasks must give 1800000.
    long expected = 0;
    for (int i = 0; i < kTasks; ++i) expected += (i % 10 == 0) ? 0 : i;
    EXPECT_EQ(outcome.first, expected);
    EXPECT_EQ(outcome.second, kTasks / 10);
    pool.join();
}

}  // namespace
}  // namespace kestrune::common::task_registry

#include "common/sync/notify.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "common/sync/race.hpp"
#include "support/run_async.hpp"

namespace kestrune::common::sync {
namespace {

namespace asio = boost::asio;
using kestrune::testing::abandon;
using kestrune::testing::run_async;
using kestrune::testing::run_ready;
using namespace std::chrono_literals;

// True when a wait on `notify` completed before the bound: the bound only keeps a lost
// wake-up from hanging the test.
asio::awaitable<bool> woken(Notify& notify) {
    const auto outcome = co_await with_timeout(notify.wait(), 5s);
    co_return outcome.has_value();
}

// A raise with nobody waiting is kept for the next wait, also when the wait before it was
// abandoned (a wait over several events that another event won): a service loop that
// raced its control stream against a connection, and was then told to stop before it
// waited again, must still wake.
TEST(Notify, KeepsARaiseForTheNextWait) {
    for (const bool abandoned_before : {false, true}) {
        SCOPED_TRACE(abandoned_before ? "after an abandoned wait" : "first wait");
        asio::io_context io;
        Notify notify(io.get_executor());
        if (abandoned_before) {
            ASSERT_TRUE(run_async(io, abandon(notify.wait())));
        }
        notify.notify();
        EXPECT_TRUE(run_async(io, woken(notify)));
    }
}

// Closing wakes every pending wait and each later one, however many: unlike a raise,
// nothing is taken.
TEST(Notify, AClosedNotifyWakesEveryWaitForGood) {
    asio::io_context io;
    Notify notify(io.get_executor());
    int woken_count = 0;
    const auto wake = [&]() -> asio::awaitable<void> {
        co_await notify.wait();
        ++woken_count;
    };
    for (int i = 0; i < 2; ++i) asio::co_spawn(io, wake(), asio::detached);
    run_ready(io);
    EXPECT_EQ(woken_count, 0);
    notify.close();
    run_ready(io);
    EXPECT_EQ(woken_count, 2);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(run_async(io, woken(notify)));
}

// Two waits at once, the first abandoned: the second, which moves up in the waiting list,
// still wakes on the next raise, and a raise wakes one wait only.
TEST(Notify, AnAbandonedWaitLeavesTheOneBehindItWaiting) {
    asio::io_context io;
    Notify notify(io.get_executor());
    asio::cancellation_signal cancel_first;
    std::vector<std::pair<int, boost::system::error_code>> ends;
    notify.async_wait(asio::bind_cancellation_slot(
        cancel_first.slot(),
        asio::bind_executor(io, [&](boost::system::error_code code) { ends.emplace_back(1, code); })));
    for (const int which : {2, 3}) {
        notify.async_wait(
            asio::bind_executor(io, [&, which](boost::system::error_code code) { ends.emplace_back(which, code); }));
    }
    cancel_first.emit(asio::cancellation_type::terminal);
    run_ready(io);
    notify.notify();
    run_ready(io);
    const std::vector<std::pair<int, boost::system::error_code>> expected{{1, asio::error::operation_aborted}, {2, {}}};
    EXPECT_EQ(ends, expected);
    notify.close();
    run_ready(io);
    EXPECT_EQ(ends.size(), 3U);
}

// A Notify kept by an owner that outlives the I/O context (the shared state of a channel
// whose sender is dropped at the end of a run) may still be raised and destroyed then:
// idle, or with a wait that was pending when the context went (that task is gone with
// the context). Under the address sanitizer a touch of the freed context fails the test.
TEST(Notify, MayBeRaisedAndDestroyedAfterItsContext) {
    for (const bool waited_on : {false, true}) {
        SCOPED_TRACE(waited_on ? "waited on when the context went" : "idle");
        auto io = std::make_unique<asio::io_context>();
        auto notify = std::make_unique<Notify>(io->get_executor());
        if (waited_on) {
            asio::co_spawn(*io, notify->wait(), asio::detached);
            io->poll();
        }
        io.reset();
        notify->notify();
        notify.reset();
    }
}

// A pending wait keeps its handler's context busy, as any operation of the context does,
// whatever executor the handler runs on: the context does not run out of work, and once the
// wait has ended it does.
TEST(Notify, APendingWaitKeepsItsHandlersContextBusy) {
    struct Case {
        const char* name;
        std::function<asio::any_io_executor(asio::io_context&)> executor;
    };
    const Case cases[] = {
        {"the context's executor", [](asio::io_context& io) { return asio::any_io_executor(io.get_executor()); }},
        {"a strand of it", [](asio::io_context& io) { return asio::any_io_executor(asio::make_strand(io)); }},
        {"a strand of any executor",
         [](asio::io_context& io) {
             return asio::any_io_executor(asio::make_strand(asio::any_io_executor(io.get_executor())));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Notify notify(io.get_executor());
        bool woken = false;
        notify.async_wait(asio::bind_executor(c.executor(io), [&](boost::system::error_code code) { woken = !code; }));
        io.poll();
        EXPECT_FALSE(io.stopped()) << "the context ran out of work while the wait was pending";
        notify.notify();
        io.poll();
        EXPECT_TRUE(woken);
        EXPECT_TRUE(io.stopped()) << "the ended wait still keeps the context busy";
    }
}

}  // namespace
}  // namespace kestrune::common::sync

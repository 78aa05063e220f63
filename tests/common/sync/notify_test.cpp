#include "common/sync/notify.hpp"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/sync/race.hpp"
#include "support/run_async.hpp"

namespace kestrune::common::sync {
namespace {

namespace asio = boost::asio;
using kestrune::testing::abandon;
using kestrune::testing::run_async;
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

}  // namespace
}  // namespace kestrune::common::sync

#include "common/sync/notify.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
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

}  // namespace
}  // namespace kestrune::common::sync

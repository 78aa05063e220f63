#include "common/sync/join_handle.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "common/sync/notify.hpp"
#include "support/run_async.hpp"

namespace kestrune::common::sync {
namespace {

namespace asio = boost::asio;
using kestrune::testing::abandon;
using kestrune::testing::run_async;
using kestrune::testing::run_ready;

// Waits for `go`, then gives `value`; `alive` lives exactly as long as the task's frame.
// (Arguments are named values moved in: this compiler destroys a prvalue argument twice.)
asio::awaitable<std::string> after(Notify& go, std::string value, std::shared_ptr<int> alive) {
    co_await go.wait();
    (void)alive;
    co_return value;
}

// How the work behind a handle was started: a coroutine spawned as a task, or a plain
// operation started by itself.
enum class Kind : std::uint8_t { Task, Operation };

const char* name(Kind kind) { return kind == Kind::Task ? "task" : "operation"; }

// The same work as a plain operation: waits for `go`, then gives `value` (none once stopped);
// `alive` lives exactly as long as the operation.
auto operation_after(Notify& go, std::string value, std::shared_ptr<int> alive) {
    return go.async_wait(
        asio::deferred([value = std::move(value), alive = std::move(alive)](boost::system::error_code error) mutable {
            return asio::deferred.values(error ? std::optional<std::string>()
                                               : std::optional<std::string>(std::move(value)));
        }));
}

// The work above of `kind`, with `alive` tracked, `go` not raised yet.
JoinHandle<std::string> tracked_task(asio::io_context& io, Notify& go, std::shared_ptr<int> alive,
                                     Kind kind = Kind::Task) {
    std::string value = "done";
    if (kind == Kind::Operation) {
        return JoinHandle<std::string>::start(io.get_executor(),
                                              operation_after(go, std::move(value), std::move(alive)));
    }
    return JoinHandle<std::string>::spawn(io.get_executor(), after(go, std::move(value), std::move(alive)));
}

asio::awaitable<bool> joined(JoinHandle<std::string>& handle) {
    co_await handle.wait();
    co_return handle.finished();
}

// The starter of a task or an operation leaves it, waits for it again later, and takes its value once; a
// wait abandoned meanwhile (a select that another branch won) takes nothing.
TEST(JoinHandle, KeepsTheValueAcrossAnAbandonedWait) {
    for (const Kind kind : {Kind::Task, Kind::Operation}) {
        SCOPED_TRACE(name(kind));
        asio::io_context io;
        Notify go(io.get_executor());
        auto handle = tracked_task(io, go, nullptr, kind);
        EXPECT_TRUE(run_async(io, abandon(handle.wait())));
        EXPECT_FALSE(handle.finished());
        go.notify();
        EXPECT_TRUE(run_async(io, joined(handle)));
        EXPECT_EQ(handle.take(), "done");
        EXPECT_EQ(handle.take(), std::nullopt);
    }
}

// A stopped task has unwound, its frame gone, by the time the wait returns, whether it was
// stopped while it waited or before it ever ran (which must not throw out of the context).
TEST(JoinHandle, AStoppedTaskHasUnwoundWhenTheWaitReturns) {
    for (const Kind kind : {Kind::Task, Kind::Operation}) {
        for (const bool started : {true, false}) {
            SCOPED_TRACE(std::string(name(kind)) + (started ? ", stopped while waiting" : ", stopped before it ran"));
            asio::io_context io;
            Notify go(io.get_executor());
            auto alive = std::make_shared<int>(0);
            std::weak_ptr<int> watch = alive;
            auto handle = tracked_task(io, go, std::move(alive), kind);
            if (started) run_ready(io);
            handle.abort();
            EXPECT_TRUE(run_async(io, joined(handle)));
            EXPECT_TRUE(watch.expired());
            EXPECT_EQ(handle.take(), std::nullopt);
        }
    }
}

// Dropping the handle stops the task: nothing is left behind on the context.
TEST(JoinHandle, DroppingTheHandleStopsTheTask) {
    for (const Kind kind : {Kind::Task, Kind::Operation}) {
        SCOPED_TRACE(name(kind));
        asio::io_context io;
        Notify go(io.get_executor());
        auto alive = std::make_shared<int>(0);
        std::weak_ptr<int> watch = alive;
        {
            auto handle = tracked_task(io, go, std::move(alive), kind);
            run_ready(io);
        }
        run_ready(io);
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(io.poll(), 0U);
    }
}

asio::awaitable<std::string> failing() {
    throw std::logic_error("broken invariant");
    co_return "";
}

// What a task throws besides its stop is no outcome: it reaches whoever takes the value.
TEST(JoinHandle, AFailureOtherThanTheStopIsRethrownByTake) {
    asio::io_context io;
    auto handle = JoinHandle<std::string>::spawn(io.get_executor(), failing());
    EXPECT_TRUE(run_async(io, joined(handle)));
    EXPECT_THROW((void)handle.take(), std::logic_error);
}

}  // namespace
}  // namespace kestrune::common::sync

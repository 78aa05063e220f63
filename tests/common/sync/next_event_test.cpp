// The control-stream-aware wait of the service loops (common/lifecycle/signals/next_event.hpp),
// tested beside the race it is built on.

#include "common/lifecycle/signals/next_event.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/sync/cancellation.hpp"
#include "common/sync/notify.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace kestrune::common::signals {
namespace {

namespace asio = boost::asio;
using kestrune::testing::run_async;
using kestrune::testing::run_ready;
using logging::Level;

// An operation of a source that is always ready; counts how often it was started.
asio::awaitable<int> ready_now(std::shared_ptr<int> starts) {
    // The body runs only once the awaitable is awaited, so an operation that is created and then
    // dropped is not counted.
    ++*starts;
    co_return 1;
}

// Waits until cancelled; notes that it was.
asio::awaitable<int> never_ready(std::shared_ptr<bool> cancelled) {
    try {
        co_await sync::wait_until_cancelled();
    } catch (const boost::system::system_error&) {
        *cancelled = true;
        // Rethrowing lets the operation end as cancelled; swallowing the exception would turn the
        // cancellation into an ordinary result of 0.
        throw;
    }
    co_return 0;
}

// What an event was, in a word.
std::string kind(const Event<asio::awaitable<int>>& event) {
    // Index 1 holds the operation's result and index 0 the control message, which is a variant in
    // turn.
    if (event.index() == 1) return "op";
    return std::holds_alternative<Shutdown>(std::get<0>(event)) ? "shutdown" : "reload";
}

// Holds one control channel and the watch on it, shared by successive next_event calls, so what
// the watch remembers from one call shows in the next. The sender is optional so that a test can
// end the stream by resetting it. It must be declared before ctrl, whose initializer subscribes to
// it.
class NextEventTest : public ::testing::Test {
protected:
    asio::io_context io;
    testing::LogCapture logs;
    std::optional<broadcast::Sender<CtrlMessage>> sender = make_ctrl_message_channel();
    ControlWatch ctrl{CtrlMessageStream::subscribe(*sender), logging::Span::create(Level::Info, "kestrune_lib", "Svc")};
    std::shared_ptr<int> starts = std::make_shared<int>(0);

    // Each call makes a fresh operation that is ready at once, so the count in starts tells
    // whether next_event ever began it.
    std::string next_ready() { return kind(run_async(io, next_event(ctrl, ready_now(starts)))); }
    void reload() { ASSERT_TRUE(sender->send(ConfigReload{}).has_value()); }
    std::vector<std::string> warnings() const { return logs.messages(Level::Warn); }
};

TEST_F(NextEventTest, ABusySourceNeverStarvesTheControlStream) {
    // Messages that wait are taken first, in order, without starting the operation.
    reload();
    // Both messages are queued before the first call, so the two calls below must return them in
    // sending order.
    ASSERT_TRUE(sender->send(Shutdown{}).has_value());
    EXPECT_EQ(next_ready(), "reload");
    EXPECT_EQ(next_ready(), "shutdown");
    EXPECT_EQ(*starts, 0);

    // A loop whose source is ready on every turn sees each message on the very next turn.
    for (int turn = 0; turn < 50; ++turn) {
        // This sends a reload on turns 3, 10, 17 and so on up to 45. The call after each reload
        // must give the operation again, so a message costs the source one call and no more.
        if (turn % 7 == 3) {
            reload();
            EXPECT_EQ(next_ready(), "reload") << turn;
        }
        EXPECT_EQ(next_ready(), "op") << turn;
    }
}

TEST_F(NextEventTest, PollAfterYieldLetsReadyWorkRunFirstThenGivesAReadyMessage) {
    const auto poll = [&] {
        return run_async(io, [](ControlWatch& watch) -> asio::awaitable<std::optional<CtrlMessage>> {
            bool other_ran = false;
            // Posted before the poll, this handler stands for work that is already ready. If
            // poll_after_yield did not give up its turn, the flag would still be false on return
            // and the exception would fail the test.
            asio::post(co_await asio::this_coro::executor, [&other_ran] { other_ran = true; });
            auto out = co_await poll_after_yield(watch);
            if (!other_ran) throw std::logic_error("the ready work did not run first");
            co_return out;
        }(ctrl));
    };
    // With nothing sent, the poll must come back empty instead of waiting for a message.
    EXPECT_FALSE(poll().has_value());
    ASSERT_TRUE(sender->send(Shutdown{}).has_value());
    const auto message = poll();
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(std::holds_alternative<Shutdown>(*message));
}

TEST_F(NextEventTest, AMessageThatComesWhileWaitingWinsAndTheOperationIsCancelled) {
    auto cancelled = std::make_shared<bool>(false);
    std::optional<Event<asio::awaitable<int>>> event;
    // The wait is spawned, not passed to run_async, because the test has to act while it is
    // pending. An error is rethrown from the handler so that it surfaces from the context's run
    // instead of leaving event silently empty.
    asio::co_spawn(io, next_event(ctrl, never_ready(cancelled)), [&](std::exception_ptr failure, auto result) {
        if (failure) std::rethrow_exception(failure);
        event = std::move(result);
    });
    // The first run takes the race up to its wait; the empty event then proves that the message
    // sent next arrives during the wait, not before it.
    run_ready(io);
    ASSERT_FALSE(event.has_value());
    ASSERT_TRUE(sender->send(Shutdown{}).has_value());
    run_ready(io);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(kind(*event), "shutdown");
    EXPECT_TRUE(*cancelled);
}

TEST_F(NextEventTest, AMessageTakenAsTheOperationWinsComesWithTheNextCall) {
    sync::Notify gate(io.get_executor());
    auto op = [](sync::Notify& open) -> asio::awaitable<int> {
        co_await open.wait();
        co_return 2;
    };
    std::optional<Event<asio::awaitable<int>>> event;
    asio::co_spawn(io, next_event(ctrl, op(gate)), [&](std::exception_ptr failure, auto result) {
        if (failure) std::rethrow_exception(failure);
        event = std::move(result);
    });
    run_ready(io);
    // Both sides become ready in one go, the operation first: the stream's side has
    // taken the message by the time the operation's completion ends the race.
    gate.notify();
    // The context does not run between the raise and this send, so both sides are ready when
    // run_ready starts.
    ASSERT_TRUE(sender->send(Shutdown{}).has_value());
    run_ready(io);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(kind(*event), "op");
    // The message has already left the stream, so the watch must have kept it. It is given before
    // the new operation is started, which is why the count below stays at zero.
    EXPECT_EQ(next_ready(), "shutdown");
    EXPECT_EQ(*starts, 0);
}

TEST_F(NextEventTest, TheEndOfTheStreamIsReportedOnceThenTheOperationIsWaitedAlone) {
    // The end seen at once, or while waiting for the operation.
    for (const bool while_waiting : {false, true}) {
        logs.clear();
        // Each pass needs a new channel and a new watch, since the previous pass left its stream
        // ended and its watch marked so. The logs are cleared for the same reason: the warning is
        // counted per pass.
        sender = make_ctrl_message_channel();
        ctrl = ControlWatch(CtrlMessageStream::subscribe(*sender),
                            logging::Span::create(Level::Info, "kestrune_lib", "Svc"));
        // The first pass drops the sender before next_event starts; the second drops it below,
        // once the wait is pending.
        if (!while_waiting) sender.reset();
        sync::Notify gate(io.get_executor());
        std::optional<Event<asio::awaitable<int>>> event;
        auto op = [](sync::Notify& open) -> asio::awaitable<int> {
            co_await open.wait();
            co_return 2;
        };
        asio::co_spawn(io, next_event(ctrl, op(gate)), [&](std::exception_ptr failure, auto result) {
            if (failure) std::rethrow_exception(failure);
            event = std::move(result);
        });
        run_ready(io);
        if (while_waiting) sender.reset();
        run_ready(io);
        // The gate is still closed here, so a finished wait could only mean that the end of the
        // stream was passed off as an event.
        EXPECT_FALSE(event.has_value()) << "the end is no event";
        gate.notify();
        run_ready(io);
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(kind(*event), "op");

        // Further calls on the ended stream must neither hang nor warn again.
        EXPECT_EQ(next_ready(), "op");
        EXPECT_EQ(next_ready(), "op");
        EXPECT_TRUE(ctrl.ended());
        // Comparing the whole list checks that three next_event calls in this pass gave one
        // warning between them.
        EXPECT_EQ(warnings(), (std::vector<std::string>{"Signal stream ended - this should never happen"}));
        // The span name is the one given to the watch, so the warning is logged under the service
        // that waits.
        EXPECT_EQ(logs.lines().back().span, "Svc");
    }
}

}  // namespace
}  // namespace kestrune::common::signals

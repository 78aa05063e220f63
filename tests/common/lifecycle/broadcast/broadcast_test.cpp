/*
 * Tests a broadcast channel in which each receiver gets the messages sent after it was made, a
 * slow one loses the oldest and is told how many, and the end comes once the last sender is gone.
 * The tests drive receives step by step on an io_context, or on a thread pool for the concurrent
 * case, and end a channel by moving its sender into a scope that closes. try_recv answers in two
 * layers: an empty outer value means nothing to read now, and an inner error is a lag or the end.
 */
#include "common/lifecycle/broadcast/broadcast.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/sync/notify.hpp"
#include "support/run_async.hpp"

namespace kestrune::common::broadcast {
namespace {

namespace asio = boost::asio;
using kestrune::testing::abandon;
using kestrune::testing::run_async;
using kestrune::testing::run_ready;

// Receives everything left: the lag reports and messages, up to the end.
asio::awaitable<std::vector<RecvResult<int>>> drain(Receiver<int>& receiver) {
    // The end itself is stored as the last element. A lag is stored too but does not stop the
    // loop, because the messages still held come after it.
    std::vector<RecvResult<int>> out;
    for (;;) {
        auto received = co_await receiver.recv();
        // Has to be read before the next line moves received away.
        const bool closed = !received && received.error().closed();
        out.push_back(std::move(received));
        if (closed) co_return out;
    }
}

// The same, owning the receiver: it goes with the task.
asio::awaitable<void> drain_owning(Receiver<int> receiver) { (void)co_await drain(receiver); }

// Both bounds are included: values_from(6, 8) gives 6, 7, 8.
std::vector<int> values_from(int first, int last) {
    std::vector<int> out;
    for (int v = first; v <= last; ++v) out.push_back(v);
    return out;
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItLostThenGetsTheHeldMessagesInOrder) {
    asio::io_context io;
    auto [sender, receiver] = channel<int>(1024);
    // With 1024 places, 1030 messages push out the first 6, so the receiver should be told of 6
    // and then read 6 to 1029.
    for (int i = 0; i < 1030; ++i) ASSERT_TRUE(sender.send(i).has_value());
    { auto closing = std::move(sender); }

    const auto received = run_async(io, drain(receiver));
    // One lag report, 1024 held messages and the final end.
    ASSERT_EQ(received.size(), 1 + 1024 + 1u);
    ASSERT_FALSE(received.front().has_value());
    EXPECT_TRUE(received.front().error().lagged());
    EXPECT_EQ(received.front().error().skipped, 6u);
    std::vector<int> values;
    // Leaves out the first element, the lag, and the last, the end.
    for (std::size_t i = 1; i + 1 < received.size(); ++i) {
        ASSERT_TRUE(received[i].has_value()) << i;
        values.push_back(*received[i]);
    }
    EXPECT_EQ(values, values_from(6, 1029));
    EXPECT_TRUE(received.back().error().closed());
}

TEST(Broadcast, ReceiverMadeLaterMissesEarlierMessages) {
    asio::io_context io;
    auto [sender, early] = channel<int>(8);
    ASSERT_TRUE(sender.send(1).has_value());
    ASSERT_TRUE(sender.send(2).has_value());
    auto late = sender.subscribe();
    // send returns how many receivers the message went to: the early and the late one.
    EXPECT_EQ(sender.send(3).value(), 2u);
    { auto closing = std::move(sender); }

    auto values = [&](Receiver<int>& r) {
        std::vector<int> out;
        for (auto& item : run_async(io, drain(r))) {
            // Drops the closing entry, which has no value.
            if (item) out.push_back(*item);
        }
        return out;
    };
    EXPECT_EQ(values(early), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(values(late), (std::vector<int>{3}));
}

TEST(Broadcast, EndComesAfterBufferedMessagesAndEveryTimeAfter) {
    asio::io_context io;
    auto [sender, receiver] = channel<int>(4);
    // A copy is a further sender on the same channel, so dropping the first one below does not end
    // it.
    auto second_sender = sender;
    ASSERT_TRUE(sender.send(7).has_value());
    ASSERT_TRUE(second_sender.send(8).has_value());
    { auto closing = std::move(sender); }
    EXPECT_EQ(run_async(io, receiver.recv()).value_or(-1), 7);
    EXPECT_EQ(run_async(io, receiver.recv()).value_or(-1), 8);
    EXPECT_FALSE(receiver.try_recv().has_value()) << "one sender is left: nothing to read, but no end";

    ASSERT_TRUE(second_sender.send(9).has_value());
    // Subscribed after the 9 was sent, so this receiver has nothing to read and goes straight to
    // the end.
    auto late = second_sender.subscribe();
    { auto closing = std::move(second_sender); }
    EXPECT_EQ(run_async(io, receiver.recv()).value_or(-1), 9);
    // The end is a lasting state and not a message used up by the first read, so a repeated
    // receive must answer closed again and not wait.
    for (int i = 0; i < 3; ++i) {
        const auto end = run_async(io, receiver.recv());
        ASSERT_FALSE(end.has_value());
        EXPECT_TRUE(end.error().closed());
    }
    EXPECT_TRUE(run_async(io, late.recv()).error().closed()) << "a receiver made after the last send";
}

TEST(Broadcast, PendingReceiveWakesOnSendAndOnClose) {
    asio::io_context io;
    auto [sender, receiver] = channel<int>(4);
    // A future lets the test look at the receive without blocking. run_ready brings the coroutine
    // to its wait, and the zero timeout below shows that it is still waiting.
    auto pending = asio::co_spawn(io, receiver.recv(), asio::use_future);
    run_ready(io);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    ASSERT_TRUE(sender.send(42).has_value());
    run_ready(io);
    EXPECT_EQ(pending.get().value_or(-1), 42);

    // The second wait gets no message. Dropping the sender has to wake it, or get() would block
    // for good.
    auto ending = asio::co_spawn(io, receiver.recv(), asio::use_future);
    run_ready(io);
    { auto closing = std::move(sender); }
    run_ready(io);
    EXPECT_TRUE(ending.get().error().closed());
}

TEST(Broadcast, CancelledReceiveLosesNothing) {
    asio::io_context io;
    auto [sender, receiver] = channel<int>(4);
    // abandon gives true when the receive was dropped before it had an answer. Three rounds show
    // that leftovers of earlier waits do not disturb the receives below.
    for (int round = 0; round < 3; ++round) EXPECT_TRUE(run_async(io, abandon(receiver.recv())));

    ASSERT_TRUE(sender.send(5).has_value());
    ASSERT_TRUE(sender.send(6).has_value());
    EXPECT_EQ(run_async(io, receiver.recv()).value_or(-1), 5);
    EXPECT_EQ(run_async(io, receiver.recv()).value_or(-1), 6);
}

// The wait of a service loop: another event wins while the send's wake-up is already
// queued for the receive, which resumes only after its cancellation.
TEST(Broadcast, ReceiveCancelledAfterItsWakeUpTakesNothing) {
    asio::io_context io;
    auto [sender, receiver] = channel<int>(4);
    sync::Notify other(io.get_executor());
    // wait_for_one cancels the remaining operation as soon as one has completed, as a select does.
    // The index in order follows the argument order: 0 is the receive, 1 the other wait.
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(io, receiver.recv(), asio::deferred),
                                                         asio::co_spawn(io, other.wait(), asio::deferred))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_future);
    run_ready(io);
    // The order of these two calls makes the case: both wake-ups are queued before the context
    // runs, with the other event first. Sending first would let the receive win.
    other.notify();
    ASSERT_TRUE(sender.send(7).has_value());
    run_ready(io);
    ASSERT_EQ(group.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto [order, receive_failure, received, other_failure] = group.get();
    EXPECT_EQ(order[0], 1U) << "the other event won";
    EXPECT_TRUE(receive_failure) << "the receive ended by its cancellation, not with the message";
    // A cancelled receive must not have moved the receiver's position, so the message is still
    // there to read.
    const auto kept = receiver.try_recv();
    ASSERT_TRUE(kept.has_value()) << "the message was lost";
    EXPECT_EQ(kept->value_or(-1), 7);
}

// Counts the objects that exist, so a test can see what the channel still holds. The declared copy
// constructor means there is no implicit move, so a move makes a counted copy. Assignment leaves
// the number as it is.
struct Counted {
    static inline std::atomic<int> live{0};
    explicit Counted(int v) : value(v) { ++live; }
    Counted(const Counted& other) : value(other.value) { ++live; }
    Counted& operator=(const Counted&) = default;
    ~Counted() { --live; }
    int value;
};

TEST(Broadcast, ReceiverThatNeverReadsHoldsAtMostCapacityAndReadMessagesAreReleased) {
    asio::io_context io;
    {
        auto [sender, idle] = channel<Counted>(8);
        auto reader = sender.subscribe();
        // The temporary passed to send is gone after each statement, so what live counts
        // afterwards is held by the channel, at most its capacity of 8.
        for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(sender.send(Counted(i)).has_value());
        EXPECT_LE(Counted::live.load(), 8);

        const auto lag = reader.try_recv();
        // The outer value is present and the inner one is an error: of 10,000 messages the last 8
        // are held, so 9,992 were skipped.
        ASSERT_TRUE(lag && !lag->has_value());
        EXPECT_EQ(lag->error().skipped, 10'000u - 8u);
        while (auto item = reader.try_recv()) ASSERT_TRUE(item->has_value());
        // A message is released when the last receiver that still has to read it has read it or is
        // gone. The sender is alive through both checks, so the release does not come from tearing
        // down the channel.
        EXPECT_EQ(Counted::live.load(), 8) << "the idle receiver still holds its eight";
        { auto gone = std::move(idle); }
        EXPECT_EQ(Counted::live.load(), 0) << "read by one, dropped by the other: nothing held";
    }
    EXPECT_EQ(Counted::live.load(), 0);
}

TEST(Broadcast, SendWithoutReceiversGivesTheMessageBack) {
    // Keeps the sender alone: the receiver in the temporary pair is destroyed at the end of this
    // statement.
    auto sender = channel<int>(2).first;
    const auto sent = sender.send(9);
    ASSERT_FALSE(sent.has_value());
    // A refused message travels back inside the error, so the caller does not lose it.
    EXPECT_EQ(sent.error().value, 9);
    EXPECT_EQ(sender.receiver_count(), 0u);
}

TEST(Broadcast, ReceiversOnOtherThreadsSeeAnIncreasingSequenceWithLossesAccounted) {
    constexpr int kTotal = 20'000;
    asio::thread_pool pool(4);
    auto [sender, first] = channel<int>(16);
    auto second = sender.subscribe();

    // Adds up messages received and messages reported as skipped. However the threads interleave,
    // the sum must be the total: 19,000 received would have to come with 1,000 skipped. The
    // receiver is a parameter, so it lives in the coroutine's frame.
    auto consume = [](Receiver<int> receiver) -> asio::awaitable<std::pair<std::uint64_t, bool>> {
        std::uint64_t accounted = 0;
        int last = -1;
        bool increasing = true;
        for (;;) {
            auto item = co_await receiver.recv();
            if (item) {
                increasing = increasing && *item > last;
                last = *item;
                ++accounted;
            } else if (item.error().lagged()) {
                accounted += item.error().skipped;
            } else {
                co_return std::pair{accounted, increasing};
            }
        }
    };
    auto a = asio::co_spawn(pool, consume(std::move(first)), asio::use_future);
    auto b = asio::co_spawn(pool, consume(std::move(second)), asio::use_future);
    // The thread's function owns the only sender, which goes with it when the thread ends. That
    // closes the channel, and without it the two consumers would wait forever in get() below.
    std::thread producer([s = std::move(sender)] {
        for (int i = 0; i < kTotal; ++i) (void)s.send(i);
    });
    producer.join();
    for (auto* f : {&a, &b}) {
        const auto [accounted, increasing] = f->get();
        EXPECT_EQ(accounted, static_cast<std::uint64_t>(kTotal));
        EXPECT_TRUE(increasing);
    }
    pool.join();
}

// The sender may send and be dropped after the I/O context that its receivers waited on
// is gone (an owner that outlives the runtime at the end of a run), whether a receiver
// was waiting then, owned by its task (gone with the context) or by someone else (it
// stays, its wait abandoned), or had waited before and stays idle. A receiver that stays
// still gets what was sent. Under the address sanitizer a touch of the freed context
// fails the test.
TEST(Broadcast, SenderMayBeUsedAndDroppedAfterTheContextItsReceiversWaitedOn) {
    // Covers the three places where a receiver can still be tied to the context: inside a task
    // that dies with it, in a wait that is cut off, and idle after a wait that completed.
    enum class Receiving { OwnedByItsWaitingTask, WaitingWhenTheContextGoes, IdleAfterAWait };
    for (const auto receiving :
         {Receiving::OwnedByItsWaitingTask, Receiving::WaitingWhenTheContextGoes, Receiving::IdleAfterAWait}) {
        SCOPED_TRACE(static_cast<int>(receiving));
        // Held by pointer so that it can be destroyed in the middle of the test, before the
        // sender.
        auto io = std::make_unique<asio::io_context>();
        auto [sender, receiver] = channel<int>(4);
        std::optional<Receiver<int>> kept;
        switch (receiving) {
            case Receiving::OwnedByItsWaitingTask:
                // The task owns the receiver, so destroying the context destroys it too and the
                // later send finds nobody.
                asio::co_spawn(*io, drain_owning(std::move(receiver)), asio::detached);
                break;
            case Receiving::WaitingWhenTheContextGoes:
                kept.emplace(std::move(receiver));
                // drain takes a reference. The receiver stays in kept, outside the coroutine
                // frame, and outlives the context.
                asio::co_spawn(*io, drain(*kept), asio::detached);
                break;
            case Receiving::IdleAfterAWait:
                kept.emplace(std::move(receiver));
                asio::co_spawn(*io, kept->recv(), asio::detached);
                // Brings the receive to its wait first, so that the 1 sent next has to wake it.
                // The poll after the switch lets it finish, and the receiver is then idle with
                // nothing left to read.
                io->poll();
                ASSERT_TRUE(sender.send(1).has_value());
                break;
        }
        io->poll();
        io.reset();
        // Succeeds exactly when a receiver was kept. This is the first use of the channel after
        // the context is gone.
        EXPECT_EQ(sender.send(2).has_value(), kept.has_value());
        { auto dropped = std::move(sender); }
        if (kept) {
            const auto received = kept->try_recv();
            // The first message is 2 in both kept cases: the 1 was already read by the idle
            // receiver and not sent in the other. The end follows, as the sender has been dropped.
            ASSERT_TRUE(received && *received);
            EXPECT_EQ(**received, 2);
            EXPECT_TRUE(kept->try_recv()->error().closed());
        }
        kept.reset();
    }
}

}  // namespace
}  // namespace kestrune::common::broadcast

/*
 * Tests a bus of named channels and, built on it, a bus that tells connections to close when their
 * session is disconnected. A name exists while it has receivers: subscribing creates it, and the
 * last drop removes it. On the second bus the service sends a notice by session id, a connection's
 * receiver becomes a notified value, and that value reports the closure back on a separate channel
 * read by the service. Copies of a NamedBus share the same names, which is how sender and
 * connections meet.
 */
#include "common/lifecycle/bus/bus.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace kestrune::common::bus {
namespace {

namespace asio = boost::asio;
using logging::Level;
using testing::abandon;
using testing::run_async;

std::string text_of(const errors::BusError& error) { return error.display(); }
std::string text_of(const errors::SessionDisconnectionBusError& error) { return error.display(); }

// ---------------------------------------------------------------------------------------
// Named bus

TEST(NamedBus, ReceiversOfOneNameShareItsChannelAndSeeOnlyLaterMessages) {
    NamedBus<std::string> bus;
    auto first = bus.subscribe("X");
    auto second = bus.subscribe("X");
    EXPECT_EQ(bus.len(), 1u);
    // send gives the number of receivers reached: two here, and three once late has joined.
    EXPECT_EQ(bus.send("X", "m1").value(), 2u);
    auto late = bus.subscribe("X");
    EXPECT_EQ(bus.send("X", "m2").value(), 3u);

    for (auto* receiver : {&first, &second}) {
        // Two layers again: the outer value says that there was something to read, the inner one
        // that it was a message and not an error.
        EXPECT_EQ(receiver->try_receive().value().value(), "m1");
        EXPECT_EQ(receiver->try_receive().value().value(), "m2");
        EXPECT_FALSE(receiver->try_receive().has_value());
    }
    EXPECT_EQ(late.try_receive().value().value(), "m2");
    EXPECT_FALSE(late.try_receive().has_value());
}

TEST(NamedBus, SendToANameNobodyListensOnIsRefusedWithTheName) {
    NamedBus<std::string> bus;
    const auto sent = bus.send("X", "m");
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(std::holds_alternative<errors::BusError::BusNameDoesNotExist>(sent.error().value));
    EXPECT_EQ(text_of(sent.error()), "BusNameDoesNotExist Error: X");
    // A refused send must not leave an entry for the name behind.
    EXPECT_EQ(bus.len(), 0u);
}

TEST(NamedBus, DroppingReceiversCountsDownAndTheLastRemovesTheName) {
    struct Case {
        const char* name;
        int receivers;
        std::vector<std::string> debug_lines;
        bool name_left;
    };
    // The receiver count in the log includes the one being dropped, so the last receiver logs 1
    // and not 0. The removal line follows in that case alone.
    const std::vector<Case> cases = {
        {"only receiver",
         1,
         {"Dropping BusReceiver for name: X", "Dropping BusReceiver, name: X, receiver count: 1",
          "Bus with name droped: X"},
         false},
        {"one of two",
         2,
         {"Dropping BusReceiver for name: X", "Dropping BusReceiver, name: X, receiver count: 2"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NamedBus<std::string> bus;
        std::vector<BusReceiver<std::string>> receivers;
        for (int i = 0; i < c.receivers; ++i) receivers.push_back(bus.subscribe("X"));
        // Starts after the subscriptions, so that the exact comparison below sees the drop's lines
        // and nothing earlier.
        testing::LogCapture logs;
        // With two receivers, erase shifts the second over the first and destroys the spare
        // element. The expected lines show a single drop, so the element left empty by the move
        // must not log or count as one.
        receivers.erase(receivers.begin());
        EXPECT_EQ(logs.messages(Level::Debug), c.debug_lines);
        for (const auto& line : logs.lines()) EXPECT_EQ(line.span, "Bus Receiver Drop");
        EXPECT_EQ(bus.len(), c.name_left ? 1u : 0u);
        const auto sent = bus.send("X", "after");
        if (c.name_left) {
            EXPECT_EQ(sent.value(), 1u);
            EXPECT_EQ(receivers.front().try_receive().value().value(), "after");
        } else {
            EXPECT_EQ(text_of(sent.error()), "BusNameDoesNotExist Error: X");
        }
    }
}

TEST(NamedBus, ANameSubscribedAgainGetsAFreshChannel) {
    NamedBus<std::string> bus;
    {
        // The message is sent but not read, and the receiver then goes as the last one. Had the
        // channel survived under its name, old state could reach the next subscriber.
        auto old = bus.subscribe("X");
        ASSERT_TRUE(bus.send("X", "old").has_value());
    }
    auto fresh = bus.subscribe("X");
    EXPECT_FALSE(fresh.try_receive().has_value());
    ASSERT_EQ(bus.send("X", "new").value(), 1u);
    EXPECT_EQ(fresh.try_receive().value().value(), "new");
}

TEST(NamedBus, AReceiverThatFellBehindLearnsByHowMuchThenReadsTheOldestHeld) {
    asio::io_context io;
    NamedBus<int> bus;
    // The capacity is 100, so of the messages 0 to 104 the first five are lost. The receiver is
    // told of 5 and then reads the value 5, the oldest still held.
    auto receiver = bus.subscribe("X", 100);
    for (int i = 0; i < 105; ++i) ASSERT_TRUE(bus.send("X", i).has_value());

    const auto lag = run_async(io, receiver.receive());
    ASSERT_FALSE(lag.has_value());
    EXPECT_EQ(text_of(lag.error()), "General Error: channel lagged by 5 messages");
    EXPECT_EQ(run_async(io, receiver.receive()).value(), 5);
}

// Last drops race new subscriptions of the same name: whoever subscribes must end up on
// the channel the map holds, so a send it makes reaches itself, and every cycle leaves
// the map as it found it.
TEST(NamedBus, LastDropRacingSubscribeNeverLeavesAReceiverOnAnUnmappedChannel) {
    NamedBus<int> bus;
    constexpr int kThreads = 8;
    constexpr int kCycles = 12'500;  // 10^5 subscribe/drop cycles in all
    std::atomic<int> orphaned{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCycles; ++i) {
                auto receiver = bus.subscribe("shared");
                // The thread holds a receiver of this name, so the send must find at least that
                // one. A refusal means that the map has lost the channel.
                if (!bus.send("shared", t).has_value()) ++orphaned;
                bool reached = false;
                // A receiver sees only messages sent after it was made, and this thread alone
                // sends the value t, so finding t proves that this cycle's own send arrived.
                // Values from other threads are skipped.
                while (auto received = receiver.channel().try_recv()) {
                    if (received->has_value()) {
                        if (**received != t) continue;
                        reached = true;
                        break;
                    }
                    // A lag also proves the channel is the live one: messages arrived. A
                    // closed one is the fault itself.
                    reached = reached || received->error().lagged();
                    if (received->error().closed()) break;
                }
                if (!reached) ++orphaned;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(orphaned.load(), 0);
    // Each receiver was dropped at the end of its cycle, so a remaining name would mean that a
    // last drop failed to remove it.
    EXPECT_EQ(bus.len(), 0u);
}

// ---------------------------------------------------------------------------------------
// Close-connection bus

CloseConnectionReceiver<Subscribed> connection(const NamedBus<std::string>& bus, std::string session_id) {
    // Subscribing turns the Unsubscribed receiver into a Subscribed one, a different type, and the
    // session id is fixed at that step.
    return CloseConnectionReceiver<Unsubscribed>(bus).subscribe(std::move(session_id));
}

// True when the receiver is notified by what the bus holds now.
bool notified_now(asio::io_context& io, CloseConnectionReceiver<Subscribed> receiver) {
    // abandon gives true when the wait had no answer, so the result is negated. The receiver is
    // taken by value and used up: it cannot be asked again and stops listening when this returns.
    return !run_async(io, abandon(std::move(receiver).notified()));
}

TEST(CloseConnectionBus, CountsSessionsWithAListeningConnection) {
    auto [sender, connections] = CloseConnectionBusBuilder::build();
    // The service's own channel for closure reports already exists on this bus, but it is not
    // counted as a session.
    EXPECT_EQ(sender.session_id_subscribed_len(), 0u);
    // Two connections of one session count once, so with B the number is 2, and it falls to 1 when
    // B's receiver leaves its scope.
    auto a1 = connection(connections, "A");
    auto a2 = connection(connections, "A");
    {
        auto b = connection(connections, "B");
        EXPECT_EQ(sender.session_id_subscribed_len(), 2u);
    }
    EXPECT_EQ(sender.session_id_subscribed_len(), 1u);
}

TEST(CloseConnectionBus, NotifyReachesEveryListeningConnectionOfTheSessionOnce) {
    asio::io_context io;
    auto [sender, connections] = CloseConnectionBusBuilder::build();
    auto a1 = connection(connections, "A");
    auto a2 = connection(connections, "A");
    auto b = connection(connections, "B");
    testing::LogCapture logs;

    ASSERT_TRUE(sender.notify("A").has_value());
    EXPECT_EQ(logs.count("Notified 2 receivers for disconnecting session: A"), 1u);
    // Subscribed after the notice, so it must not be notified by it, although it belongs to the
    // same session.
    auto late = connection(connections, "A");
    // notified() is called on an rvalue: waiting uses up the receiver, and what comes back carries
    // the session id.
    const auto n1 = run_async(io, std::move(a1).notified());
    const auto n2 = run_async(io, std::move(a2).notified());
    EXPECT_EQ(n1.session_id(), "A");
    EXPECT_EQ(n2.session_id(), "A");
    EXPECT_FALSE(notified_now(io, std::move(late)));
    EXPECT_FALSE(notified_now(io, std::move(b)));

    // Notified connections no longer listen: the session is gone from the bus.
    EXPECT_EQ(sender.session_id_subscribed_len(), 0u);
    // The receivers of A were all used up above, so a further notice finds no session and is
    // refused.
    EXPECT_EQ(text_of(sender.notify("A").error()), "SessionDoesNotExist");
}

TEST(CloseConnectionBus, NotifyOfASessionWithoutConnectionsCreatesNoChannel) {
    auto [sender, connections] = CloseConnectionBusBuilder::build();
    const auto notified = sender.notify("A");
    ASSERT_FALSE(notified.has_value());
    EXPECT_TRUE(
        std::holds_alternative<errors::SessionDisconnectionBusError::SessionDoesNotExist>(notified.error().value));
    EXPECT_EQ(sender.session_id_subscribed_len(), 0u);
}

TEST(CloseConnectionBus, ManyNoticesStillCompleteTheWait) {
    asio::io_context io;
    auto [sender, connections] = CloseConnectionBusBuilder::build();
    auto a = connection(connections, "A");
    // Nobody reads between the sends. Whether the receiver finds the notices or a lag in their
    // place, its wait has to complete.
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(sender.notify("A").has_value());
    EXPECT_TRUE(notified_now(io, std::move(a)));
}

// The relay asks its receiver again in each of its selects: an ask that is abandoned takes
// nothing, and a notice that came stays for every later ask, even when a select dropped the
// answer of the ask that took it.
TEST(CloseConnectionBus, AKeptReceiverKeepsTheNoticeForEveryLaterAsk) {
    asio::io_context io;
    auto [sender, connections] = CloseConnectionBusBuilder::build();
    auto a = connection(connections, "A");
    // Nothing has been sent yet, so this ask ends unanswered and must leave the receiver usable
    // for the asks that follow.
    EXPECT_TRUE(run_async(io, abandon(a.async_arrived(asio::use_awaitable))));
    ASSERT_TRUE(sender.notify("A").has_value());
    EXPECT_FALSE(run_async(io, abandon(a.async_arrived(asio::use_awaitable))));
    EXPECT_FALSE(run_async(io, abandon(a.async_arrived(asio::use_awaitable))));
    // A receiver that has seen its notice still counts as listening. into_notified ends that, and
    // the number drops to 0.
    EXPECT_EQ(sender.session_id_subscribed_len(), 1u);
    const auto notified = std::move(a).into_notified();
    EXPECT_EQ(notified.session_id(), "A");
    EXPECT_EQ(sender.session_id_subscribed_len(), 0u);
}

TEST(CloseConnectionBus, ReportsComeBackInOrderOnePerNotifiedConnection) {
    asio::io_context io;
    auto [sender, connections] = CloseConnectionBusBuilder::build();
    auto a1 = connection(connections, "A");
    auto a2 = connection(connections, "A");
    ASSERT_TRUE(sender.notify("A").has_value());
    // report_closed uses up the notified value, so a connection can report once. Two connections
    // of A therefore give two equal reports and no third.
    for (auto* receiver : {&a1, &a2}) {
        auto notified = run_async(io, std::move(*receiver).notified());
        ASSERT_TRUE(std::move(notified).report_closed().has_value());
    }
    EXPECT_EQ(run_async(io, sender.disconnection_notified()).value(), "A");
    EXPECT_EQ(run_async(io, sender.disconnection_notified()).value(), "A");
    EXPECT_FALSE(sender.try_disconnection_notified().has_value());
}

// Session ids are the disconnection service's data: whatever they are, a session's notices
// and the closure reports never cross.
TEST(CloseConnectionBus, SessionIdsNeverNameTheReportChannel) {
    asio::io_context io;
    // The first id equals the name of the report channel itself, and the others are empty or carry
    // a prefix. An id used directly as a channel name would mix notices with reports in the first
    // case.
    for (const std::string id : {"connection_closed", "", "session:x", "session:"}) {
        SCOPED_TRACE(id);
        auto [sender, connections] = CloseConnectionBusBuilder::build();
        auto session = connection(connections, id);
        ASSERT_TRUE(sender.notify(id).has_value());
        EXPECT_FALSE(sender.try_disconnection_notified().has_value());

        // Subscribed after the notice, so the one thing that could still wake it is the report
        // sent below, which must go to the service alone.
        auto other = connection(connections, id);
        auto notified = run_async(io, std::move(session).notified());
        ASSERT_TRUE(std::move(notified).report_closed().has_value());
        EXPECT_EQ(sender.try_disconnection_notified().value().value(), id);
        EXPECT_FALSE(notified_now(io, std::move(other)));
    }
}

TEST(CloseConnectionBus, AReportAfterTheServiceIsGoneIsRefused) {
    asio::io_context io;
    // Kept as one object, without unpacking, so that the service's whole side can be dropped in
    // one step further down. The copy of connections outlives it.
    auto built = CloseConnectionBusBuilder::build();
    auto connections = built.connections;
    auto a = connection(connections, "A");
    ASSERT_TRUE(built.sender.notify("A").has_value());
    auto notified = run_async(io, std::move(a).notified());

    testing::LogCapture logs;
    { auto service_ends = std::move(built); }
    // The service held the only receiver of the report channel, so its end removes that name and a
    // later report has nowhere to go.
    EXPECT_EQ(logs.count("Bus with name droped: connection_closed"), 1u);
    const auto reported = std::move(notified).report_closed();
    ASSERT_FALSE(reported.has_value());
    EXPECT_EQ(text_of(reported.error()), "General Error: BusNameDoesNotExist Error: connection_closed");
}

TEST(CloseConnectionBus, TooManyUnreadReportsGiveALagThenTheOldestHeld) {
    asio::io_context io;
    auto [sender, connections] = CloseConnectionBusBuilder::build();
    // Three more than the channel holds: s-0, s-1 and s-2 are lost and s-3 is the oldest left. The
    // reports go straight onto the bus under the report name, so no connections are needed.
    const std::size_t sent = kConnectionClosedCapacity + 3;
    for (std::size_t i = 0; i < sent; ++i) {
        ASSERT_TRUE(connections.send(kConnectionClosed, "s-" + std::to_string(i)).has_value());
    }
    const auto lag = run_async(io, sender.disconnection_notified());
    ASSERT_FALSE(lag.has_value());
    // The prefix appears twice because the lag is wrapped first as a bus error and then as a
    // session error.
    EXPECT_EQ(text_of(lag.error()), "General Error: General Error: channel lagged by 3 messages");
    EXPECT_EQ(run_async(io, sender.disconnection_notified()).value(), "s-3");
    // A lag is not the end: the channel stays open after it and later reports can still be read.
    EXPECT_FALSE(sender.reports_closed());
}

}  // namespace
}  // namespace kestrune::common::bus

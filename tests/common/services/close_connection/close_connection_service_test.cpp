/*
 * Drives one CloseConnectionService per test on an io_context, against a fake HTTPS server, a
 * hand-moved clock and captured logs and metrics. After start() the service only progresses while
 * a test runs io through poll(), run_until() or tick(), so several events can be made ready before
 * it sees any of them. Session ids travel from a scripted GET listing over the bus to a subscribed
 * connection; its closed report travels back and is confirmed to the server. Where requests are
 * expected, answer() has to come before start(). Polling follows the manual clock, while the limit
 * in run_until() is real time.
 */
#include "common/services/close_connection/close_connection_service.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/config/raw/config_raw.hpp"
#include "common/lifecycle/signals/ctrl_message.hpp"
#include "common/tls/system_root_tls_certificates.hpp"
#include "support/fake_https_server.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timer.hpp"

namespace kestrune::common::close_connection {
namespace {

namespace asio = boost::asio;
using logging::Level;
using metrics::Metric;
using testing::FakeHttpsServer;
using testing::FakeReply;
using testing::ManualClock;
using testing::RecordedMetric;
using Service = CloseConnectionService;

// Every config built here polls at this period and tick() moves the clock by exactly as much, so
// one tick() makes one listing due.
constexpr std::chrono::seconds kPeriod{10};

// The status line keeps the default of FakeReply. A delay above zero holds the listing in flight
// long enough for a test to act before the answer arrives.
FakeReply listing(std::string body, std::chrono::milliseconds delay = {}) {
    FakeReply r;
    r.body = std::move(body);
    r.delay = delay;
    return r;
}

FakeReply status(std::string status_line) {
    FakeReply r;
    r.status_line = std::move(status_line);
    return r;
}

// start() moves the bus sender out of the fixture, so a fixture can start one service at most;
// gtest builds a fresh fixture for each test.
class CloseConnectionServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { (void)tls_root_certs::SystemRootTlsCertificates::process().init(); }
    // The clock is static state shared by all tests in the process, so time left over from an
    // earlier test has to be cleared before a service reads it.
    void SetUp() override { ManualClock::reset(); }
    void TearDown() override {
        // The completion handler of a running service writes to this fixture, so the service is
        // shut down and run to its end before the members are destroyed. Tests that never start
        // it, or see it end, skip this.
        if (started_ && !ended_) {
            send(signals::Shutdown{});
            EXPECT_TRUE(run_until([&] { return ended_; }));
        }
    }

    // The fake server's CA file is given in both cases. Leaving out the URL is what makes a
    // service built from the config end at once as disabled.
    std::shared_ptr<const config::Config> config(bool with_url) {
        config::raw::CloseConnectionRaw raw;
        if (with_url) raw.url = server.url("/api/");
        raw.ca_file = server.ca_file().string();
        raw.polling_period = kPeriod.count();
        auto section = config::raw::CloseConnectionRaw::validate(std::move(raw));
        EXPECT_TRUE(section.has_value());
        auto out = std::make_shared<config::Config>();
        out->close_connection = std::move(*section);
        return out;
    }

    // Listings get `replies` in turn (the last one again and again); confirmations get
    // `confirmation`.
    void answer(std::vector<FakeReply> replies, FakeReply confirmation = {}) {
        // The handler is copied into the server, so the counter sits behind a shared pointer and
        // all copies advance the same one. It is atomic so that requests may be handled off the
        // test's thread.
        auto listed = std::make_shared<std::atomic<std::size_t>>(0);
        server.answer([=](std::size_t, const std::string& request) {
            // Anything but a GET counts as a confirmation and does not use up a listing reply.
            if (!request.starts_with("GET")) return confirmation;
            // The index stops at the last reply: with two replies, requests 0, 1, 2 and 3 get
            // replies 0, 1, 1 and 1. At least one reply is required, since size() - 1 would wrap
            // for an empty vector.
            return replies[std::min(listed->fetch_add(1), replies.size() - 1)];
        });
    }

    void start(bool with_url = true) {
        // The control stream is subscribed here, so tests send their control messages only after
        // start().
        auto service = Service::create(config(with_url), signals::CtrlMessageStream::subscribe(ctrl_sender),
                                       std::move(built.sender), testing::manual_clock());
        ASSERT_TRUE(service.has_value());
        logging::Span span;
        asio::co_spawn(io, Service::serve(std::move(*service), span),
                       [this](const std::exception_ptr& failure, const errors::Result<void>& result) {
                           // Every test expects the service to finish with success and without an
                           // exception, whether it was disabled or shut down.
                           EXPECT_FALSE(failure);
                           EXPECT_TRUE(result.has_value());
                           ended_ = true;
                       });
        started_ = true;
        // Runs what is ready without waiting, which takes the service up to its first wait, or to
        // its end when it has no URL.
        io.poll();
    }

    void send(signals::CtrlMessage message) { ASSERT_TRUE(ctrl_sender.send(std::move(message)).has_value()); }

    // Runs the service's work until `done` holds; false when 10 s passed first.
    bool run_until(const std::function<bool()>& done) {
        // Measured on the real clock: the manual one stands still while this loop runs, so a
        // deadline on it would never pass.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // An io_context that ran out of work stays stopped, and run_one_for() would then
            // return at once without running anything.
            io.restart();
            // Runs one handler at most, so `done` is checked between handlers; the 10 ms slice
            // lets the deadline be checked while the service is idle.
            io.run_one_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Moves the clock one period on and runs until that tick's listing has been handled.
    void tick() {
        // Both counts are taken before the clock moves, so lines from earlier ticks cannot satisfy
        // the waits. The first wait proves that this tick's listing began, the second that its
        // result was processed.
        const std::size_t listed = logs.count("Listing session ids to disconnect");
        const std::size_t handled = handled_listings();
        ManualClock::advance(kPeriod);
        ASSERT_TRUE(run_until([&] { return logs.count("Listing session ids to disconnect") > listed; }));
        ASSERT_TRUE(run_until([&] { return handled_listings() > handled; }));
    }

    // A listing is handled whether it succeeded or failed, and each outcome has its own log line;
    // counting both lets tick() return after a 503 too.
    std::size_t handled_listings() const {
        std::size_t n = 0;
        for (const auto& line : logs.messages()) {
            if (line.starts_with("Listed session id count") ||
                line.starts_with("An error occurred while listing session ids"))
                ++n;
        }
        return n;
    }

    // Counts what reached the server rather than what was logged; confirmations are left out
    // because they are not GET requests.
    std::size_t listings() const {
        std::size_t n = 0;
        for (const auto& request : server.requests())
            if (request.starts_with("GET")) ++n;
        return n;
    }

    // Subscribing turns an Unsubscribed receiver into a Subscribed one for this session id. A
    // session without such a receiver is logged as not found when the service tries to notify it.
    bus::CloseConnectionReceiver<bus::Subscribed> connection(std::string session_id) {
        return bus::CloseConnectionReceiver<bus::Unsubscribed>(connections).subscribe(std::move(session_id));
    }

    testing::LogCapture logs;
    testing::FakeMetricsRecorder recorder;
    FakeHttpsServer server;
    asio::io_context io;
    broadcast::Sender<signals::CtrlMessage> ctrl_sender = signals::make_ctrl_message_channel();
    bus::CloseConnectionBus built = bus::CloseConnectionBusBuilder::build();
    // Taken from `built` before start() moves the sender out of it, so it must stay declared after
    // `built`. Tests use it to subscribe connections and to inject closed reports.
    bus::NamedBus<std::string> connections = built.connections;
    bool started_ = false;
    bool ended_ = false;
};

TEST_F(CloseConnectionServiceTest, WithoutAUrlItEndsAtOnceAndRegistersNothing) {
    // No run_until() follows: the single poll in start() has to be enough for the service to end.
    start(false);
    EXPECT_TRUE(ended_);
    EXPECT_EQ(logs.messages(Level::Info), (std::vector<std::string>{"Started", "Close connection service disabled"}));
    EXPECT_TRUE(recorder.records().empty());
}

TEST_F(CloseConnectionServiceTest, RegistersItsMetricsAndListsOnePeriodAfterItWasBuilt) {
    answer({listing(R"({"SessionIds":[]})")});
    start();
    std::vector<Metric> registered;
    // No listing has run yet, so the records hold registrations alone, and the comparison fixes
    // their order as well.
    for (const auto& record : recorder.records()) registered.push_back(record.metric);
    EXPECT_EQ(registered, (std::vector<Metric>{
                              Metric::ConfirmConnectionClosureErrorCount,
                              Metric::ConfirmConnectionClosureInvalidResponseCount,
                              Metric::ConfirmConnectionClosureResponseTime,
                              Metric::ConfirmConnectionClosureSuccessCount,
                              Metric::CloseConnectionServiceClosureRequestedCount,
                              Metric::CloseConnectionServiceInternalErrCount,
                              Metric::CloseConnectionServiceClosureCount,
                              Metric::CloseConnectionServiceSessionNotFoundCount,
                              Metric::CloseConnectionServiceUniqueSessionsSubscribed,
                              Metric::ListPendingCloseConnectionsErrorCount,
                              Metric::ListPendingCloseConnectionsInvalidResponseCount,
                              Metric::ListPendingCloseConnectionsResponseTime,
                              Metric::ListPendingCloseConnectionsSuccessCount,
                          }));

    // The first listing is not immediate: one nanosecond short of 10 s there is no request, and
    // the last nanosecond brings exactly one.
    ManualClock::advance(kPeriod - std::chrono::nanoseconds(1));
    io.poll();
    EXPECT_EQ(listings(), 0u);
    ManualClock::advance(std::chrono::nanoseconds(1));
    ASSERT_TRUE(run_until([&] { return handled_listings() == 1; }));
    EXPECT_EQ(listings(), 1u);
    EXPECT_EQ(logs.count("Listed session id count to disconnect: 0"), 1u);
    EXPECT_EQ(logs.count("Session ids to disconnect: {}"), 1u);
    EXPECT_EQ(recorder.counter(Metric::CloseConnectionServiceClosureRequestedCount), 0u);
    tick();
    EXPECT_EQ(listings(), 2u);
    EXPECT_EQ(recorder.counter(Metric::CloseConnectionServiceSessionNotFoundCount), 0u);
}

TEST_F(CloseConnectionServiceTest, ASessionStillOpenAtTheNextTickIsCountedAndAFailedListingForgetsIt) {
    // One reply per tick: s-1 listed, s-1 listed again, a failure, then an empty list.
    answer({listing(R"({"SessionIds":["s-1"]})"), listing(R"({"SessionIds":["s-1"]})"),
            status("HTTP/1.1 503 Service Unavailable"), listing(R"({"SessionIds":[]})")});
    start();
    tick();
    EXPECT_EQ(logs.count("Session to disconnect not found: s-1"), 1u);
    EXPECT_EQ(recorder.counter(Metric::CloseConnectionServiceClosureRequestedCount), 1u);

    // No connection ever subscribed for s-1, so it is still pending from the first tick and is
    // counted as the second one comes.
    tick();
    EXPECT_EQ(recorder.counter(Metric::CloseConnectionServiceSessionNotFoundCount), 1u);
    EXPECT_EQ(logs.count("Session requested for disconnect not disconnected yet, count: 1"), 1u);
    EXPECT_EQ(logs.count(R"(Sessions not disconnected: {"s-1"})"), 1u);

    tick();  // fails: nothing stays pending
    EXPECT_EQ(logs.count("An error occurred while listing session ids to disconnect Unexpected status code: 503 "
                         "Service Unavailable"),
              1u);
    // The leftover of the second tick is counted although this tick's own listing fails, so the
    // counter goes from 1 to 2. The failure leaves no pending ids, which is why the fourth tick
    // adds nothing.
    EXPECT_EQ(recorder.counter(Metric::CloseConnectionServiceSessionNotFoundCount), 2u);
    tick();
    EXPECT_EQ(recorder.counter(Metric::CloseConnectionServiceSessionNotFoundCount), 2u);
    EXPECT_EQ(logs.count("Session requested for disconnect not disconnected yet, count: 1"), 2u);
}

TEST_F(CloseConnectionServiceTest, ANotifiedConnectionsReportIsConfirmed) {
    answer({listing(R"({"SessionIds":["s-1"]})")}, status("HTTP/1.1 200 OK"));
    // Subscribed before the tick, so that the notification finds a receiver for s-1.
    auto receiver = connection("s-1");
    start();
    tick();
    EXPECT_EQ(logs.count("Session disconnection notified successfully for session: s-1"), 1u);

    // Each step consumes the receiver and yields its next state, so the Notified one is parked in
    // an optional until the coroutine completes.
    std::optional<bus::CloseConnectionReceiver<bus::Notified>> notified;
    asio::co_spawn(
        io, std::move(receiver).notified(),
        [&](const std::exception_ptr&, bus::CloseConnectionReceiver<bus::Notified> n) { notified = std::move(n); });
    ASSERT_TRUE(run_until([&] { return notified.has_value(); }));
    ASSERT_TRUE(std::move(*notified).report_closed().has_value());
    ASSERT_TRUE(run_until([&] { return logs.count("Session disconnected notified with success to agent: s-1") == 1; }));
    EXPECT_EQ(logs.count("Session disconnected: s-1"), 1u);
    EXPECT_EQ(recorder.counter(Metric::CloseConnectionServiceClosureCount), 1u);
    // The clock has not moved since the tick, so no further listing can be the last request: it is
    // the confirmation, and its body names just the closed session.
    EXPECT_TRUE(server.requests().back().ends_with("\r\n\r\n{\"SessionIds\":[\"s-1\"]}"));

    tick();  // s-1 was reported closed: nothing is left pending
    EXPECT_EQ(recorder.counter(Metric::CloseConnectionServiceSessionNotFoundCount), 0u);
}

// A flood of reports while a confirmation is slow loses some; the service counts that and
// goes on confirming the rest.
TEST_F(CloseConnectionServiceTest, ReportsLostWhileConfirmingAreCountedAndTheServiceGoesOn) {
    FakeReply slow = status("HTTP/1.1 200 OK");
    slow.delay = std::chrono::milliseconds(50);
    answer({listing(R"({"SessionIds":[]})")}, slow);
    start();
    // Reports are put on the bus directly, without a connection. The clock never moves in this
    // test, so the one request awaited next must be the confirmation.
    ASSERT_TRUE(connections.send(bus::kConnectionClosed, "first").has_value());
    ASSERT_TRUE(run_until([&] { return server.requests().size() == 1; }));  // confirming "first"
    constexpr std::size_t kFlood = 5000;
    // Nothing runs io inside this loop, so the service cannot drain the channel and the oldest
    // reports are pushed out. Sending still succeeds for each of them.
    for (std::size_t i = 0; i < kFlood; ++i) {
        ASSERT_TRUE(connections.send(bus::kConnectionClosed, "s-" + std::to_string(i)).has_value());
    }
    ASSERT_TRUE(run_until([&] { return recorder.counter(Metric::CloseConnectionServiceInternalErrCount) == 1; }));
    // "first" was already received and is not part of the lag. Were the capacity 1000, the 4000
    // reports s-0 to s-3999 would be lost and s-4000 would come next. The flood must exceed the
    // capacity, as the subtraction is unsigned. The whole gap counts as one internal error.
    const auto lag = fmt::format(
        "An error occurred while receiving session disconnection notification from splicer General Error: General "
        "Error: channel lagged by {} messages",
        kFlood - bus::kConnectionClosedCapacity);
    EXPECT_EQ(logs.count(lag), 1u);
    // The oldest report still held comes next.
    const auto oldest = "s-" + std::to_string(kFlood - bus::kConnectionClosedCapacity);
    ASSERT_TRUE(run_until([&] { return logs.count("Session disconnected: " + oldest) == 1; }));
    EXPECT_FALSE(ended_);
}

TEST_F(CloseConnectionServiceTest, AShutdownDuringAListingEndsTheServiceAfterIt) {
    answer({listing(R"({"SessionIds":["s-1"]})", std::chrono::milliseconds(100))});
    start();
    ManualClock::advance(kPeriod);
    // The request has arrived but its reply is held back for 100 ms, so the shutdown is sent while
    // the listing is in flight.
    ASSERT_TRUE(run_until([&] { return server.requests().size() == 1; }));
    send(signals::Shutdown{});
    ASSERT_TRUE(run_until([&] { return ended_; }));
    const auto lines = logs.messages(Level::Info);
    const auto notifying = std::find(lines.begin(), lines.end(), "Notifying session for disconnection: s-1");
    const auto shutdown = std::find(lines.begin(), lines.end(), "Shutdown received");
    ASSERT_NE(notifying, lines.end());
    // The listing's result is still acted on, so the notification is logged ahead of the shutdown.
    EXPECT_LT(notifying, shutdown);
}

TEST_F(CloseConnectionServiceTest, AReloadChangesNothing) {
    answer({listing(R"({"SessionIds":[]})")});
    start();
    // A service created from this config would be disabled; the two listings that follow show that
    // the running one keeps its first config.
    send(signals::ConfigReload{config(false)});
    tick();
    tick();
    EXPECT_EQ(listings(), 2u);
    EXPECT_FALSE(ended_);
}

TEST_F(CloseConnectionServiceTest, WithEverySourceReadyControlComesFirst) {
    answer({listing(R"({"SessionIds":[]})")});
    start();
    // io does not run between these three steps, so a report, a due tick and a shutdown are all
    // waiting when the service next looks. Only the shutdown is acted on: no confirmation and no
    // listing reaches the server.
    ASSERT_TRUE(connections.send(bus::kConnectionClosed, "s-1").has_value());
    ManualClock::advance(kPeriod);
    send(signals::Shutdown{});
    ASSERT_TRUE(run_until([&] { return ended_; }));
    EXPECT_EQ(logs.count("Shutdown received"), 1u);
    EXPECT_EQ(logs.count("Session disconnected: s-1"), 0u);
    EXPECT_EQ(server.requests().size(), 0u);
}

}  // namespace
}  // namespace kestrune::common::close_connection

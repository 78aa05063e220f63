// The QUIC listener service over a real acceptor on loopback, reached by a hallet client
// endpoint; the connection tasks are fakes that end at once, after a while, with the
// gateway's end, never, or with a fault, and the drain's and cleanup's time is a manual clock.

#include "quic/listener/quic_listener.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "../hallet_binding/quic_net.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timer.hpp"
#include "support/run_async.hpp"
#include "support/test_pki.hpp"  // the network fixture's identity

namespace kestrune::quic::listener {
namespace {

namespace asio = boost::asio;
namespace fixture = hallet_binding::fixture;
using namespace std::chrono_literals;
using common::config::Config;
using common::errors::Result;
using common::metrics::Metric;

// What a fake connection task does once started.
enum class Behaviour : std::uint8_t {
    Quick,  // ends by itself after 1 s
    Relay,  // ends when the gateway goes, as a relay does
    Stuck,  // a setup that ignores the gateway's end
    Fault,  // throws
};

// What one fake task was handed, recorded the moment its body first runs. Entries stand in start
// order, so the task with connection ID 1 is entry 0, provided the tests let tasks start one after
// another.
struct Started {
    std::vector<std::pair<std::string, common::logging::OwnedFieldValue>> span_fields;
    std::shared_ptr<const Config> config;
    std::shared_ptr<const common::resolver::Resolver> resolver;
    std::shared_ptr<common::connection_tracker::ConnectionTracker> tracker;
    // Stays false for a task that threw or was aborted, which is how the tests tell a normal end
    // from a forced one.
    bool finished = false;
};

// The script and the record of the fakes, held by shared pointer because the splicer task's
// closure and every running task use it alongside the test.
struct FakeTasks {
    std::deque<Behaviour> plan;  // the next tasks' behaviours; Relay once it runs out
    std::vector<Started> started;
};

// All parameters are taken by value so that they live in the coroutine frame. The start is
// recorded before the first suspension, so an entry in `started` means that the task is running,
// whatever it does next.
asio::awaitable<void> fake_task(std::shared_ptr<FakeTasks> all, Behaviour behaviour, SplicerTaskArgs args) {
    // An index rather than a reference: later tasks append to the vector while this one is
    // suspended, and a reallocation would leave a reference dangling.
    const std::size_t index = all->started.size();
    all->started.push_back(
        Started{args.span.data()->recorded_fields(), args.config, args.resolver, args.connection_tracker});
    switch (behaviour) {
        // Waits on the manual clock, so no real time passes and the task ends only when a test
        // advances by at least 1 s.
        case Behaviour::Quick: co_await common::sync::sleep(testing::manual_clock(), 1s); break;
        case Behaviour::Relay: co_await args.lifespan_watch.dead(); break;
        // Far beyond what the tests advance (the fixture's destructor adds at most 100 s), so in
        // practice only an abort ends it.
        case Behaviour::Stuck: co_await common::sync::sleep(testing::manual_clock(), 24h); break;
        case Behaviour::Fault: throw std::runtime_error("task fault");
    }
    all->started.at(index).finished = true;
}

// The plan is consumed when the service calls the function, not when the coroutine first runs, so
// behaviours are handed out in call order. With a plan of Fault, Relay, the first call gets Fault,
// the second Relay, and any further call the default Relay.
SplicerTask fake_splicer_task(const std::shared_ptr<FakeTasks>& all) {
    return [all](SplicerTaskArgs args) {
        Behaviour behaviour = Behaviour::Relay;
        if (!all->plan.empty()) {
            behaviour = all->plan.front();
            all->plan.pop_front();
        }
        // The closure is not a coroutine itself; it passes an owning copy into the frame of
        // fake_task, which therefore does not depend on the closure staying alive. A copy is
        // needed because a captured value is const in a non-mutable lambda and cannot be moved
        // from.
        auto tasks = all;
        return fake_task(std::move(tasks), behaviour, std::move(args));
    };
}

// The real acceptor, whose next accepts fail once `fail` is set, as they do when an
// endpoint has closed.
class FaultyAcceptor final : public Acceptor {
public:
    FaultyAcceptor(std::unique_ptr<Acceptor> real, std::shared_ptr<bool> fail)
        : real_(std::move(real)), fail_(std::move(fail)) {}
    asio::awaitable<transport::Outcome<HalletConnecting>> accept() override {
        // The flag is read only when an accept begins. One that is already waiting inside the real
        // acceptor does not notice the change, so a test must also make the service start another
        // accept.
        if (*fail_) {
            co_return std::unexpected(common::gateway_errors::GatewayError(
                common::gateway_errors::ConnectionClosed{common::gateway_errors::CloseReason::Closed}, std::nullopt,
                false, common::errors::Error("Acceptor closed unexpectedly")));
        }
        co_return co_await real_->accept();
    }
    [[nodiscard]] transport::Outcome<std::vector<asio::ip::udp::endpoint>> local_addresses() const override {
        return real_->local_addresses();
    }
    transport::Outcome<void> reload_config(const Config& config) override { return real_->reload_config(config); }

private:
    std::unique_ptr<Acceptor> real_;
    std::shared_ptr<bool> fail_;
};

// The port the kernel chose for a socket bound to port 0. The cast to the IPv4 form holds because
// the fixture binds its sockets to 127.0.0.1.
std::uint16_t local_port(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    // The kernel reports the port in network byte order, while the tests print it and connect to
    // it in host order.
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

class QuicGatewayTest : public ::testing::Test {
protected:
    // The manual clock is static and so outlives a test; without the reset, time advanced by one
    // test would carry over into the next.
    QuicGatewayTest() { testing::ManualClock::reset(); }

    ~QuicGatewayTest() override {
        // There is nothing to stop when the service was never started, returned a result or ended
        // by an exception. The last check also matters for a test that has given up its sender,
        // since send() needs one.
        if (started_with && !ended && !thrown) {
            // A test that left the service running: its drain and cleanup run out.
            send(common::signals::Shutdown{});
            // Virtual seconds, stepped one at a time so that each stage can arm its next timer.
            // The default 10 s drain and 5 s cleanup fit well within the 100 steps, and the loop
            // stops as soon as the service has ended.
            for (int i = 0; i < 100 && !ended; ++i) advance(1s);
            EXPECT_TRUE(testing::run_until(io, [&] { return ended.has_value(); }));
        }
        // The endpoints then drain and end (the network fixture waits for them).
        attempts.clear();
        client.reset();
    }

    // Starts the service on `sockets` loopback sockets (none: listening disabled).
    void start(std::size_t sockets = 1) {
        // Some tests start the service several times, and connect() must index the sockets of the
        // latest start only.
        ports.clear();
        std::vector<UdpSocketFd> bound;
        for (std::size_t i = 0; i < sockets; ++i) {
            auto socket = hallet_binding::HalletAcceptor::build_udp_socket({asio::ip::make_address("127.0.0.1"), 0});
            ASSERT_TRUE(socket.has_value());
            // The port has to be read before the descriptor is moved away on the next line.
            ports.push_back(local_port(socket->get()));
            bound.push_back(std::move(*socket));
        }
        GatewayOptions options;
        // Called by the service with its own configuration and sockets. It registers each endpoint
        // with the network fixture before the acceptor is wrapped, since the wrapper no longer
        // exposes them.
        options.make_acceptor = [this](const Config& given,
                                       std::vector<UdpSocketFd> fds) -> transport::Outcome<std::unique_ptr<Acceptor>> {
            auto acceptor = hallet_binding::HalletAcceptor::create(given, std::move(fds));
            KESTRUNE_TRY(acceptor);
            // No acceptor is a success with a null pointer, not an error: it is what the service
            // gets when it has no sockets, and it then reports listening as disabled.
            if (!*acceptor) return nullptr;
            for (const auto& endpoint : (*acceptor)->endpoints()) {
                net.watch(endpoint.endpoint());
                // Kept as weak pointers: an owning one would hold the endpoint alive and fail the
                // network fixture's final check that every endpoint has ended.
                listening.push_back(endpoint.endpoint().shared());
            }
            return std::make_unique<FaultyAcceptor>(adapt(std::move(**acceptor)), accept_fails);
        };
        options.splicer_task = fake_splicer_task(tasks);
        options.clock = testing::manual_clock();
        // A snapshot: later edits of `config` do not reach the running service. The pointer is
        // kept because tests compare it with the one each task received, to see which
        // configuration was in force.
        started_with = std::make_shared<const Config>(config);
        // Subscribed here and not inside the coroutine, so that a message sent right after start()
        // already has a receiver, even though the service has not run yet.
        auto stream = common::signals::CtrlMessageStream::subscribe(*sender);
        auto span = common::logging::Span::create(common::logging::Level::Info, "kestrune_lib", "QUIC");
        auto shared = started_with;
        common::bus::NamedBus<std::string> bus;
        asio::co_spawn(
            io,
            serve(std::move(bound), std::move(shared), std::move(stream), std::move(bus), std::move(span),
                  std::move(options)),
            asio::bind_cancellation_slot(stop.slot(), [this](std::exception_ptr failure, Result<void> result) {
                // Exactly one of the two outcomes is stored: `thrown` when the coroutine left by
                // an exception, as it does when `stop` cancels it, and `ended` when it returned a
                // result, be that success or an error.
                if (failure) {
                    thrown = failure;
                    return;
                }
                ended = std::move(result);
            }));
    }

    // A new attempt from the test's client endpoint towards the i-th socket; it stays open
    // until the test ends.
    void connect(std::size_t i = 0) {
        // Created on first use and then shared by all attempts, so every connection of a test
        // comes from the same local port and client_address() describes them all.
        if (!client) client.emplace(net.client({"zuk/1.0"}));
        auto attempt = client->connect(hallet_proto::token::SocketAddress::v4({127, 0, 0, 1}, ports.at(i)),
                                       "localhost");
        ASSERT_TRUE(attempt.has_value());
        attempts.push_back(std::move(*attempt));
    }

    // Needs an earlier connect(), which creates the client.
    std::string client_address() const { return "127.0.0.1:" + std::to_string(client->local_addr()->port); }

    // Requires `sender` to hold a value; after a test has reset it, the service can only be ended
    // through `stop`.
    void send(common::signals::CtrlMessage message) { (void)sender->send(std::move(message)); }

    // Each reload starts from the untouched `config`, not from the previous reload, so changes do
    // not add up. The returned pointer is the very object sent, for comparing with what a task
    // received.
    std::shared_ptr<const Config> reload(const std::function<void(Config&)>& change) {
        auto next = std::make_shared<Config>(config);
        change(*next);
        send(common::signals::ConfigReload{next});
        return next;
    }

    // The assertion returns from this helper only; the calling test goes on after a failure. The
    // message therefore shows the service's state and the captured log, though a service that
    // ended by an exception also reads as "running".
    void run_until(const std::function<bool()>& done) {
        ASSERT_TRUE(testing::run_until(io, done)) << (!ended   ? std::string("running")
                                                      : *ended ? std::string("ended")
                                                               : ended->error().alternate())
                                                  << "\n"
                                                  << ::testing::PrintToString(logs.messages());
    }

    // Moving the clock alone resumes nothing; the ready handlers then get their turn, so that a
    // check right after it sees the effect of the step.
    void advance(std::chrono::nanoseconds by) {
        testing::ManualClock::advance(by);
        testing::run_ready(io);
    }

    // Connects `n` attempts and waits for their tasks.
    void connect_tasks(std::size_t n) {
        // Counted from the current number, so that the helper also works when earlier tasks,
        // finished or not, are already recorded.
        const std::size_t before = tasks->started.size();
        for (std::size_t i = 0; i < n; ++i) connect();
        run_until([&] { return tasks->started.size() == before + n; });
    }

    std::size_t count(const std::string& message) const { return logs.count(message); }

    std::size_t count_starting(const std::string& prefix) const {
        const auto messages = logs.messages();
        return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(),
                                                      [&](const std::string& m) { return m.starts_with(prefix); }));
    }

    fixture::QuicNet net;  // first: what runs on its context goes before it
    asio::io_context& io = net.io;
    testing::LogCapture logs;
    testing::FakeMetricsRecorder metrics;
    fixture::TestIdentity identity;
    // The template for start() and reload(). A test edits it before start(); afterwards only a
    // reload reaches the service.
    Config config = *fixture::make_config(identity, [](Config& c) { c.gateway.quic_use_retry = false; });
    std::shared_ptr<const Config> started_with;
    // Optional so that a test can destroy the sender, which ends the service's control stream.
    std::optional<common::broadcast::Sender<common::signals::CtrlMessage>> sender =
        common::signals::make_ctrl_message_channel();
    std::shared_ptr<FakeTasks> tasks = std::make_shared<FakeTasks>();
    std::shared_ptr<bool> accept_fails = std::make_shared<bool>(false);
    std::vector<std::uint16_t> ports;
    std::vector<std::weak_ptr<::hallet::endpoint::EndpointInner>> listening;  // the acceptor's endpoints
    std::optional<::hallet::endpoint::Endpoint> client;
    std::vector<::hallet::connection::Connecting> attempts;
    std::optional<Result<void>> ended;
    std::exception_ptr thrown;       // how the service ended when it was stopped where it stood
    asio::cancellation_signal stop;  // stops it so, as the process runner does when another service failed
};

using QuicGatewayLoop = QuicGatewayTest;

TEST_F(QuicGatewayLoop, NumbersAttemptsAcrossAReloadAndReapsAFaultyTask) {
    tasks->plan = {Behaviour::Fault, Behaviour::Relay, Behaviour::Relay};
    start(2);
    run_until([&] { return count_starting("Listening on ") == 2; });
    EXPECT_EQ(count(fmt::format("Listening on '127.0.0.1:{}' (1/2)", ports[0])), 1U);
    EXPECT_EQ(count(fmt::format("Listening on '127.0.0.1:{}' (2/2)", ports[1])), 1U);

    connect_tasks(1);
    // Waits until the fault has been reaped, so that the task is out of the count when the drain
    // begins: of three connections started, only two are then waited for.
    run_until([&] {
        return count(
                   "Splicer connection closed with join error: Join failure on task selection: Panic error: task "
                   "fault") == 1;
    });
    connect_tasks(1);
    const auto reloaded = reload([](Config& next) { next.gateway.graceful_shutdown_timeout = 3s; });
    // The third attempt must come after the reload has been handled, or it might still be taken
    // with the old configuration and resolver.
    run_until([&] { return count("New configuration reload") == 1; });
    connect(1);  // the other endpoint
    run_until([&] { return tasks->started.size() == 3; });

    for (std::uint64_t id = 1; id <= 3; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(
            count(fmt::format("New incoming connection from {} | Splicer Connection ID: {}", client_address(), id)),
            1U);
        const auto& started = tasks->started.at(id - 1);
        using Fields = std::vector<std::pair<std::string, common::logging::OwnedFieldValue>>;
        EXPECT_EQ(started.span_fields, (Fields{{"id", id}, {"client_address", client_address()}}));
        // Pointer comparison: connections 1 and 2 were taken before the reload and hold the
        // start-up object, while connection 3 holds the reloaded one. The tracker, by contrast, is
        // one object throughout.
        EXPECT_EQ(started.config, id < 3 ? started_with : reloaded);
        EXPECT_EQ(started.tracker, tasks->started.at(0).tracker);
    }
    EXPECT_EQ(tasks->started.at(0).resolver, tasks->started.at(1).resolver);
    EXPECT_NE(tasks->started.at(1).resolver, tasks->started.at(2).resolver);
    EXPECT_EQ(metrics.counter(Metric::NetworkConnectionRequestCount), 3U);
    for (const auto& record : metrics.records()) {
        if (record.metric != Metric::NetworkConnectionRequestCount) continue;
        EXPECT_EQ(record.labels, (testing::RecordedLabels{{"ProtocolType", "QUIC"}}));
    }

    // The reloaded drain time-out applies.
    send(common::signals::Shutdown{});
    run_until([&] { return count("Waiting for '2' connections (timeout: 3 seconds)...") == 1; });
    advance(3s);
    run_until([&] { return ended.has_value(); });
    EXPECT_TRUE(ended->has_value());
}

TEST_F(QuicGatewayLoop, AFailedReloadKeepsTheConfigurationResolverAndThrottlingInForce) {
    struct Case {
        const char* name;
        std::function<void(Config&)> breaks;
        std::string cause;
    };
    const std::vector<Case> cases{
        {"resolver", [](Config& next) { next.resolver.ca_file = "/nonexistent/ca.pem"; }, "Cannot build the resolver"},
        {"server configuration",
         [&](Config& next) { next.gateway.identity_certificate_path.cert_path = identity.missing_path(); },
         "Cannot create TLS configuration for acceptor"},
    };
    start();
    const std::string failed = "Cannot reload config (new config not applied): ";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        reload([&](Config& next) {
            c.breaks(next);
            // A valid change sent along with the broken one. If a failed reload were applied in
            // part, the tracker would begin to refuse connections and the allocation check below
            // would fail.
            next.gateway.quic_always_throttle = true;
        });
        run_until([&] { return count_starting(failed) == i + 1; });
        const auto messages = logs.messages(common::logging::Level::Error);
        ASSERT_FALSE(messages.empty());
        EXPECT_TRUE(messages.back().starts_with(failed)) << messages.back();
        EXPECT_NE(messages.back().find(c.cause), std::string::npos) << messages.back();

        connect_tasks(1);  // still accepted with the old server configuration
        const auto& started = tasks->started.back();
        EXPECT_EQ(started.config, started_with);
        EXPECT_EQ(started.resolver, tasks->started.front().resolver);
        EXPECT_TRUE(started.tracker->allocate_connection(asio::ip::make_address("192.0.2.7"), 1000).has_value());
    }

    reload([](Config& next) { next.gateway.quic_always_throttle = true; });
    // The line is written for failed reloads too, so the two broken ones and this good one make
    // three.
    run_until([&] { return count("New configuration reload") == 3; });
    connect_tasks(1);
    EXPECT_FALSE(tasks->started.back().tracker->allocate_connection(asio::ip::make_address("192.0.2.7"), 1001));
    EXPECT_EQ(count_starting(failed), 2U);
}

TEST_F(QuicGatewayLoop, AnAcceptErrorEndsTheServiceWithoutADrain) {
    start();
    connect_tasks(1);
    *accept_fails = true;
    reload([](Config&) {});  // the loop's next turn starts a new accept
    run_until([&] { return ended.has_value(); });
    ASSERT_FALSE(ended->has_value());
    EXPECT_EQ(ended->error().display(), "Cannot accept a new incoming connection");
    EXPECT_NE(ended->error().alternate().find("Acceptor closed unexpectedly"), std::string::npos);
    EXPECT_EQ(count_starting("Waiting for "), 0U);
    // The running relay was told to stop and was joined.
    EXPECT_TRUE(tasks->started.at(0).finished);
    // Joined without an error, so the relay ended through its lifespan watch and was not aborted.
    EXPECT_EQ(count_starting("Splicer connection closed with join error"), 0U);
}

// The process runner stops the service where it stands when another service failed: the
// lifeguard's release still ends every relay, the registry warns of the tasks it leaves
// running, and no end line is written.
TEST_F(QuicGatewayLoop, AServiceStoppedWhereItStandsStillReleasesItsConnections) {
    start();
    connect_tasks(2);
    stop.emit(asio::cancellation_type::terminal);
    run_until([&] { return thrown != nullptr; });
    EXPECT_FALSE(ended.has_value());
    EXPECT_EQ(count("Task Registry: drop with running tasks!"), 1U);
    // The tasks outlive the service here, so the context has to keep running after it has ended
    // until both have seen the release.
    run_until([&] { return tasks->started.at(0).finished && tasks->started.at(1).finished; });
    EXPECT_EQ(count_starting("Waiting for "), 0U);
    EXPECT_EQ(count_starting("Splicer connection closed"), 0U);
}

TEST_F(QuicGatewayLoop, AnEndedControlStreamIsReportedOnceAndAcceptingGoesOn) {
    start();
    connect_tasks(1);
    sender.reset();
    run_until([&] { return count("Signal stream ended - this should never happen") == 1; });
    // A further connection shows that the loop has gone round again, which gives the check for a
    // single report its meaning.
    connect_tasks(1);
    EXPECT_EQ(count("Signal stream ended - this should never happen"), 1U);
    EXPECT_FALSE(ended.has_value());
    // With the sender gone no shutdown can be sent. Ending the service this way also sets
    // `thrown`, which keeps the destructor from using the empty sender.
    stop.emit(asio::cancellation_type::terminal);
    run_until([&] { return thrown != nullptr; });
}

TEST_F(QuicGatewayLoop, StartUpOutcomesWithoutSockets) {
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        std::optional<std::string> error;  // its display, or success
    };
    const std::vector<Case> cases{
        {"listening disabled", [](Config&) {}, std::nullopt},
        {"resolver", [](Config& c) { c.resolver.ca_file = "/nonexistent/ca.pem"; }, "Cannot build the resolver"},
        // The server configuration is built and checked even with nothing to listen on.
        {"server configuration",
         [&](Config& c) { c.gateway.identity_certificate_path.key_path = identity.missing_path(); },
         "[Internal] Cannot create TLS configuration for acceptor"},
    };
    // Every case starts again from this copy; otherwise the broken resolver of one case would
    // still be there to fail the next.
    const Config good = config;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // Without this the wait below would be satisfied at once by the previous case's result.
        ended.reset();
        config = good;
        c.change(config);
        start(0);
        run_until([&] { return ended.has_value(); });
        if (c.error) {
            ASSERT_FALSE(ended->has_value());
            EXPECT_TRUE(ended->error().display().starts_with(*c.error)) << ended->error().display();
        } else {
            EXPECT_TRUE(ended->has_value());
        }
        EXPECT_EQ(count("QUIC listening is disabled"), c.error ? 0U : 1U);
        EXPECT_EQ(count_starting("Listening on "), 0U);
    }
}

using QuicGatewayDrain = QuicGatewayTest;

TEST_F(QuicGatewayDrain, WithoutConnectionsEndsAtOnceAndQuietly) {
    start();
    run_until([&] { return count_starting("Listening on ") == 1; });
    send(common::signals::Shutdown{});
    run_until([&] { return ended.has_value(); });
    EXPECT_TRUE(ended->has_value());
    EXPECT_EQ(count("Received a shutdown control message"), 1U);
    EXPECT_EQ(count_starting("Waiting for "), 0U);
}

TEST_F(QuicGatewayDrain, ConnectionsThatEndInTimeEndItBeforeTheTimeout) {
    tasks->plan = {Behaviour::Quick, Behaviour::Quick, Behaviour::Quick};
    start();
    connect_tasks(3);
    send(common::signals::Shutdown{});
    run_until([&] { return count("Waiting for '3' connections (timeout: 10 seconds)...") == 1; });
    EXPECT_FALSE(ended.has_value());
    // Only 1 of the 10 s passes, so the end must come from the tasks and not from the timeout.
    advance(1s);
    run_until([&] { return ended.has_value(); });
    EXPECT_TRUE(ended->has_value());
    EXPECT_EQ(count("Timeout expired"), 0U);
    EXPECT_EQ(count_starting("Forcing closing"), 0U);
    EXPECT_EQ(count_starting("Splicer connection closed with join error"), 0U);
}

// A relay and a stuck setup outlast the drain: the relay ends with the lifeguard, the
// setup is aborted once the cleanup's 5 s are spent. Control messages during the drain
// are not acted on, and no attempt is accepted.
TEST_F(QuicGatewayDrain, AfterTheTimeoutRelaysEndAndAStuckSetupIsAbortedAtFiveSeconds) {
    // The zero timeout checks that the drain still announces itself and expires without the clock
    // moving at all.
    for (const auto timeout : {2s, 0s}) {
        SCOPED_TRACE(timeout.count());
        logs.clear();
        ended.reset();
        // A fresh record for each round, so that indices and counts start at zero.
        tasks = std::make_shared<FakeTasks>();
        tasks->plan = {Behaviour::Relay, Behaviour::Stuck};
        testing::ManualClock::reset();
        config.gateway.graceful_shutdown_timeout = timeout;
        start();
        connect_tasks(2);
        send(common::signals::Shutdown{});
        run_until([&] {
            return count(fmt::format("Waiting for '2' connections (timeout: {} seconds)...", timeout.count())) == 1;
        });
        // With a zero timeout the drain is over at once and leaves no window in which to send
        // messages or connect.
        if (timeout > 0s) {
            reload([](Config&) {});
            send(common::signals::Shutdown{});
            connect();
            // The attempt arrives and waits at the endpoint, not taken.
            run_until([&] {
                // The list keeps the expired endpoints of earlier rounds, so the last entry is the
                // one now listening. The running service still owns it, which is why the lock
                // yields a pointer.
                const auto inner = listening.back().lock();
                const std::lock_guard lock(inner->mutex);
                return inner->incoming.size() == 1;
            });
            // Pins the limit to the millisecond: at 1999 ms of 2 s nothing has expired, and the
            // next millisecond ends the drain.
            advance(timeout - 1ms);
            EXPECT_EQ(count("Timeout expired"), 0U);
            advance(1ms);
        }
        run_until([&] { return count("Forcing closing 2 connections...") == 1; });
        EXPECT_EQ(count("Timeout expired"), 1U);
        run_until([&] { return tasks->started.at(0).finished; });
        EXPECT_FALSE(ended.has_value());
        // The cleanup budget counts from the end of the drain. The stuck setup holds the service
        // until the last millisecond, even though the relay has already finished.
        advance(kCleanupBudget - 1ms);
        EXPECT_FALSE(ended.has_value());
        advance(1ms);
        run_until([&] { return ended.has_value(); });
        EXPECT_TRUE(ended->has_value());
        EXPECT_EQ(count("Splicer connection closed with join error: Aborted task because of expired timeout"), 1U);
        EXPECT_FALSE(tasks->started.at(1).finished);
        // In the 2 s round a third attempt was made during the drain; it never got a task.
        EXPECT_EQ(tasks->started.size(), 2U);
        EXPECT_EQ(count("New configuration reload"), 0U);
        EXPECT_EQ(count("Received a shutdown control message"), 1U);
        EXPECT_EQ(count_starting("New incoming connection"), 2U);
    }
}

}  // namespace
}  // namespace kestrune::quic::listener

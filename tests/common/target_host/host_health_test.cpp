/*
 * Tests how a target machine is probed by TCP connect, how the finding is logged, and how a
 * monitor repeats this until a side is sent to it or its sender is dropped. Listening, closed and
 * overfull loopback ports produce the three connect outcomes, so the probes use real sockets while
 * log captures show what was written. The fixture's monitor takes its ticks from the manual clock:
 * start launches it, advance_to moves time, and send hands over the side. All three finish in
 * settle, which runs the shared io_context until the monitor waits for a tick or has ended, so the
 * checks that follow see a state at rest. The final test uses the steady clock and therefore polls
 * in real time.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/target_host/host_health.hpp"
#include "common/target_host/host_health_monitor.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timer.hpp"
#include "support/run_async.hpp"

namespace kestrune::common::target_host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using gateway_errors::Side;
using logging::Level;
using testing::ManualClock;
using testing::ManualTimer;
using Clock = std::chrono::steady_clock;

// Port 0 makes the kernel pick a free port at bind, so the port in use must be read back with
// local_endpoint().
const tcp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

// A loopback listener that never accepts: the kernel completes connections to it.
struct Listener {
    // Constructing the acceptor with an endpoint opens, binds and listens in one step, so connects
    // can complete as soon as the Listener exists.
    explicit Listener(asio::io_context& io) : acceptor(io, kLoopback) {}
    [[nodiscard]] tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
    tcp::acceptor acceptor;
};

// A loopback port that refuses: bound once, then closed.
tcp::endpoint closed_port(asio::io_context& io) {
    // The return value is read while the acceptor is still open; its destructor then closes the
    // port, and later connects are refused as long as nothing else binds it.
    tcp::acceptor acceptor(io, kLoopback);
    return acceptor.local_endpoint();
}

// A listener whose accept queue is full, so that the kernel drops every further SYN and
// a connect stays pending until its time-out.
struct SynDropper {
    // The acceptor is built without an endpoint because that form would already listen with the
    // default backlog; the steps are taken one by one to choose the backlog.
    explicit SynDropper(asio::io_context& io) : acceptor(io) {
        acceptor.open(tcp::v4());
        acceptor.bind(kLoopback);
        acceptor.listen(0);
        // On Linux a backlog of 0 still admits a connection, so one filler would not be enough to
        // make the kernel drop SYNs; the others cover that margin.
        for (int i = 0; i < 4; ++i) {
            auto& filler = fillers.emplace_back(io);
            filler.open(tcp::v4());
            // The raw connect below bypasses Asio, so the descriptor itself must be non-blocking,
            // or a dropped SYN would hang the constructor.
            filler.native_non_blocking(true);
            const tcp::endpoint target = acceptor.local_endpoint();
            // Done or in progress (the SYN dropped): either way it never blocks here.
            (void)::connect(filler.native_handle(), target.data(), static_cast<socklen_t>(target.size()));
        }
    }
    [[nodiscard]] tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
    tcp::acceptor acceptor;
    // Kept open as long as the dropper lives so that they go on filling the queue. Growing the
    // vector may move the sockets, so a reference from emplace_back holds only until the next one.
    std::vector<tcp::socket> fillers;
};

TEST(HostHealthProbe, AnswersByTheConnectOutcome) {
    asio::io_context io;
    Listener listener(io);
    const tcp::endpoint up = listener.endpoint();
    EXPECT_TRUE(testing::run_async(io, is_target_machine_up(up, std::chrono::seconds(10))));
    EXPECT_EQ(testing::run_async(io, is_target_machine_reachable(std::optional<tcp::endpoint>(up))), true);

    // A refusal is an answer at once, far before the time-out.
    const tcp::endpoint refused = closed_port(io);
    const auto start = Clock::now();
    EXPECT_FALSE(testing::run_async(io, is_target_machine_up(refused, std::chrono::seconds(10))));
    EXPECT_EQ(testing::run_async(io, is_target_machine_reachable(std::optional<tcp::endpoint>(refused))), false);
    // Half of the ten seconds given to is_target_machine_up: a refusal treated as silence would
    // use up that time-out and break this bound.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    // No address: no probe and no answer.
    EXPECT_EQ(testing::run_async(io, is_target_machine_reachable(std::optional<tcp::endpoint>())), std::nullopt);
}

TEST(HostHealthProbe, DroppedSynsAreUnreachableAtTheTimeOut) {
    asio::io_context io;
    SynDropper dropper(io);
    const tcp::endpoint silent = dropper.endpoint();

    auto start = Clock::now();
    EXPECT_FALSE(testing::run_async(io, is_target_machine_up(silent, kShortProbeTimeout)));
    // The lower bound tells a time-out from a refusal, which also gives false but returns almost
    // at once.
    EXPECT_GE(Clock::now() - start, kShortProbeTimeout);

    start = Clock::now();
    EXPECT_EQ(testing::run_async(io, is_target_machine_reachable(std::optional<tcp::endpoint>(silent))), false);
    EXPECT_GE(Clock::now() - start, kReachableProbeTimeout);

    // The short status probe answers after its own time-out and logs what it found.
    testing::LogCapture capture;
    start = Clock::now();
    logging::Span parent;
    EXPECT_FALSE(testing::run_async(
        io, gauge_and_log_host_health_status_short_timeout(parent, silent, true, HostConnectionState::Connected)));
    EXPECT_GE(Clock::now() - start, kShortProbeTimeout);
    // The whole list is compared, so a second Info line would fail the test as much as a wrong
    // one.
    EXPECT_EQ(
        capture.messages(Level::Info),
        std::vector<std::string>{"ORBELServerConnState=Connected, ORBELServer=Reachable, TargetMachine=Unreachable"});
}

TEST(HostHealthStatus, WritesOneLineExceptWhileStreamingToAnUpMachine) {
    struct Case {
        bool server;
        bool target;
        HostConnectionState state;
        const char* line;  // null: none
    };
    // Silence while streaming depends on the target alone: with the target up, neither value of
    // server gives a line, while a target that is down is logged even though the server is
    // reachable.
    const Case cases[] = {
        {false, false, HostConnectionState::PreConnect,
         "ORBELServerConnState=Pre-Connect, ORBELServer=Unreachable, TargetMachine=Unreachable"},
        {false, true, HostConnectionState::PreConnect,
         "ORBELServerConnState=Pre-Connect, ORBELServer=Unreachable, TargetMachine=Reachable"},
        {true, true, HostConnectionState::Connected,
         "ORBELServerConnState=Connected, ORBELServer=Reachable, TargetMachine=Reachable"},
        {true, false, HostConnectionState::Streaming,
         "ORBELServerConnState=Streaming, ORBELServer=Reachable, TargetMachine=Unreachable"},
        {true, true, HostConnectionState::Streaming, nullptr},
        {false, true, HostConnectionState::Streaming, nullptr},
        {false, true, HostConnectionState::Disconnected,
         "ORBELServerConnState=Disconnected, ORBELServer=Unreachable, TargetMachine=Reachable"},
    };
    // A real span is needed here, unlike the default-constructed ones elsewhere, because its name
    // is expected as the first part of "connection:log_host_health_status".
    const auto parent = logging::Span::create(Level::Info, "test", "connection");
    for (const auto& c : cases) {
        // A fresh capture for each case keeps the count of one line from including those of
        // earlier cases.
        testing::LogCapture capture;
        log_host_health_status(parent, c.server, c.target, c.state);
        const auto lines = capture.lines();
        if (c.line == nullptr) {
            EXPECT_TRUE(lines.empty()) << host_connection_state_text(c.state);
            continue;
        }
        ASSERT_EQ(lines.size(), 1U) << c.line;
        EXPECT_EQ(lines[0].level, Level::Info);
        EXPECT_EQ(lines[0].message, c.line);
        EXPECT_EQ(lines[0].span, "connection:log_host_health_status");
    }
}

// A monitor on the manual clock, started directly so that the test sees it end.
class HealthMonitorTest : public ::testing::Test {
protected:
    void SetUp() override { ManualClock::reset(); }

    // Must come before send, which takes the sender stored here. The fixture holds on to that
    // sender because dropping it closes the channel and ends the monitor.
    void start(tcp::endpoint target) {
        auto [sender, receiver] = sync::oneshot::channel<Side>(io_.get_executor());
        sender_.emplace(std::move(sender));
        logging::Span parent;
        // The handler ignores the exception pointer, so a monitor that throws counts as ended too;
        // the tests tell the endings apart by the captured messages.
        asio::co_spawn(io_, health_monitor::run(parent, target, std::move(receiver), testing::manual_clock()),
                       [this](const std::exception_ptr&) { ended_ = true; });
        settle();
    }

    // Runs the monitor until it waits for its next tick or has ended; its probes are
    // real loopback connects.
    void settle() {
        // Real time, since the probes are real connects that the manual clock does not govern.
        const auto give_up = Clock::now() + std::chrono::seconds(10);
        // A context that ran out of work stays stopped, and would run nothing below until
        // restarted.
        io_.restart();
        while (!ended_ && ManualTimer::waits_pending() == 0) {
            // A fatal assertion leaves just this helper; the calling test goes on with its next
            // statement.
            ASSERT_LT(Clock::now(), give_up) << "the monitor neither waits nor ends";
            io_.run_one_for(std::chrono::milliseconds(10));
        }
        // When the channel closes or a side arrives, the tick's wait may still be pending and the
        // loop is skipped; this poll then lets the monitor react.
        io_.poll();
    }

    // Takes an absolute time on the manual clock, not a step: after advance_to(500ms),
    // advance_to(1s) moves it by 500ms.
    void advance_to(std::chrono::milliseconds at) {
        ManualClock::advance(ManualClock::time_point(at) - ManualClock::now());
        settle();
    }

    // Works once per start: the sender is moved out and the optional emptied, so a second call
    // would dereference an empty optional.
    void send(Side side) {
        logging::Span parent;
        HealthMonitorSender sender = std::move(*sender_);
        sender_.reset();
        testing::run_async(io_, handle_host_health_check_monitor(parent, std::move(sender), side));
        settle();
    }

    [[nodiscard]] std::size_t count(const std::string& line) const { return capture_.count(line); }

    asio::io_context io_;
    testing::LogCapture capture_;
    std::optional<HealthMonitorSender> sender_;
    // Set by the completion handler in start; it also stops the loop in settle, as an ended
    // monitor has no further tick to wait for.
    bool ended_ = false;
};

constexpr const char* kStreamingDown =
    "ORBELServerConnState=Streaming, ORBELServer=Reachable, TargetMachine=Unreachable";
constexpr const char* kGraceUp = "ORBELServerConnState=Disconnected, ORBELServer=Unreachable, TargetMachine=Reachable";
constexpr const char* kGraceDown =
    "ORBELServerConnState=Disconnected, ORBELServer=Unreachable, TargetMachine=Unreachable";
constexpr const char* kGraceStart = "Server disconnected, starting 20 second grace period";
constexpr const char* kGraceOver =
    "The grace period for target machine's health monitor which starts post-disconnection has expired";

TEST_F(HealthMonitorTest, StreamingLogsEveryTickOfADownMachineUntilTheSenderIsDropped) {
    start(closed_port(io_));
    EXPECT_EQ(count(kStreamingDown), 1U);  // the first tick is due at once
    for (int second = 1; second <= 3; ++second) {
        advance_to(std::chrono::seconds(second));
        // The tick at time zero is included, so after second 3 there are four lines.
        EXPECT_EQ(count(kStreamingDown), static_cast<std::size_t>(second + 1));
    }
    // Three seconds late: one tick now, the missed ones skipped.
    advance_to(std::chrono::seconds(6) + std::chrono::milliseconds(500));
    // The ticks of seconds 4, 5 and 6 were all passed in one jump, yet add a single line: 4 + 1 =
    // 5.
    EXPECT_EQ(count(kStreamingDown), 5U);
    // The late tick does not shift the schedule: the next one comes at 7s, on the original grid,
    // and not at 7.5s.
    advance_to(std::chrono::seconds(7));
    EXPECT_EQ(count(kStreamingDown), 6U);
    EXPECT_FALSE(ended_);

    // Dropping the sender without sending a side is a different ending from ClientSide or
    // ServerSide, and the one that warns.
    sender_.reset();
    settle();
    EXPECT_TRUE(ended_);
    EXPECT_EQ(capture_.messages(Level::Warn),
              std::vector<std::string>{"Health check shutdown channel unexpectedly closed"});
}

TEST_F(HealthMonitorTest, ServerSideProbesAnUpMachineThroughTheGracePeriod) {
    Listener target(io_);
    start(target.endpoint());
    EXPECT_TRUE(capture_.messages().empty());  // streaming to an up machine is silent

    // Half a second off the ticks, so that the end of the grace period does not coincide with one.
    advance_to(std::chrono::milliseconds(500));
    send(Side::ServerSide);
    EXPECT_EQ(count(kGraceStart), 1U);
    // Grace runs from 0.5s to 20.5s, so the ticks at 1s to 20s all fall inside it and give 20
    // lines.
    for (int second = 1; second <= 20; ++second) advance_to(std::chrono::seconds(second));
    EXPECT_EQ(count(kGraceUp), 20U);
    EXPECT_FALSE(ended_);

    // This jump passes both the end of grace at 20.5s and the tick at 21s; the count stays at 20
    // because the expiry ends the monitor without another probe.
    advance_to(std::chrono::seconds(21));
    EXPECT_TRUE(ended_);
    EXPECT_EQ(count(kGraceUp), 20U);
    const auto debug = capture_.messages(Level::Debug);
    EXPECT_EQ(debug, (std::vector<std::string>{kGraceStart, kGraceOver}));
}

TEST_F(HealthMonitorTest, GraceEndsWhenTheMachineGoesDown) {
    // Held by pointer so that the listener can be closed in the middle of the test.
    auto target = std::make_unique<Listener>(io_);
    start(target->endpoint());
    advance_to(std::chrono::milliseconds(500));
    send(Side::ServerSide);
    advance_to(std::chrono::seconds(1));
    EXPECT_EQ(count(kGraceUp), 1U);

    // Closes the listening socket, so the probe at 2s is refused. That result is still logged once
    // before the monitor ends, well ahead of the 20.5s limit.
    target.reset();
    advance_to(std::chrono::seconds(2));
    EXPECT_TRUE(ended_);
    EXPECT_EQ(count(kGraceDown), 1U);
    EXPECT_EQ(capture_.messages(Level::Debug), (std::vector<std::string>{kGraceStart, "Target became unreachable"}));
}

TEST_F(HealthMonitorTest, ClientSideEndsSilently) {
    Listener target(io_);
    start(target.endpoint());
    advance_to(std::chrono::seconds(1));
    send(Side::ClientSide);
    // The clock has not moved since the side was sent: the monitor ends on the message itself,
    // without waiting for a tick or starting a grace period.
    EXPECT_TRUE(ended_);
    EXPECT_TRUE(capture_.messages().empty());
    EXPECT_EQ(ManualTimer::waits_pending(), 0U);
}

TEST(HealthMonitorSend, ToAnEndedMonitorWarnsWithTheSide) {
    struct Case {
        Side side;
        const char* line;
    };
    const Case cases[] = {
        {Side::ClientSide, "Failed to send client-side health check shutdown signal: channel closed"},
        {Side::ServerSide, "Failed to send server-side health check shutdown signal: channel closed"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        // A monitor that has ended has dropped its receiver.
        auto [sender, receiver] = sync::oneshot::channel<Side>(io.get_executor());
        { auto ended = std::move(receiver); }
        testing::LogCapture capture;
        logging::Span parent;
        // The failed send shows up as a warning and not as an exception, which run_async would
        // rethrow into the test.
        testing::run_async(io, handle_host_health_check_monitor(parent, std::move(sender), c.side));
        EXPECT_EQ(capture.messages(Level::Warn), std::vector<std::string>{c.line});
    }
}

TEST(HealthMonitorSpawn, RunsDetachedOnTheSteadyClockUntilItsSenderGoes) {
    asio::io_context io;
    Listener target(io);
    testing::LogCapture capture;
    logging::Span parent;
    {
        auto sender = spawn_streaming_health_monitor_with_cooldown(io.get_executor(), parent, target.endpoint());
        // Lets the monitor start while its sender is still alive; the sender is destroyed at the
        // closing brace, which is what ends the monitor.
        testing::run_ready(io);
    }
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    // No handle tells when a detached monitor has ended, so its closing warning serves as the
    // signal, with ten seconds as the limit.
    while (capture.messages(Level::Warn).empty() && Clock::now() < give_up)
        io.run_one_for(std::chrono::milliseconds(50));
    EXPECT_EQ(capture.messages(Level::Warn),
              std::vector<std::string>{"Health check shutdown channel unexpectedly closed"});
    EXPECT_TRUE(capture.messages(Level::Info).empty());  // the machine is up
}

}  // namespace
}  // namespace kestrune::common::target_host

/*
 * Checks how a target server is tried before a websocket is spliced: one pass over its hosts, a
 * series of passes inside a time window, and the full connect with its health probe, optional
 * second series and abort message. ScriptedAttempts takes the place of the connector and records
 * each call, while drive() runs the coroutine on the fixture's io_context and moves the manual
 * clock, so that half a minute of retries passes without real waiting. The tests then read the
 * outcome from the recorded calls, the captured log, the metrics and the messages collected for
 * the client. The manual clock is shared by all tests, so it has to be reset before each run whose
 * start times or window matter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "common/metric_catalogue/metric.hpp"
#include "http/websocket/splicer/server_attempts.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/hex_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timer.hpp"

namespace kestrune::http::splicer {
namespace {

namespace asio = boost::asio;
namespace gateway_errors = common::gateway_errors;
using namespace std::chrono_literals;
using common::metrics::Metric;
using connector::ConnectResult;
using testing::ManualClock;

// Runs `operation` to its end: ready handlers first, then a second of the manual clock
// when a timer of it waits, else a short wait for real I/O (the health probe).
template <class T>
T drive(asio::io_context& io, asio::awaitable<T> operation) {
    // co_spawn only queues the coroutine; its body first runs inside poll() below. The future
    // carries the result, or an exception, out of the io_context.
    auto future = asio::co_spawn(io, std::move(operation), asio::use_future);
    // Waiting for 0s asks whether the result is there without blocking, which matters because this
    // same thread has to run the handlers that produce it.
    for (int turns = 0; future.wait_for(0s) != std::future_status::ready; ++turns) {
        // Bounds the loop, so an operation that never completes fails its test with an exception
        // instead of hanging the whole run.
        if (turns > 100000) throw std::logic_error("drive: the operation never ends");
        // An io_context that ran out of work stays stopped, and poll() would then return 0 at once
        // even with new handlers queued.
        io.restart();
        // Go round again until nothing is ready. The clock may move only when all work due at the
        // present second is done, otherwise recorded start times would come out too late.
        if (io.poll() > 0) continue;
        if (testing::ManualTimer::waits_pending() > 0) {
            // Steps of one second match the whole-second waits of these tests: a 4 s attempt takes
            // four turns, and the pause after it one more.
            ManualClock::advance(1s);
        } else {
            // The poll() above may have stopped the context again, so it is restarted before the
            // blocking wait. The 50 ms limit brings control back to the loop, where manual timers
            // are looked at again.
            io.restart();
            io.run_one_for(50ms);
        }
    }
    // Rethrows here whatever the coroutine threw, so it surfaces in the test that called drive().
    return future.get();
}

// Attempts that fail (or succeed on one call), each taking `takes` on the manual clock;
// every call is recorded with the time it began, in whole seconds since the clock's start.
struct ScriptedAttempts {
    std::chrono::seconds takes{0};
    // Zero-based index into `calls`, counted over all hosts and passes. Left empty, every call
    // fails.
    std::optional<std::size_t> succeed_on;
    std::vector<std::pair<std::string, long>> calls;

    // The returned callable points back at this object, which must therefore outlive the operation
    // that uses it.
    ConnectAttempt attempt() {
        // The lambda is itself a coroutine and reaches `this` through the closure object, also
        // after the sleep. The ConnectAttempt must stay alive until the awaitable it returned has
        // finished.
        return [this](std::string host, std::uint16_t, std::string) -> asio::awaitable<ConnectResult> {
            // Taken before the call is recorded, so the first call has index 0; kept in a local
            // because it is needed again after the sleep.
            const std::size_t index = calls.size();
            calls.emplace_back(
                host, std::chrono::duration_cast<std::chrono::seconds>(ManualClock::now().time_since_epoch()).count());
            // With `takes` at zero there is no suspension, and the attempt ends at the second it
            // began.
            if (takes > 0s) co_await common::sync::sleep(testing::manual_clock(), takes);
            // An empty optional compares unequal to any index, so an unset `succeed_on` needs no
            // test of its own.
            if (succeed_on == index) co_return connector::ServerConnection{};
            // Appears in the log as "[ConnectionClosed(ErrorIO) - ServerSide] refused", the text
            // that the expectations below are built on.
            co_return std::unexpected(gateway_errors::GatewayError(
                gateway_errors::ConnectionClosed{gateway_errors::CloseReason::ErrorIO},
                gateway_errors::Side::ServerSide, false, common::errors::Error("refused")));
        };
    }
};

struct ServerAttempts : ::testing::Test {
    asio::io_context io;
    testing::LogCapture logs;
    testing::FakeMetricsRecorder metrics;
    ScriptedAttempts script;
    // Filled by sender() in sending order; the tests that loop over cases clear it themselves.
    std::vector<websocket_protocol::Message> to_client;

    // The clock belongs to no single test, so without this the time used up by one test would
    // shift the start times recorded by the next.
    void SetUp() override { ManualClock::reset(); }

    static ServerTarget target(std::vector<std::string> hosts) {
        ServerTarget where;
        where.hosts = std::move(hosts);
        where.port = 8443;
        where.path = "/web/ws";
        where.session_id = "T";
        return where;
    }
    static common::sync::Clock timing() { return testing::manual_clock(); }
    // Reports success for every message, so a failed send to the client never plays a part in
    // these results.
    SendToClient sender() {
        return [this](websocket_protocol::Message message) -> asio::awaitable<std::error_code> {
            to_client.push_back(std::move(message));
            co_return std::error_code();
        };
    }
    // Counts series, not single passes: the line is logged once when a series begins, so a series
    // of 32 passes still adds 1.
    std::size_t passes() const { return logs.count("Trying connection for seconds: 30"); }

    // Plain functions that hand the coroutines named values (g++ 12 destroys a prvalue
    // coroutine argument twice).
    ConnectResult pass(ServerTarget where) {
        common::logging::Span span;
        auto attempt = script.attempt();
        return drive(io, connect_pass(std::move(span), std::move(attempt), std::move(where)));
    }
    ConnectResult series(ServerTarget where) {
        common::logging::Span span;
        auto attempt = script.attempt();
        auto clock = timing();
        return drive(io, connect_with_retries(std::move(span), std::move(attempt), std::move(where), std::move(clock)));
    }
    // Takes the attempt as a parameter so that a test can put the real connector in place of the
    // script.
    ConnectResult to_server(ServerTarget where, ConnectAttempt attempt) {
        common::logging::Span span;
        auto clock = timing();
        auto send = sender();
        return drive(io, connect_to_server(std::move(span), std::move(attempt), std::move(where), std::move(clock),
                                           std::move(send)));
    }
    ConnectResult to_server(ServerTarget where) { return to_server(std::move(where), script.attempt()); }
};

TEST_F(ServerAttempts, APassTriesTheHostsInOrderUntilOneAnswers) {
    // Index 1 is the second host. The third must then stay untried, which the call count of 2
    // below confirms.
    script.succeed_on = 1;
    const auto result = pass(target({"a.example", "b.example", "c.example"}));
    EXPECT_TRUE(result);
    ASSERT_EQ(script.calls.size(), 2u);
    EXPECT_EQ(script.calls[1].first, "b.example");
    // Attempt numbers start at 1 and follow the position in the host list. The successful attempt
    // logs its start but no failure, hence three lines for two attempts.
    const std::vector<std::string> expected = {
        "Attempt 1: Connecting to target destination address: 'a.example' | Port: '8443' | web_url_path: '/web/ws' | "
        "target session_id: 'T'",
        "Attempt 1: Connection to host a.example failed with error: Some([ConnectionClosed(ErrorIO) - ServerSide] "
        "refused).",
        "Attempt 2: Connecting to target destination address: 'b.example' | Port: '8443' | web_url_path: '/web/ws' | "
        "target session_id: 'T'",
    };
    std::vector<std::string> lines;
    for (const auto& line : logs.lines()) {
        if (!line.message.empty() && line.message.starts_with("Attempt")) lines.push_back(line.message);
    }
    EXPECT_EQ(lines, expected);
}

TEST_F(ServerAttempts, AnEmptyHostListFailsEveryPassAtOnce) {
    const auto result = series(target({}));
    ASSERT_FALSE(result);
    // With no hosts there is no connection error to pass on, so the series reports an internal
    // error that shows the empty list.
    EXPECT_EQ(result.error().log_form(), "[Internal] All connection attempts to hosts [] failed");
    // Passes take no time here and start at seconds 0 to 31: the one ending at 30 is still
    // followed by another, the one ending at 31 is not. That makes 32 passes with 31 retries
    // between them.
    EXPECT_EQ(logs.count("Making next retry"), 31u);
}

// Passes go on one second apart while no more than 30 s have gone by when one ends; a
// pass ending at exactly 30 s is followed by another.
TEST_F(ServerAttempts, ASeriesEndsOnceAPassEndsPastItsWindow) {
    struct Case {
        std::chrono::seconds takes;
        std::vector<long> starts;
    };
    std::vector<long> every_second;
    for (long s = 0; s <= 31; ++s) every_second.push_back(s);
    // Start times follow from the duration plus the one-second pause. At 4 s a pass begins every 5
    // s; the one from 25 ends at 29 and allows another at 30, which ends at 34 and closes the
    // series. At 30 s the first pass ends exactly on the limit, so one more starts at 31; at 31 s
    // the first is already past it.
    const std::vector<Case> cases = {
        {0s, every_second},
        {4s, {0, 5, 10, 15, 20, 25, 30}},
        {30s, {0, 31}},
        {31s, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.takes.count());
        // Clock, log and script are all renewed for each case, since start times are measured from
        // zero and log lines are counted exactly.
        ManualClock::reset();
        logs.clear();
        script = ScriptedAttempts{};
        script.takes = c.takes;
        const auto result = series(target({"srv"}));
        ASSERT_FALSE(result);
        std::vector<long> starts;
        for (const auto& call : script.calls) starts.push_back(call.second);
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(logs.count("Retry timeout expired, retry give up"), 1u);
        // A retry is announced between two passes, never after the last, so there is one fewer
        // than there are passes.
        EXPECT_EQ(logs.count("Making next retry"), c.starts.size() - 1);
        EXPECT_EQ(logs.count("Connection failed. Waiting to make next connection retry: [ConnectionClosed(ErrorIO) - "
                             "ServerSide] refused"),
                  c.starts.size() - 1);
    }
}

TEST_F(ServerAttempts, TwoHostsRestartTheirNumbersInEveryPass) {
    // The calls run a, b, a, b with indexes 0 to 3, so host a fails twice and host b once before
    // the success.
    script.succeed_on = 3;  // the second host of the second pass
    const auto result = series(target({"a", "b"}));
    EXPECT_TRUE(result);
    EXPECT_EQ(logs.count("Attempt 2: Connection to host b failed with error: Some([ConnectionClosed(ErrorIO) - "
                         "ServerSide] refused)."),
              1u);
    EXPECT_EQ(logs.count("Attempt 1: Connection to host a failed with error: Some([ConnectionClosed(ErrorIO) - "
                         "ServerSide] refused)."),
              2u);
}

// A health address that answers, one that does not, and none.
TEST_F(ServerAttempts, TheHealthQuestionDecidesTheSecondSeriesAndTheAbort) {
    // Port 0 lets the system choose a free port. Nothing calls accept: the kernel completes the
    // handshake from the listen backlog, which is enough for a probe that connects.
    asio::ip::tcp::acceptor listening(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::endpoint closed;
    {
        // Binds to learn a free port and releases it at the end of the scope, which leaves an
        // address where a connect is refused.
        asio::ip::tcp::acceptor gone(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed = gone.local_endpoint();
    }
    struct Case {
        std::string name;
        std::optional<asio::ip::tcp::endpoint> health;
        bool first_time;
        std::size_t series;
        bool aborted;
        std::string status;
    };
    const std::string unreachable =
        "ORBELServerConnState=Pre-Connect, ORBELServer=Unreachable, TargetMachine=Unreachable";
    const std::string reachable = "ORBELServerConnState=Pre-Connect, ORBELServer=Unreachable, TargetMachine=Reachable";
    // Unknown health counts as a reason to try again but is reported as unreachable. A target that
    // is down gets neither a second series nor an abort, though its status is still logged. A
    // target that answers gets both.
    const std::vector<Case> cases = {
        {"unknown health", std::nullopt, true, 2, true, unreachable},
        {"target down", closed, true, 1, false, unreachable},
        {"target up", listening.local_endpoint(), false, 2, true, reachable},
    };
    // The fixture's state is shared by the cases, so everything that is counted below has to be
    // cleared first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock::reset();
        logs.clear();
        metrics.clear();
        to_client.clear();
        script = ScriptedAttempts{};
        auto where = target({"srv"});
        where.health_check_address = c.health;
        where.first_time = c.first_time;
        const auto result = to_server(std::move(where));
        ASSERT_FALSE(result);
        EXPECT_EQ(passes(), c.series);
        // Counted once for the whole connect, even when two series have failed.
        EXPECT_EQ(metrics.counter(Metric::TargetNetworkConnectionErrorCount), 1u);
        // Logged between the series, so one series gives 0 and two give 1.
        EXPECT_EQ(logs.count("Target machine is reachable or its health is unknown, retrying connection"),
                  c.series - 1);
        EXPECT_EQ(logs.count(c.status), 1u);
        ASSERT_EQ(to_client.size(), c.aborted ? 1u : 0u);
        if (c.aborted) {
            EXPECT_EQ(to_client[0].payload, *connection_abort_frame(kServerUnreachable));
        }
        EXPECT_EQ(metrics.counter(Metric::TargetUnreachableErrorCount), c.aborted ? 1u : 0u);
        // Needs both the abort and a first-time target: of the three cases, only "unknown health"
        // meets both.
        EXPECT_EQ(metrics.counter(Metric::NewConnTargetUnreachableErrorCount), c.aborted && c.first_time ? 1u : 0u);
    }
}

TEST_F(ServerAttempts, ASecondSeriesThatSucceedsSendsNoAbort) {
    // The first series uses indexes 0 to 31, so index 40 is the ninth call of the second series.
    script.succeed_on = 40;  // past the 32 passes of the first series
    const auto result = to_server(target({"srv"}));
    EXPECT_TRUE(result);
    EXPECT_EQ(passes(), 2u);
    EXPECT_TRUE(to_client.empty());
    // The status line belongs to the final failure, so a first series that failed leaves no trace
    // of it when the second succeeds.
    EXPECT_EQ(logs.count("ORBELServerConnState=Pre-Connect, ORBELServer=Unreachable, TargetMachine=Unreachable"), 0u);
}

// The connector's own attempts against a closed port: two series, then the abort.
TEST_F(ServerAttempts, AClosedPortThroughTheConnectorEndsWithTheAbort) {
    // Declared before the connector, which holds its executor, so that the pool is destroyed after
    // it.
    asio::thread_pool pool(1);
    const auto tls = std::make_shared<const common::tls::ClientTlsContext>(
        std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client), false);
    const connector::Connector connector(
        {.tls = tls, .establish_timeout = 5s, .idle_timeout = 5s, .blocking_pool = pool.get_executor()});
    std::uint16_t port = 0;
    {
        // The port is free again once this scope ends, so connects to it are refused.
        asio::ip::tcp::acceptor gone(io, {asio::ip::make_address("127.0.0.1"), 0});
        port = gone.local_endpoint().port();
    }
    auto where = target({"127.0.0.1"});
    where.port = port;
    // Refusals arrive as real socket events while the pauses between passes run on the manual
    // clock; drive() serves both in one loop. No health address is set, so a second series
    // follows.
    const auto result = to_server(std::move(where), attempt_with(connector));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(),
              gateway_errors::ErrorKind(gateway_errors::ConnectionClosed{gateway_errors::CloseReason::ErrorIO}));
    EXPECT_EQ(passes(), 2u);
    ASSERT_EQ(to_client.size(), 1u);
    // Spelled out as bytes, so a change in the encoding shows up here; a comparison with
    // connection_abort_frame() would change along with it.
    EXPECT_EQ(to_client[0].payload, testing::hex_text("0500000000000000 a201020828 000000"));
}

}  // namespace
}  // namespace kestrune::http::splicer

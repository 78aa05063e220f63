/*
 * Checks how a group of service coroutines is joined: a service that succeeds leaves the rest
 * running, while one that fails ends the whole run. Each service is a body parked at a gate and
 * wrapped so that its end is logged under its own span. A test starts the run, opens chosen gates
 * and runs the io_context until nothing is ready, then looks at the outcome, the captured log and
 * the recorded metrics. Run time comes from a manual clock, so no test waits for real time.
 */
#include "lib/gateway.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "common/observability/metrics/emit.hpp"
#include "common/sync/notify.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timer.hpp"
#include "support/run_async.hpp"

namespace kestrune::lib {
namespace {

namespace asio = boost::asio;
using common::errors::Error;
using common::logging::Level;
using common::metrics::Metric;
using testing::RecordedMetric;

// A service body that ends when the test opens its gate, with the result given.
struct Gate {
    explicit Gate(asio::any_io_executor executor) : wake(std::move(executor)) {}
    bool open = false;
    bool started = false;
    common::sync::Notify wake;
    void release() {
        // The flag is set before the wake-up, since a woken body checks it again and would go back
        // to waiting if it were still false. A gate opened before its body waits is not missed
        // either.
        open = true;
        wake.notify();
    }
};

// The gate is taken by value, so the coroutine keeps it alive even after the fixture's list is
// cleared.
asio::awaitable<ServiceResult> gated_body(std::shared_ptr<Gate> gate, ServiceResult result) {
    gate->started = true;
    while (!gate->open) co_await gate->wake.wait();
    co_return result;
}

class RunnerTest : public ::testing::Test {
protected:
    // Declared before the gates, so it is destroyed after them; they are built on its executor.
    asio::io_context io;
    testing::LogCapture logs;
    std::chrono::steady_clock::time_point start{std::chrono::seconds(1000)};
    std::vector<std::shared_ptr<Gate>> gates;
    // Empty while the run is still going. Once set, the inner result tells success from failure,
    // hence the two has_value() checks in the tests.
    std::optional<ServiceResult> outcome;

    // A plain function, not a coroutine: the gate is in the list as soon as this returns, before
    // the body has run at all.
    asio::awaitable<ServiceResult> service(std::string_view name, ServiceResult result) {
        gates.push_back(std::make_shared<Gate>(io.get_executor()));
        auto body = gated_body(gates.back(), std::move(result));
        return report_service_end(service_span(name), std::move(body));
    }

    // Starts the join of five services named A to E; B fails when `b_fails`.
    void start_run(bool b_fails) {
        // Braced initialisers are evaluated left to right, so after a first start gates[0] belongs
        // to A, gates[1] to B and gates[4] to E.
        Services services{
            service("A", {}),
            service("B", b_fails ? ServiceResult(std::unexpected(
                                       Error("No such file").context("TLS acceptor configuration failed")))
                                 : ServiceResult{}),
            service("C", {}),
            service("D", {}),
            service("E", {}),
        };
        auto manager = common::signals::SignalsManagerBuilder(io.get_executor()).build();
        // The services run 1.5 s on the manual clock.
        testing::ManualClock::reset();
        // The clock reads 1001.5 s against a start of 1000 s, which gives a run time of 1500 ms.
        testing::ManualClock::advance(start.time_since_epoch() + std::chrono::milliseconds(1500));
        asio::co_spawn(io, run_services(std::move(services), std::move(manager), testing::manual_clock(), start),
                       [this](std::exception_ptr failure, ServiceResult result) {
                           // An exception must not pass for a run that has not ended, so it is
                           // thrown on out of the io_context.
                           if (failure) std::rethrow_exception(failure);
                           outcome = std::move(result);
                       });
        testing::run_ready(io);
    }

    std::vector<std::string> lines_in(const std::string& span) {
        std::vector<std::string> out;
        for (const auto& line : logs.lines()) {
            if (line.span == span) out.push_back(line.message);
        }
        return out;
    }

    std::vector<double> gateway_time_samples(const testing::FakeMetricsRecorder& recorder) {
        std::vector<double> out;
        for (const auto& record : recorder.records()) {
            if (record.metric == Metric::GatewayTime && record.op == RecordedMetric::Op::RecordHistogram) {
                out.push_back(record.value);
            }
        }
        return out;
    }
};

TEST_F(RunnerTest, ServiceEndingEarlyLogsEndedAndTheOthersGoOn) {
    start_run(false);
    for (const auto& gate : gates) EXPECT_TRUE(gate->started) << "every service is polled";
    gates[2]->release();
    testing::run_ready(io);
    EXPECT_EQ(lines_in("C"), (std::vector<std::string>{"Ended"}));
    EXPECT_FALSE(outcome.has_value());

    // C's gate is released a second time here, which changes nothing because its body has already
    // returned.
    for (const auto& gate : gates) gate->release();
    testing::run_ready(io);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->has_value());
    for (const char* name : {"A", "B", "D", "E"})
        EXPECT_EQ(lines_in(name), (std::vector<std::string>{"Ended"})) << name;
    EXPECT_EQ(logs.messages(Level::Error), std::vector<std::string>{});
    EXPECT_EQ(logs.messages().back(), "[[[[[[[[[[[ Gateway completed ]]]]]]]]]]]");
}

TEST_F(RunnerTest, FailureCancelsTheOthersSilentlyAndStillRecordsTheRunTime) {
    const testing::FakeMetricsRecorder recorder;
    start_run(true);
    // Only B's gate opens. The other four stay shut, so an outcome can arrive only if the join
    // stops waiting for them.
    gates[1]->release();
    testing::run_ready(io);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().display(), "TLS acceptor configuration failed");
    EXPECT_EQ(lines_in("B"), (std::vector<std::string>{"Ended with error: TLS acceptor configuration failed"}));
    for (const char* name : {"A", "C", "D", "E"}) EXPECT_TRUE(lines_in(name).empty()) << name;

    const auto messages = logs.messages();
    const std::vector<std::string> tail(messages.end() - 4, messages.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Gateway ended with critical error: TLS acceptor configuration failed",
                                              "Shutting down signal manager", "Shutdown",
                                              "[[[[[[[[[[[ Gateway completed ]]]]]]]]]]]"}));
    // Both error lines keep their outermost text and carry the causes beneath it.
    std::vector<std::string> chains;
    for (const auto& line : logs.lines()) {
        if (line.level != Level::Error) continue;
        for (const auto& [name, value] : line.fields) {
            if (name == "error_chain") chains.push_back(value);
        }
    }
    // Two entries are expected: one from B's own line and one from the gateway's critical error.
    EXPECT_EQ(chains, (std::vector<std::string>(2, "TLS acceptor configuration failed: No such file")));
    EXPECT_EQ(gateway_time_samples(recorder), std::vector<double>{1500.0});
}

TEST_F(RunnerTest, BlockedRunTimeOrNoRecorderGivesNoSample) {
    {
        start_run(true);
        gates[1]->release();
        testing::run_ready(io);
        ASSERT_TRUE(outcome.has_value()) << "no recorder installed: nothing to record, nothing breaks";
    }
    // New gates are appended, so without the clear gates[1] would still be the first run's B, the
    // new B would sit at gates[6], and the second run would never end.
    outcome.reset();
    gates.clear();
    const testing::FakeMetricsRecorder recorder;
    ASSERT_TRUE(common::metrics::init_blocked_metrics({Metric::GatewayTime}).has_value());
    start_run(true);
    gates[1]->release();
    testing::run_ready(io);
    // The blocked list outlives the run, so it is reset before the assertions: a failing ASSERT
    // returns at once and would leave the metric blocked for later tests.
    common::metrics::reset_blocked_metrics_for_tests();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(gateway_time_samples(recorder).empty());
}

}  // namespace
}  // namespace kestrune::lib

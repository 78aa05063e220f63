/*
 * Checks the periodic sampling of TCP statistics: what one sample records and logs for its side,
 * when samples are taken, and how sampling copes with failures and being stopped. A scripted
 * collector replaces the socket query and a manual clock replaces real time. The fixture's tests
 * start a processor, move the clock and poll the context, then compare the collector's call count
 * with the captured logs and metrics. The context has to be polled after each move of the clock,
 * since the sampling task runs there.
 */
#include "http/websocket/tcp_stats/tcp_stats_processor.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "common/metric_catalogue/metric.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timer.hpp"
#include "support/run_async.hpp"

namespace kestrune::http::tcp_stats {
namespace {

namespace asio = boost::asio;
using common::gateway_errors::Side;
using common::logging::Level;
using common::metrics::Metric;
using testing::ManualClock;
using testing::ManualTimer;
using testing::RecordedMetric;

// Hands out scripted samples, then the last one again; counts its calls.
class ScriptedCollector final : public TcpInfoCollector {
public:
    // `script` needs at least one entry, because tcp_info takes the front without a check. `calls`
    // stays outside the collector since the processor takes ownership of the collector, so the
    // counter has to outlive both.
    explicit ScriptedCollector(std::deque<common::errors::Result<TcpInfo>> script, int* calls)
        : script_(std::move(script)), calls_(calls) {}
    common::errors::Result<TcpInfo> tcp_info(int fd) override {
        // 42 is a marker, not an open descriptor; it shows that the number given to the processor
        // reaches the collector.
        EXPECT_EQ(fd, 42);
        ++*calls_;
        auto next = std::move(script_.front());
        // The front was moved from, so it is either dropped or refilled from `next`. A script of
        // {failure, sample} fails once and then gives the sample for each later call.
        if (script_.size() > 1)
            script_.pop_front();
        else
            script_.front() = next;
        return next;
    }

private:
    std::deque<common::errors::Result<TcpInfo>> script_;
    int* calls_;
};

// What a 104-byte record gives: a round-trip time and the app-limited flag among the
// metric sources, no rates.
TcpInfo short_sample() {
    TcpInfo s;
    s.state = TcpState::TcpEstablished;
    s.rtt_ms = 1.5;
    // False is a value that is present, not a missing one: it is recorded as a histogram value of
    // 0.
    s.delivery_rate_app_limited = false;
    return s;
}

// The short sample plus both segment rates, which makes four histograms instead of two.
TcpInfo full_sample() {
    TcpInfo s = short_sample();
    s.delivery_rate_app_limited = true;
    s.data_segs_retrans_rate = 25;
    s.data_segs_loss_rate = 12.5;
    return s;
}

// Keeps the order of recording, so comparing the result also checks the order. Other operations
// are skipped, and each histogram must carry exactly the one protocol label.
std::vector<std::pair<Metric, double>> histograms(const testing::FakeMetricsRecorder& recorder) {
    std::vector<std::pair<Metric, double>> out;
    for (const auto& r : recorder.records()) {
        if (r.op != RecordedMetric::Op::RecordHistogram) continue;
        EXPECT_EQ(r.labels, (testing::RecordedLabels{{"ProtocolType", "WebSocket"}}));
        out.emplace_back(r.metric, r.value);
    }
    return out;
}

TEST(TcpStatsReport, RecordsTheHistogramsOfItsSideForTheFieldsPresent) {
    struct Case {
        Side side;
        TcpInfo sample;
        std::vector<std::pair<Metric, double>> expected;
    };
    const Case cases[] = {
        {Side::ClientSide,
         full_sample(),
         {{Metric::ClientRtt, 1.5},
          {Metric::ClientSegmentsLossRate, 12.5},
          {Metric::ClientSegmentsRetransRate, 25},
          {Metric::ClientDeliveryRateAppLimited, 1}}},
        {Side::ServerSide,
         full_sample(),
         {{Metric::TargetRtt, 1.5},
          {Metric::TargetSegmentsLossRate, 12.5},
          {Metric::TargetSegmentsRetransRate, 25},
          {Metric::TargetDeliveryRateAppLimited, 1}}},
        {Side::ServerSide, short_sample(), {{Metric::TargetRtt, 1.5}, {Metric::TargetDeliveryRateAppLimited, 0}}},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so the line count and the histograms belong to one report alone.
        testing::FakeMetricsRecorder recorder;
        testing::LogCapture capture;
        int calls = 0;
        ScriptedCollector collector({c.sample}, &calls);
        report_sample(collector, 42, c.side, common::logging::Span());
        EXPECT_EQ(histograms(recorder), c.expected);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 2U);
        EXPECT_EQ(lines[0].message, "tcp_info " + common::tcp_info::display(c.sample));
        EXPECT_EQ(lines[1].message, "tcp info");
        EXPECT_EQ(lines[1].target, "json");
    }
}

class TcpStatsProcessorTest : public ::testing::Test {
protected:
    // The clock is shared by the whole process; without the reset, a test would begin at the time
    // the previous one left behind.
    void SetUp() override { ManualClock::reset(); }
    void TearDown() override {
        // Stopping comes first, and polling then lets the cancelled waits finish, so a wait still
        // pending afterwards is a leak.
        stats_.stop();
        io_.restart();
        io_.poll();
        EXPECT_EQ(ManualTimer::waits_pending(), 0U);
    }

    void start(Side side, std::deque<common::errors::Result<TcpInfo>> script) {
        TcpStatsProcessor processor(std::chrono::seconds(60), 42, side,
                                    std::make_unique<ScriptedCollector>(std::move(script), &calls_));
        const auto parent = common::logging::Span::create(Level::Info, "test", "connection");
        stats_.start(std::move(processor), parent);
        // Lets the task reach its first timer wait before a test moves the clock; otherwise its
        // first deadline would be reckoned from the later time.
        io_.poll();
    }

    void advance(std::chrono::milliseconds by) {
        ManualClock::advance(by);
        // A poll that runs out of work leaves the context stopped, and the next one would do
        // nothing without this restart.
        io_.restart();
        io_.poll();
    }

    // Declared before stats_, which uses its executor, so the context is destroyed after it.
    asio::io_context io_;
    ConnectionStats stats_{io_.get_executor(), testing::manual_clock()};
    testing::LogCapture capture_;
    testing::FakeMetricsRecorder recorder_;
    int calls_ = 0;
};

TEST_F(TcpStatsProcessorTest, FirstSampleAfterTenSecondsThenOnePerPeriodSkippingMissedTicks) {
    start(Side::ClientSide, {short_sample()});
    advance(std::chrono::milliseconds(9999));
    EXPECT_EQ(calls_, 0);
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(calls_, 1);
    advance(std::chrono::seconds(59));
    EXPECT_EQ(calls_, 1);
    advance(std::chrono::seconds(1));
    EXPECT_EQ(calls_, 2);
    // Three and a half periods late: one sample now, then back on the original grid.
    advance(std::chrono::seconds(210));
    // The grid runs 10, 70, 130, 190, 250, 310 seconds. The clock reads 280, so three overdue
    // ticks give one sample, and the next is due 30 seconds later at 310.
    EXPECT_EQ(calls_, 3);
    advance(std::chrono::seconds(29));
    EXPECT_EQ(calls_, 3);
    advance(std::chrono::seconds(1));
    EXPECT_EQ(calls_, 4);
    EXPECT_EQ(ManualTimer::waits_pending(), 1U);

    const auto lines = capture_.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].span, "connection:stats");
    EXPECT_NE(lines[0].json.find(R"("side":"client")"), std::string::npos) << lines[0].json;
}

TEST_F(TcpStatsProcessorTest, AFailedSampleIsLoggedAndTheLoopGoesOn) {
    std::deque<common::errors::Result<TcpInfo>> script;
    script.push_back(common::errors::fail("Unexpected tcp_info len 0"));
    script.push_back(short_sample());
    start(Side::ServerSide, std::move(script));
    advance(std::chrono::seconds(10));
    EXPECT_EQ(capture_.messages(Level::Error),
              std::vector<std::string>{"An error occurred while collection tcp info: Unexpected tcp_info len 0"});
    EXPECT_TRUE(histograms(recorder_).empty());
    EXPECT_EQ(capture_.count("tcp info"), 0U);

    advance(std::chrono::seconds(60));
    EXPECT_EQ(calls_, 2);
    // The round-trip time and the app-limited flag; the failed first sample added none.
    EXPECT_EQ(histograms(recorder_).size(), 2U);
    EXPECT_EQ(capture_.count("tcp info"), 1U);
    const auto lines = capture_.lines();
    EXPECT_NE(lines.back().json.find(R"("side":"server")"), std::string::npos) << lines.back().json;
}

TEST(ConnectionStats, StoppedSamplingWaitsNoMoreAndSamplesNoMore) {
    ManualClock::reset();
    asio::io_context io;
    testing::LogCapture capture;
    int client_calls = 0;
    int server_calls = 0;
    ConnectionStats stats(io.get_executor(), testing::manual_clock());
    const common::logging::Span parent;
    stats.start(TcpStatsProcessor(std::chrono::seconds(60), 42, Side::ClientSide,
                                  std::make_unique<ScriptedCollector>(
                                      std::deque<common::errors::Result<TcpInfo>>{short_sample()}, &client_calls)),
                parent);
    stats.start(TcpStatsProcessor(std::chrono::seconds(60), 42, Side::ServerSide,
                                  std::make_unique<ScriptedCollector>(
                                      std::deque<common::errors::Result<TcpInfo>>{short_sample()}, &server_calls)),
                parent);
    // Statistics off for a side: no task.
    stats.start(std::nullopt, 43, Side::ServerSide, parent);
    testing::run_ready(io);
    // Three calls to start, but the one without a processor adds nothing to the count.
    EXPECT_EQ(stats.running(), 2U);

    ManualClock::advance(std::chrono::seconds(10));
    testing::run_ready(io);
    EXPECT_EQ(client_calls, 1);
    EXPECT_EQ(server_calls, 1);

    stats.stop();
    // Checked before the context runs again: stopping drops the tasks and their timers at once.
    EXPECT_EQ(stats.running(), 0U);
    EXPECT_EQ(ManualTimer::waits_pending(), 0U);
    // Ten whole periods, enough for a surviving loop to show itself by another sample.
    ManualClock::advance(std::chrono::seconds(600));
    testing::run_ready(io);
    EXPECT_EQ(client_calls, 1);
    EXPECT_EQ(server_calls, 1);
}

}  // namespace
}  // namespace kestrune::http::tcp_stats

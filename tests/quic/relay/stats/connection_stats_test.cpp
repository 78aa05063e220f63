#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quic/relay/stats/connection_stats.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/fake_quic.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timer.hpp"
#include "support/run_async.hpp"

namespace kestrune::quic::relay::stats {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::metrics::Metric;

QuicConnectionStats sample(std::uint64_t base) {
    QuicConnectionStats s;
    s.rtt = std::chrono::microseconds(12700);
    s.cwnd = 14720;
    s.congestion_events = base + 1;
    s.lost_bytes = base + 2;
    s.lost_packets = base + 3;
    s.sent_packets = base + 4;
    s.udp_packets_tx = base + 5;
    s.udp_packets_rx = base + 6;
    s.udp_bytes_tx = base + 7;
    s.udp_bytes_rx = base + 8;
    s.datagram_frames_tx = base + 9;
    s.datagram_frames_rx = base + 10;
    s.stream_frames_tx = base + 11;
    s.stream_frames_rx = base + 12;
    s.ack_frames_tx = base + 13;
    s.ack_frames_rx = base + 14;
    return s;
}

TEST(QuicConnectionStatsTest, DeltaNeverGoesBelowZeroAndKeepsRttAndCwnd) {
    QuicConnectionStats previous = sample(10);
    previous.lost_bytes = 100;
    const QuicConnectionStats change = delta(sample(20), previous);
    EXPECT_EQ(change.lost_bytes, 0U);
    EXPECT_EQ(change.congestion_events, 10U);
    EXPECT_EQ(change.ack_frames_rx, 10U);
    EXPECT_EQ(change.cwnd, 14720U);
    EXPECT_EQ(change.rtt, std::chrono::microseconds(12700));
}

TEST(QuicConnectionStatsTest, TextShowsValuesDeltasAndTheRemoteAddress) {
    const auto v6 = asio::ip::udp::endpoint(asio::ip::make_address("2001:db8::1"), 443);
    const std::string text = display_connection_stats(sample(0), delta(sample(0), {}), v6);
    EXPECT_TRUE(
        text.starts_with("Connection Stats { rtt: 12 ms, cwnd: 14720 bytes, congestion events: 1, congestion "
                         "events delta: 1, lost bytes: 2, lost bytes delta: 2,"))
        << text;
    EXPECT_TRUE(text.ends_with("ACK frames rx: 14, ACK frames rx delta: 14, Remote address: [2001:db8::1]:443 }"))
        << text;
}

// One leg's reporter (the client's, `pair_.first`), or with `both_legs` one reporter of the
// client's leg and the server's (`pair_.second`).
class Reporter {
public:
    explicit Reporter(std::optional<std::chrono::steady_clock::duration> period, bool both_legs = false) {
        testing::ManualClock::reset();
        pair_.first.set_stats(sample(0));
        pair_.second.set_stats(sample(100));
        std::vector<ReportedLeg<testing::fake_quic::Connection>> legs{{&pair_.first, false}};
        if (both_legs) legs.push_back({&pair_.second, true});
        reporter_.emplace(io_.get_executor(), common::logging::Span(), period, std::move(legs),
                          testing::manual_clock());
        testing::run_ready(io_);
    }
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;
    ~Reporter() {
        reporter_.reset();
        testing::run_ready(io_);
    }
    void advance_to(std::chrono::seconds at) {
        testing::ManualClock::advance(
            at - std::chrono::duration_cast<std::chrono::seconds>(testing::ManualClock::now().time_since_epoch()));
        testing::run_ready(io_);
    }
    std::size_t reports() const { return logs_.messages().size() / 2; }  // a text line and a JSON event each

    asio::io_context io_;
    testing::LogCapture logs_;
    testing::FakeMetricsRecorder metrics_;
    std::pair<testing::fake_quic::Connection, testing::fake_quic::Connection> pair_ =
        testing::fake_quic::connected_pair(io_.get_executor());
    std::optional<PeriodicLegsReporter<testing::fake_quic::Connection>> reporter_;
};

TEST(QuicConnectionStatsTest, ReportsTenSecondsInThenEveryPeriod) {
    Reporter reporter(60s);
    reporter.advance_to(9s);
    EXPECT_EQ(reporter.reports(), 0U);
    reporter.advance_to(65s);
    EXPECT_EQ(reporter.reports(), 1U);
    reporter.advance_to(75s);
    EXPECT_EQ(reporter.reports(), 2U);

    const auto lines = reporter.logs_.lines();
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_TRUE(lines[0].message.starts_with("Connection client network report: Connection Stats { rtt: 12 ms"));
    EXPECT_EQ(lines[1].message, "Connection client network report: Connection Stats");
    EXPECT_EQ(lines[1].fields.front(), (std::pair<std::string, std::string>{"report_type", "client"}));
    EXPECT_EQ(lines[1].fields.back(), (std::pair<std::string, std::string>{"network_protocol", "udp"}));
    // The first delta is the total.
    EXPECT_NE(lines[0].message.find("lost bytes: 2, lost bytes delta: 2,"), std::string::npos);
    EXPECT_NE(lines[2].message.find("lost bytes: 2, lost bytes delta: 0,"), std::string::npos);
    std::vector<double> rtt;
    for (const auto& record : reporter.metrics_.records()) {
        if (record.metric == Metric::ClientRtt) rtt.push_back(record.value);
    }
    EXPECT_EQ(rtt, (std::vector<double>{12.7, 12.7}));
    EXPECT_EQ(reporter.metrics_.counter(Metric::ClientLostBytes), 2U);
}

TEST(QuicConnectionStatsTest, LegsOfOneReporterAreReportedClientFirstEachWithItsOwnDeltas) {
    Reporter reporter(60s, true);
    for (const auto tick : {10s, 70s}) reporter.advance_to(tick);
    // Two ticks of two legs, each report a text line and a JSON event.
    const auto lines = reporter.logs_.lines();
    ASSERT_EQ(lines.size(), 8U);
    for (std::size_t tick = 0; tick < 2; ++tick) {
        EXPECT_TRUE(lines[4 * tick].message.starts_with("Connection client network report: Connection Stats {"));
        EXPECT_TRUE(lines[4 * tick + 2].message.starts_with("Connection server network report: Connection Stats {"));
    }
    EXPECT_NE(lines[0].message.find("lost bytes: 2, lost bytes delta: 2,"), std::string::npos);
    EXPECT_NE(lines[2].message.find("lost bytes: 102, lost bytes delta: 102,"), std::string::npos);
    EXPECT_NE(lines[6].message.find("lost bytes: 102, lost bytes delta: 0,"), std::string::npos);
}

TEST(QuicConnectionStatsTest, NoPeriodNoReport) {
    Reporter reporter(std::nullopt);
    reporter.advance_to(3600s);
    EXPECT_EQ(reporter.reports(), 0U);
    EXPECT_TRUE(reporter.metrics_.records().empty());
}

}  // namespace
}  // namespace kestrune::quic::relay::stats

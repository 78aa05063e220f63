/*
 * Drives metrics setup from configuration to output: what is stored and logged without an
 * endpoint, what arrives at a local UDP socket with one, and which operations and labels
 * registration hands to a recorder. The settings and the recorder are process-wide state, so
 * settings go in before the reporter starts or metrics are registered. A log capture is opened
 * ahead of the call whose lines it checks.
 */
#include "common/observability/metrics_setup/setup.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/observability/metrics/emit.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/metrics_fixture.hpp"
#include "support/udp_sink.hpp"

namespace kestrune::common::metrics {
namespace {

using config::MetricsReporterStatsdConfig;
using config::SocketAddress;
using kestrune::testing::FakeMetricsRecorder;
using kestrune::testing::LogCapture;
using kestrune::testing::RecordedMetric;
using logging::Level;
using Op = RecordedMetric::Op;
using kestrune::testing::RecordedLabels;

using MetricsSetup = kestrune::testing::MetricsTest;

// Merges two levels in the order the lines were captured, so a test can compare how they
// interleave. Asking for messages level by level would lose that order.
std::vector<std::string> info_and_debug(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
        if (line.level == Level::Info || line.level == Level::Debug) out.push_back(line.message);
    }
    return out;
}

TEST_F(MetricsSetup, WithoutEndpointsStoresTheDimensionsAndInstallsNothing) {
    LogCapture logs;
    MetricsReporterStatsdConfig config;
    config.additional_dimensions = OwnedLabels{{"Region", "north"}};
    auto guard = init_metrics_reporter(config);
    ASSERT_TRUE(guard) << guard.error().alternate();
    // The result has two layers: the outer one tells failure from success, the inner one whether a
    // reporter was started. No endpoint means success with nothing inside.
    EXPECT_FALSE(guard->has_value());
    EXPECT_EQ(current_recorder(), nullptr);
    EXPECT_EQ(global_additional_dimensions(), (OwnedLabels{{"Region", "north"}}));
    EXPECT_EQ(info_and_debug(logs),
              (std::vector<std::string>{"No metrics reporter selected", "Additional metrics dimensions available: 1",
                                        "Additional dimensions: [(\"Region\", \"north\")]"}));
    EXPECT_EQ(logs.lines().at(0).target, "kestrune_lib::common::metrics");

    // The second call carries no dimensions, so the check after it shows that a refused call
    // leaves the stored ones as they were.
    const auto again = init_metrics_reporter(MetricsReporterStatsdConfig{});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "Double metrics initialization");
    EXPECT_EQ(global_additional_dimensions(), (OwnedLabels{{"Region", "north"}}));
}

TEST_F(MetricsSetup, WithAnEndpointReportsTheLastSnapshotWhenTheGuardGoes) {
    const auto sink = testing::UdpSink::open(false);
    ASSERT_TRUE(sink);

    LogCapture logs;
    ASSERT_TRUE(init_blocked_metrics({}));
    // With the tenant dimension off, the expected datagram goes from ProtocolType straight to
    // Region, although the counter call below also passes a Tenant label.
    ASSERT_TRUE(init_include_tenant_dimension(false));
    MetricsReporterStatsdConfig config;
    config.endpoints = {SocketAddress{sink->address(), sink->port()}};
    // The process recorder outlives the test: a region of its own keeps the key fresh on a repeat.
    static int run = 0;
    const std::string region = "eu" + std::to_string(run++);
    config.additional_dimensions = OwnedLabels{{"Region", region}};
    {
        // The guard lives in this block alone. Its destruction at the closing brace sends out the
        // last count, so receiving has to wait until after the block.
        auto guard = init_metrics_reporter(config);
        ASSERT_TRUE(guard) << guard.error().alternate();
        ASSERT_TRUE(guard->has_value());
        const Label labels[] = {protocol_label(ProtocolType::WebSocket), {"Tenant", "t1"}};
        increment_counter(Metric::ClientNetworkIn, labels, 5120);
    }
    const auto received = sink->receive_one(std::chrono::seconds(5));
    ASSERT_TRUE(received);
    const std::string& datagram = *received;
    // A substring search leaves the text around this metric free to vary.
    EXPECT_NE(datagram.find("ClientNetworkIn:5120|c|#ProtocolType:WebSocket,Region:" + region), std::string::npos)
        << datagram;

    const auto infos = logs.messages(Level::Info);
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0], "Initialize metrics reporter: 'Statsd Metrics Reporter'");
    EXPECT_EQ(infos[1], "Additional metrics dimensions available: 1");
    EXPECT_EQ(infos[2], "Received shutdown signal, ending metrics thread");
}

TEST_F(MetricsSetup, RegistersUnderTheProtocolAndDimensionsSkippingBlockedOnes) {
    // Stores dimensions and blocked metrics directly, so registration can be tested without
    // starting a reporter.
    store_settings(false, {{"Region", "north"}, {"Stage", "beta"}}, MetricSet{Metric::GatewayTime});
    const std::vector<Metric> list = {Metric::ClientNetworkIn, Metric::GatewayTime, Metric::CurrentNetworkConnections,
                                      Metric::TargetRtt};
    struct Case {
        std::optional<ProtocolType> protocol;
        RecordedLabels labels;
        std::string debug;
    };
    for (const Case& c :
         {Case{ProtocolType::Quic, {{"ProtocolType", "QUIC"}, {"Region", "north"}, {"Stage", "beta"}}, "Some(Quic)"},
          Case{std::nullopt, {{"Region", "north"}, {"Stage", "beta"}}, "None"}}) {
        // Fresh capture and recorder per case keep the first case's entries out of the second's
        // counts.
        LogCapture logs;
        FakeMetricsRecorder recorder;
        register_metrics(list, c.protocol);
        const auto records = recorder.records();
        // Four metrics are listed and GatewayTime is blocked, which leaves three records in list
        // order: counter, gauge, histogram.
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0].op, Op::RegisterCounter);
        EXPECT_EQ(records[1].op, Op::RegisterGauge);
        EXPECT_EQ(records[2].op, Op::RegisterHistogram);
        for (const auto& r : records) EXPECT_EQ(r.labels, c.labels);
        EXPECT_EQ(logs.messages(Level::Debug),
                  (std::vector<std::string>{
                      "Registering metric: 'ClientNetworkIn (type: Counter)' (protocol: '" + c.debug + "')",
                      "Skipping blocked metric 'GatewayTime (type: Histogram)'",
                      "Registering metric: 'CurrentNetworkConnections (type: Gauge)' (protocol: '" + c.debug + "')",
                      "Registering metric: 'TargetRtt (type: Histogram)' (protocol: '" + c.debug + "')"}));
    }
    LogCapture logs;
    register_metrics(list, ProtocolType::Http);  // no recorder: only the lines
    // Three registrations and one skip make four lines, so the logging does not depend on a
    // recorder being there.
    EXPECT_EQ(logs.messages(Level::Debug).size(), 4u);
}

}  // namespace
}  // namespace kestrune::common::metrics

/*
 * Checks the metric catalogue and the functions that pass metric updates on to the current
 * recorder. The catalogue tests compare names, positions and kinds with values written out here
 * and need no setup. The MetricsFront tests send updates through the free functions and read back
 * what a FakeMetricsRecorder saw, or check that nothing goes wrong when there is none. They share
 * process-wide state, the set of blocked metrics, which can be given only once between resets, so
 * their fixture clears it around each test.
 */
#include "common/metrics/metric.hpp"

#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/metrics/emit.hpp"
#include "support/fake_metrics_recorder.hpp"

namespace {

using kestrune::common::metrics::display;
using kestrune::common::metrics::get_type;
using kestrune::common::metrics::HttpTargetType;
using kestrune::common::metrics::Metric;
using kestrune::common::metrics::MetricIter;
using kestrune::common::metrics::MetricSet;
using kestrune::common::metrics::MetricType;
using kestrune::common::metrics::name;
namespace metrics = kestrune::common::metrics;

TEST(MetricCatalogue, HasOneHundredFortyNineDistinctNamesInOrder) {
    std::set<std::string> names;
    std::size_t count = 0;
    for (Metric m : MetricIter{}) {
        // The set drops repeated names, so its size matches the count only if all the names
        // differ.
        names.emplace(name(m));
        // Ties index_of to the iteration: the first metric has index 0 and each next one is higher
        // by exactly one.
        EXPECT_EQ(metrics::index_of(m), count) << name(m);
        ++count;
    }
    EXPECT_EQ(count, 149u);
    EXPECT_EQ(names.size(), 149u);

    // Both ends of the catalogue are fixed by name, so a metric added before the first or after
    // the last is noticed here.
    EXPECT_EQ(MetricIter::get(0), Metric::CertificateErrorCount);
    EXPECT_EQ(MetricIter::get(148), Metric::TargetUnreachableErrorCount);
    EXPECT_EQ(MetricIter::get(149), std::nullopt);
    // The largest std::size_t must be refused like any other index past the end, without wrapping
    // round to a valid one.
    EXPECT_EQ(MetricIter::get(static_cast<std::size_t>(-1)), std::nullopt);
}

TEST(MetricCatalogue, KeepsTheIrregularNamesAndOrder) {
    // These names don't follow one pattern (4XX but 5xx, a small v2, Err for Error), so they are
    // compared letter by letter to keep anyone from tidying them up.
    EXPECT_EQ(name(Metric::GatewayHttpCode4XXCount), "GatewayHttpCode4XXCount");
    EXPECT_EQ(name(Metric::TargetHttpCode5xxCount), "TargetHttpCode5xxCount");
    EXPECT_EQ(name(Metric::ProxyProtocolv2ParseSuccessCount), "ProxyProtocolv2ParseSuccessCount");
    EXPECT_EQ(name(Metric::SessionResolverClientForbidden), "SessionResolverClientForbidden");
    EXPECT_EQ(name(Metric::CloseConnectionServiceInternalErrCount), "CloseConnectionServiceInternalErrCount");
    EXPECT_EQ(metrics::to_str(Metric::ClientNetworkIn), "ClientNetworkIn");
    // The order is not alphabetical here, and the positions must stay as they are.
    EXPECT_LT(metrics::index_of(Metric::ClientFailureLoginProtocolErrorCount),
              metrics::index_of(Metric::ClientFailureLoginInvalidSessionIdCount));
    EXPECT_LT(metrics::index_of(Metric::ClientNetworkOut), metrics::index_of(Metric::ClientMessageReceptionTimeoutCount));
}

TEST(MetricCatalogue, KindsAreTwelveGaugesTwentyThreeHistogramsAndTheRestCounters) {
    const std::set<Metric> gauges{
        Metric::CurrentConnectedClients,       Metric::CurrentConnectedClientsByTenant,
        Metric::CurrentNetworkConnections,     Metric::GatewayCpuUtilizationSystem,
        Metric::GatewayCpuUtilizationUser,     Metric::GatewayLoadAverageOneMin,
        Metric::GatewayLoadAverageFiveMin,     Metric::GatewayLoadAverageFifteenMin,
        Metric::GatewayNumOpenFileDescriptors, Metric::GatewayNumThreads,
        Metric::GatewayRamMemoryUsed,          Metric::GatewayVirtualMemoryUsed,
    };
    const std::set<Metric> histograms{
        Metric::ClientCongestionEvents,
        Metric::ClientCongestionWindow,
        Metric::ClientConnectionRequestTime,
        Metric::ClientDeliveryRateAppLimited,
        Metric::ClientRequestReceptionTime,
        Metric::ClientRtt,
        Metric::ClientSegmentsLossRate,
        Metric::ClientSegmentsRetransRate,
        Metric::CloseConnectionServiceUniqueSessionsSubscribed,
        Metric::ConfirmConnectionClosureResponseTime,
        Metric::ConnectionTime,
        Metric::ControlConduitResolverResponseTime,
        Metric::GatewayTime,
        Metric::LatencyOverhead,
        Metric::ListPendingCloseConnectionsResponseTime,
        Metric::SessionResolverResponseTime,
        Metric::TargetCongestionEvents,
        Metric::TargetCongestionWindow,
        Metric::TargetDeliveryRateAppLimited,
        Metric::TargetHttpResponseTime,
        Metric::TargetRtt,
        Metric::TargetSegmentsLossRate,
        Metric::TargetSegmentsRetransRate,
    };
    // Guards the lists themselves: an entry repeated by mistake would otherwise just disappear
    // from its set.
    ASSERT_EQ(gauges.size(), 12u);
    ASSERT_EQ(histograms.size(), 23u);
    std::size_t counters = 0;
    for (Metric m : MetricIter{}) {
        // Whatever is in neither list must be a counter, so the loop checks the kind of every
        // metric and not only of the listed ones.
        const MetricType expected = gauges.contains(m)       ? MetricType::Gauge
                                    : histograms.contains(m) ? MetricType::Histogram
                                                             : MetricType::Counter;
        EXPECT_EQ(get_type(m), expected) << name(m);
        counters += expected == MetricType::Counter ? 1 : 0;
    }
    // The three kinds add up to the whole catalogue: 12 + 23 + 114 = 149.
    EXPECT_EQ(counters, 114u);
}

TEST(MetricCatalogue, DisplaysNameAndKind) {
    EXPECT_EQ(display(Metric::ClientNetworkIn), "ClientNetworkIn (type: Counter)");
    EXPECT_EQ(display(Metric::GatewayNumThreads), "GatewayNumThreads (type: Gauge)");
    // Formatting a metric through fmt must agree with display, including the kind in brackets.
    EXPECT_EQ(fmt::format("{}", Metric::TargetRtt), "TargetRtt (type: Histogram)");
    EXPECT_EQ(fmt::format("{}", MetricType::Gauge), "Gauge");
}

TEST(HttpTargetTypeText, DebugAndLabelForms) {
    struct Case {
        HttpTargetType type;
        std::string_view debug;
        std::string_view label;
    };
    // The label is a text of its own: Orbel is written in capitals there, while the other two
    // types read the same in both forms.
    for (const Case c : {Case{HttpTargetType::Orbel, "Orbel", "ORBEL"},
                         Case{HttpTargetType::StaticWebServer, "StaticWebServer", "StaticWebServer"},
                         Case{HttpTargetType::ControlConduit, "ControlConduit", "ControlConduit"}}) {
        EXPECT_EQ(metrics::debug_text(c.type), c.debug);
        EXPECT_EQ(metrics::label_value(c.type), c.label);
    }
}

// Fixture for tests that touch the blocked set. The set outlives a test and refuses a second
// initialization, so one left behind would make a later init_blocked_metrics fail and silence
// metrics that other tests expect to see.
class MetricsFront : public ::testing::Test {
protected:
    void SetUp() override { metrics::reset_blocked_metrics_for_tests(); }
    // Clearing again at the end keeps a set given in the test body from reaching tests that don't
    // use this fixture.
    void TearDown() override { metrics::reset_blocked_metrics_for_tests(); }
};

TEST_F(MetricsFront, WithoutRecorderUpdatesHaveNoEffect) {
    // With a recorder still in place the calls below would reach it and the test would show
    // nothing, so it stops here in that case.
    ASSERT_EQ(metrics::current_recorder(), nullptr);
    // There is nothing to read back: the test passes when both calls return normally.
    metrics::increment_counter(Metric::ClientNetworkIn);
    metrics::record_histogram(Metric::TargetRtt, {}, 1.5);
}

TEST_F(MetricsFront, PassesMetricLabelsAndValueToTheRecorder) {
    // Constructing the fake is all it takes for the updates below to reach it; it has to be in
    // scope before the first of them.
    kestrune::testing::FakeMetricsRecorder recorder;
    const metrics::Label labels[] = {{"ProtocolType", "QUIC"}, {"Tenant", "t1"}};
    metrics::increment_counter(Metric::ClientNetworkIn, labels, 42);
    metrics::set_gauge(Metric::GatewayNumThreads, {}, 8.0);
    // The gauge steps are given no amount, and only their operation is checked below.
    metrics::increment_gauge(Metric::CurrentConnectedClients, labels);
    metrics::decrement_gauge(Metric::CurrentConnectedClients, labels);
    metrics::record_histogram(Metric::TargetRtt, labels, 0.25);

    using Op = kestrune::testing::RecordedMetric::Op;
    const auto records = recorder.records();
    // The checks below index up to records[4], so a shorter list must end the test first.
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].op, Op::IncrementCounter);
    EXPECT_EQ(records[0].metric, Metric::ClientNetworkIn);
    // The count goes in as the integer 42 and is read back as a floating-point value, in the same
    // field that holds 0.25 for the histogram.
    EXPECT_EQ(records[0].value, 42.0);
    // Comparing whole vectors checks the order of the labels as well as their texts.
    const std::vector<std::pair<std::string, std::string>> expected{{"ProtocolType", "QUIC"}, {"Tenant", "t1"}};
    EXPECT_EQ(records[0].labels, expected);
    EXPECT_EQ(records[1].op, Op::SetGauge);
    // Empty labels at the call must arrive as an empty list.
    EXPECT_TRUE(records[1].labels.empty());
    EXPECT_EQ(records[2].op, Op::IncrementGauge);
    EXPECT_EQ(records[3].op, Op::DecrementGauge);
    EXPECT_EQ(records[4].op, Op::RecordHistogram);
    EXPECT_EQ(records[4].value, 0.25);
}

TEST_F(MetricsFront, BlockedSetIsWrittenOnceAndSilencesItsMetrics) {
    kestrune::testing::FakeMetricsRecorder recorder;
    EXPECT_FALSE(metrics::is_blocked(Metric::GatewayTime)) << "nothing is blocked before the set is given";

    // The result is true on success and carries an error otherwise; the checks after it mean
    // nothing if the set was not taken.
    ASSERT_TRUE(metrics::init_blocked_metrics(MetricSet{Metric::GatewayTime, Metric::ClientRtt}));
    EXPECT_TRUE(metrics::is_blocked(Metric::GatewayTime));
    EXPECT_TRUE(metrics::is_blocked(Metric::ClientRtt));
    EXPECT_FALSE(metrics::is_blocked(Metric::TargetRtt));

    // Even an empty set counts as a second attempt. If it were accepted, it would unblock
    // everything.
    const auto again = metrics::init_blocked_metrics(MetricSet{});
    // The error is read on the next line and exists only if the call failed, hence the assertion.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "Double initialization of blocked metrics");
    EXPECT_TRUE(metrics::is_blocked(Metric::GatewayTime)) << "the second attempt must not replace the set";

    // Three updates go in, and the two for blocked metrics must be dropped before the recorder,
    // which leaves only TargetRtt.
    metrics::record_histogram(Metric::GatewayTime, {}, 10.0);
    metrics::record_histogram(Metric::ClientRtt, {}, 10.0);
    metrics::record_histogram(Metric::TargetRtt, {}, 10.0);
    const auto records = recorder.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].metric, Metric::TargetRtt);
}

TEST(MetricSetTest, ListsMembersInCatalogueOrder) {
    MetricSet set{Metric::TargetUnreachableErrorCount, Metric::CertificateErrorCount, Metric::GatewayTime};
    // GatewayTime is already a member, so this insert must not count it twice.
    set.insert(Metric::GatewayTime);
    EXPECT_EQ(set.size(), 3u);
    // The initializer starts with the metric at index 148, yet the list starts with the one at
    // index 0.
    EXPECT_EQ(set.to_vector(),
              (std::vector<Metric>{Metric::CertificateErrorCount, Metric::GatewayTime,
                                   Metric::TargetUnreachableErrorCount}));
    set.erase(Metric::GatewayTime);
    EXPECT_FALSE(set.contains(Metric::GatewayTime));
}

}  // namespace

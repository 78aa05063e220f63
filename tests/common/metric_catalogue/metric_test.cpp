/*
 * Pins the metric catalogue down as a fixed table: its length, its order, the exact spelling of
 * the less regular names and the kind of every metric. The tests walk MetricIter and compare what
 * name, index_of and get_type return with numbers and sets written out here, so adding, moving or
 * retyping a metric means changing these expectations too. The rest covers the text forms and the
 * listing order of MetricSet. Each test builds its own values and shares nothing with the others.
 */
#include "common/metric_catalogue/metric.hpp"

#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestrune::common::metrics {
namespace {

TEST(MetricCatalogue, HasOneHundredFortyNineDistinctNamesInOrder) {
    std::set<std::string> names;
    std::size_t count = 0;
    for (Metric m : MetricIter{}) {
        // Two metrics with the same text would collapse into one entry, leaving the set smaller
        // than the count.
        names.emplace(name(m));
        // Positions must run from 0 without gaps, in the order of iteration.
        EXPECT_EQ(index_of(m), count) << name(m);
        ++count;
    }
    EXPECT_EQ(count, 149u);
    EXPECT_EQ(names.size(), 149u);

    EXPECT_EQ(MetricIter::get(0), Metric::CertificateErrorCount);
    EXPECT_EQ(MetricIter::get(148), Metric::TargetUnreachableErrorCount);
    // With 149 metrics the last valid index is 148, so 149 is the first one past the end.
    EXPECT_EQ(MetricIter::get(149), std::nullopt);
    // The cast gives the largest std::size_t; a bounds check that added one to the index would
    // wrap to 0 and accept it.
    EXPECT_EQ(MetricIter::get(static_cast<std::size_t>(-1)), std::nullopt);
}

TEST(MetricCatalogue, KeepsTheIrregularNamesAndOrder) {
    // The capital XX here and the small xx in the next name are both intended.
    EXPECT_EQ(name(Metric::GatewayHttpCode4XXCount), "GatewayHttpCode4XXCount");
    EXPECT_EQ(name(Metric::TargetHttpCode5xxCount), "TargetHttpCode5xxCount");
    EXPECT_EQ(name(Metric::ProxyProtocolv2ParseSuccessCount), "ProxyProtocolv2ParseSuccessCount");
    EXPECT_EQ(name(Metric::SessionResolverClientForbidden), "SessionResolverClientForbidden");
    EXPECT_EQ(name(Metric::CloseConnectionServiceInternalErrCount), "CloseConnectionServiceInternalErrCount");
    EXPECT_EQ(to_str(Metric::ClientNetworkIn), "ClientNetworkIn");
    // Neither of these two pairs is alphabetical (Protocol before Invalid, Network before
    // Message), so sorting the catalogue by name would break them.
    EXPECT_LT(index_of(Metric::ClientFailureLoginProtocolErrorCount),
              index_of(Metric::ClientFailureLoginInvalidSessionIdCount));
    EXPECT_LT(index_of(Metric::ClientNetworkOut), index_of(Metric::ClientMessageReceptionTimeoutCount));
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
    // A metric listed twice vanishes silently in a set, so the sizes are checked before the sets
    // are relied on.
    ASSERT_EQ(gauges.size(), 12u);
    ASSERT_EQ(histograms.size(), 23u);
    std::size_t counters = 0;
    for (Metric m : MetricIter{}) {
        // A metric in neither set is expected to be a counter, so a new gauge or histogram must be
        // added above.
        const MetricType expected = gauges.contains(m)       ? MetricType::Gauge
                                    : histograms.contains(m) ? MetricType::Histogram
                                                             : MetricType::Counter;
        EXPECT_EQ(get_type(m), expected) << name(m);
        counters += expected == MetricType::Counter ? 1 : 0;
    }
    // 149 - 12 - 23 = 114; a metric put in both sets would make it 115.
    EXPECT_EQ(counters, 114u);
}

TEST(MetricCatalogue, DisplaysNameAndKind) {
    EXPECT_EQ(display(Metric::ClientNetworkIn), "ClientNetworkIn (type: Counter)");
    EXPECT_EQ(display(Metric::GatewayNumThreads), "GatewayNumThreads (type: Gauge)");
    // The fmt formatter of a metric gives the same form as display, while a kind on its own prints
    // as the bare word.
    EXPECT_EQ(fmt::format("{}", Metric::TargetRtt), "TargetRtt (type: Histogram)");
    EXPECT_EQ(fmt::format("{}", MetricType::Gauge), "Gauge");
}

TEST(HttpTargetTypeText, DebugAndLabelForms) {
    struct Case {
        HttpTargetType type;
        std::string_view debug;
        std::string_view label;
    };
    // Only Orbel has a label that differs from its debug text.
    for (const Case c : {Case{HttpTargetType::Orbel, "Orbel", "ORBEL"},
                         Case{HttpTargetType::StaticWebServer, "StaticWebServer", "StaticWebServer"},
                         Case{HttpTargetType::ControlConduit, "ControlConduit", "ControlConduit"}}) {
        EXPECT_EQ(debug_text(c.type), c.debug);
        EXPECT_EQ(label_value(c.type), c.label);
    }
}

TEST(MetricSetTest, ListsMembersInCatalogueOrder) {
    MetricSet set{Metric::TargetUnreachableErrorCount, Metric::CertificateErrorCount, Metric::GatewayTime};
    // Inserting a member again changes nothing: the size stays 3.
    set.insert(Metric::GatewayTime);
    EXPECT_EQ(set.size(), 3u);
    // The order comes from the catalogue, not from the initializer, which names the last metric
    // first.
    EXPECT_EQ(set.to_vector(), (std::vector<Metric>{Metric::CertificateErrorCount, Metric::GatewayTime,
                                                    Metric::TargetUnreachableErrorCount}));
    set.erase(Metric::GatewayTime);
    EXPECT_FALSE(set.contains(Metric::GatewayTime));
}

}  // namespace
}  // namespace kestrune::common::metrics

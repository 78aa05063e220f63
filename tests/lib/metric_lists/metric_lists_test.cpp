#include "lib/metric_lists/metric_lists.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using kestrune::common::metrics::index_of;
using kestrune::common::metrics::Metric;
using kestrune::common::metrics::MetricIter;
using kestrune::common::metrics::MetricSet;
using namespace kestrune::lib::metric_lists;
using List = std::vector<Metric>;

std::size_t position(const List& list, Metric m) {
    return static_cast<std::size_t>(std::find(list.begin(), list.end(), m) - list.begin());
}

// The catalogue's values from `first` to `last`, both included.
List catalogue_range(Metric first, Metric last) {
    List out;
    for (std::size_t i = index_of(first); i <= index_of(last); ++i) out.push_back(*MetricIter::get(i));
    return out;
}

List concat(std::initializer_list<List> parts) {
    List out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

MetricSet as_set(const List& list) {
    MetricSet set;
    set.insert_all(list);
    return set;
}

TEST(MetricListBuilders, HaveTheirSizesAndNoDuplicates) {
    struct Case {
        const char* name;
        List list;
        std::size_t size;
        Metric first;
        Metric last;
    };
    const Case cases[] = {
        {"quic", build_quic_metric(), 47, Metric::ClientConnectionRequestCount, Metric::TargetUnreachableErrorCount},
        {"ws", build_ws_metrics(), 50, Metric::ClientConnectionRequestCount, Metric::TargetUnreachableErrorCount},
        {"http", build_http_metrics(), 23, Metric::CertificateErrorCount, Metric::TargetNetworkConnectionErrorCount},
        {"control conduit", build_control_conduit_resolver_metrics(), 5,
         Metric::ControlConduitResolverConnectionErrorCount, Metric::ControlConduitResolverSuccessCount},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.list.size(), c.size);
        EXPECT_EQ(c.list.front(), c.first);
        EXPECT_EQ(c.list.back(), c.last);
        EXPECT_EQ(as_set(c.list).size(), c.size) << "a metric is listed twice";
    }
}

TEST(MetricListBuilders, ClientLoginFailuresPutInvalidSessionIdBeforeProtocolError) {
    const List quic = build_quic_metric();
    for (const List& list : {quic, build_ws_metrics()}) {
        EXPECT_EQ(position(list, Metric::ClientFailureLoginInvalidSessionIdCount) + 1,
                  position(list, Metric::ClientFailureLoginProtocolErrorCount));
        // The same first 17 in both lists.
        EXPECT_EQ(List(list.begin(), list.begin() + 17), List(quic.begin(), quic.begin() + 17));
        EXPECT_EQ(list[16], Metric::ClientFailureLoginUnsupervisedUserConnectionCount);
    }
    // The catalogue has them the other way round.
    EXPECT_LT(index_of(Metric::ClientFailureLoginProtocolErrorCount),
              index_of(Metric::ClientFailureLoginInvalidSessionIdCount));
    const List ws = build_ws_metrics();
    EXPECT_EQ(position(ws, Metric::ClientNetworkIn), 17u);
    EXPECT_EQ(position(ws, Metric::ClientMessageReceptionTimeoutCount), 19u);
}

TEST(MetricListBuilders, TcpStatisticsAppendFourOnlyWithAPeriod) {
    const List client_tail{Metric::ClientDeliveryRateAppLimited, Metric::ClientRtt, Metric::ClientSegmentsLossRate,
                           Metric::ClientSegmentsRetransRate};
    const List target_tail{Metric::TargetDeliveryRateAppLimited, Metric::TargetRtt, Metric::TargetSegmentsLossRate,
                           Metric::TargetSegmentsRetransRate};
    const List base = build_http_metrics();

    List list = base;
    add_tcp_client_metrics(std::nullopt, list);
    add_tcp_target_metrics(std::nullopt, list);
    EXPECT_EQ(list, base);

    add_tcp_client_metrics(60s, list);
    EXPECT_EQ(list, concat({base, client_tail}));
    add_tcp_target_metrics(60s, list);
    EXPECT_EQ(list, concat({base, client_tail, target_tail}));
}

// The start-up plan: each switch alone against the plan with every switch off.
struct PlanRow {
    const char* name;
    std::function<void(MetricSwitches&)> turn_on;
    List http;        // appended when on
    List quic;
    List websocket;
    List unlabelled;
    List blocked_when_off;
};

std::vector<PlanRow> plan_rows() {
    const List d1 = catalogue_range(Metric::ChannelFailureLoginAuthenticationFailedCount, Metric::ChannelSuccessfulLoginCount);
    const List d2 = catalogue_range(Metric::NewConnClientFailureLoginAuthenticationFailedCount,
                                    Metric::NewConnTargetUnreachableErrorCount);
    const List d3{Metric::SplicerEndWithErrorCount, Metric::SplicerEndWithOkCount};
    const List d4 = catalogue_range(Metric::ConnectionInitiatedBadInputNotMainChannelErrorCount,
                                    Metric::ConnectionInitiatedSuccessCount);
    const List first_resolved{Metric::SessionFirstTimeResolvedCount};
    const List heavy{Metric::ClientAddressMultipleRequestCount, Metric::ClientAddressUniqueMultipleRequestCount};
    const List tenant{Metric::CurrentConnectedClientsByTenant};
    const List login{Metric::LoginNotificationErrorCount};

    const List detailed_http{Metric::SessionFirstTimeResolvedCount, Metric::ClientHttpRequestCount};
    const List detailed_quic = concat(
        {d2, {Metric::ClientClosedConnectionCount, Metric::TargetClosedConnectionCount}, d3, first_resolved, d4});
    const List detailed_ws = concat({d1, d2, d3, first_resolved, d4});
    const List detailed_unlabelled{Metric::ConnectionThrottledAlwaysCount, Metric::ConnectionThrottledCpuCount};
    const List load_averages{Metric::GatewayLoadAverageOneMin, Metric::GatewayLoadAverageFiveMin,
                             Metric::GatewayLoadAverageFifteenMin};

    return {
        {"send_login_notifications", [](MetricSwitches& s) { s.send_login_notifications = true; }, {}, login, login, {},
         login},
        {"enable_ip_heavy_hitters", [](MetricSwitches& s) { s.enable_ip_heavy_hitters = true; }, heavy, heavy, heavy,
         {}, {}},
        {"gateway quic stats", [](MetricSwitches& s) { s.gateway_quic_connections_stats_period = 60s; }, {},
         {Metric::ClientCongestionEvents, Metric::ClientCongestionWindow, Metric::ClientRtt}, {}, {}, {}},
        {"orbel quic stats", [](MetricSwitches& s) { s.orbel_quic_connections_stats_period = 60s; }, {},
         {Metric::TargetCongestionEvents, Metric::TargetCongestionWindow, Metric::TargetRtt}, {}, {}, {}},
        {"gateway tcp stats", [](MetricSwitches& s) { s.gateway_tcp_connections_stats_period = 60s; }, {}, {},
         {Metric::ClientDeliveryRateAppLimited, Metric::ClientRtt, Metric::ClientSegmentsLossRate,
          Metric::ClientSegmentsRetransRate},
         {}, {}},
        {"orbel tcp stats", [](MetricSwitches& s) { s.orbel_tcp_connections_stats_period = 60s; }, {}, {},
         {Metric::TargetDeliveryRateAppLimited, Metric::TargetRtt, Metric::TargetSegmentsLossRate,
          Metric::TargetSegmentsRetransRate},
         {}, {}},
        {"enable_detailed_metrics", [](MetricSwitches& s) { s.enable_detailed_metrics = true; }, detailed_http,
         detailed_quic, detailed_ws, detailed_unlabelled,
         concat({detailed_http, detailed_quic, detailed_ws, detailed_unlabelled, load_averages})},
        {"control_conduit_enabled", [](MetricSwitches& s) { s.control_conduit_enabled = true; },
         build_control_conduit_resolver_metrics(), {}, {}, {}, build_control_conduit_resolver_metrics()},
        {"include_tenant_dimension", [](MetricSwitches& s) { s.include_tenant_dimension = true; }, {}, tenant, tenant,
         {}, tenant},
    };
}

TEST(MetricPlan, EverySwitchOff) {
    const MetricPlan plan = build_metric_plan(MetricSwitches{});
    EXPECT_EQ(plan.http, build_http_metrics());
    EXPECT_EQ(plan.quic, build_quic_metric());
    EXPECT_EQ(plan.websocket, build_ws_metrics());
    EXPECT_EQ(plan.unlabelled, (List{Metric::TargetTlsCertificateTimeInvalidAcceptedCount, Metric::GatewayTime}));
    MetricSet blocked;
    for (const auto& row : plan_rows()) blocked.insert_all(row.blocked_when_off);
    EXPECT_EQ(plan.blocked.to_vector(), blocked.to_vector());
    EXPECT_EQ(plan.blocked.size(), 53u);
}

TEST(MetricPlan, EachSwitchOnAlone) {
    const MetricPlan off = build_metric_plan(MetricSwitches{});
    for (const auto& row : plan_rows()) {
        SCOPED_TRACE(row.name);
        MetricSwitches switches;
        row.turn_on(switches);
        const MetricPlan plan = build_metric_plan(switches);
        EXPECT_EQ(plan.http, concat({off.http, row.http}));
        EXPECT_EQ(plan.quic, concat({off.quic, row.quic}));
        EXPECT_EQ(plan.websocket, concat({off.websocket, row.websocket}));
        EXPECT_EQ(plan.unlabelled, concat({off.unlabelled, row.unlabelled}));

        MetricSet expected_blocked = off.blocked;
        for (Metric m : row.blocked_when_off) expected_blocked.erase(m);
        EXPECT_EQ(plan.blocked.to_vector(), expected_blocked.to_vector());
    }
}

TEST(MetricPlan, EverySwitchOnExtendsInRowOrderAndBlocksNothing) {
    MetricSwitches switches;
    const auto rows = plan_rows();
    for (const auto& row : rows) row.turn_on(switches);
    const MetricPlan plan = build_metric_plan(switches);
    List http = build_http_metrics(), quic = build_quic_metric(), ws = build_ws_metrics();
    List unlabelled{Metric::TargetTlsCertificateTimeInvalidAcceptedCount, Metric::GatewayTime};
    for (const auto& row : rows) {
        http = concat({http, row.http});
        quic = concat({quic, row.quic});
        ws = concat({ws, row.websocket});
        unlabelled = concat({unlabelled, row.unlabelled});
    }
    EXPECT_EQ(plan.http, http);
    EXPECT_EQ(plan.quic, quic);
    EXPECT_EQ(plan.websocket, ws);
    EXPECT_EQ(plan.unlabelled, unlabelled);
    EXPECT_TRUE(plan.blocked.empty()) << "the load averages are blocked only with detailed metrics off";
    for (Metric m : {Metric::GatewayLoadAverageOneMin, Metric::GatewayLoadAverageFiveMin,
                     Metric::GatewayLoadAverageFifteenMin}) {
        for (const List* list : {&plan.http, &plan.quic, &plan.websocket, &plan.unlabelled}) {
            EXPECT_EQ(position(*list, m), list->size());
        }
    }
}

}  // namespace

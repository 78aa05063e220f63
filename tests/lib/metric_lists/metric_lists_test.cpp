/*
 * Checks how a set of switches becomes a plan: one metric list per protocol, one list without a
 * protocol, and a set of blocked metrics. The MetricsAtStartUp tests take a plan through storing
 * the settings and registering its lists, then read back what a fake recorder saw. The
 * MetricListBuilders tests look at the content and order of single lists. The MetricPlan tests
 * compare whole plans with the table that plan_rows returns, which says what each switch appends
 * and what is blocked without it. The order of the table's rows is part of what is expected.
 */
#include "lib/metric_lists/metric_lists.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/observability/metrics_setup/setup.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/metrics_fixture.hpp"

namespace {

namespace metrics = kestrune::common::metrics;
using namespace std::chrono_literals;
using kestrune::common::metrics::index_of;
using kestrune::common::metrics::kProtocolTypeLabel;
using kestrune::common::metrics::Metric;
using kestrune::common::metrics::MetricIter;
using kestrune::common::metrics::MetricSet;
using kestrune::common::metrics::ProtocolType;
using namespace kestrune::lib::metric_lists;
using List = std::vector<Metric>;

bool contains(const List& list, Metric m) { return std::find(list.begin(), list.end(), m) != list.end(); }

// The catalogue's values from `first` to `last`, both included.
List catalogue_range(Metric first, Metric last) {
    List out;
    // The loop walks indexes, so the result has the catalogue's order and depends on index_of and
    // MetricIter::get agreeing. With `first` equal to `last` it gives one metric, with `first`
    // after `last` an empty list. What get returns is dereferenced without a check, so both ends
    // must be real catalogue values.
    for (std::size_t i = index_of(first); i <= index_of(last); ++i) out.push_back(*MetricIter::get(i));
    return out;
}

// Keeps the order of the parts and any repeats: {a, b}, {} and {a} give a, b, a. A comparison with
// the result therefore also checks the order of a list and how often a metric stands in it.
List concat(std::initializer_list<List> parts) {
    List out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The ProtocolType tag of each registration of a metric: "HTTP", "QUIC", "WebSocket",
// or "" for none. A multiset, so that a metric registered twice under a tag shows.
using Tags = std::multiset<std::string>;
const Tags kAllThree{"HTTP", "QUIC", "WebSocket"};
const Tags kQuicAndWs{"QUIC", "WebSocket"};

// What an operator finds registered once the gateway started: the plan goes through the
// steps start-up takes (the blocked set stored, then each list registered under its
// protocol), and each registered metric is given with its tags.
class MetricsAtStartUp : public kestrune::testing::MetricsTest {
protected:
    // Gives a map with an entry only for metrics that reached the recorder, so a metric that was
    // blocked or stood in no list has no key at all. The steps depend on their order: settings
    // cleared, blocked set stored, recorder made, and only then the lists registered.
    static std::map<Metric, Tags> registered(const MetricSwitches& switches) {
        // The settings are not held by this fixture and outlast a call, while the table test below
        // calls this once per row. Without the reset a row could see the blocked set of the row
        // before it.
        metrics::reset_metric_settings_for_tests();
        const MetricPlan plan = build_metric_plan(switches);
        store_settings(switches.include_tenant_dimension, {}, plan.blocked);
        // Nothing hands the recorder to register_metrics, yet the result is built from its
        // records, so it has to exist before the first registration and stay alive until the
        // records are read.
        const kestrune::testing::FakeMetricsRecorder recorder;
        metrics::register_metrics(plan.http, ProtocolType::Http);
        metrics::register_metrics(plan.quic, ProtocolType::Quic);
        metrics::register_metrics(plan.websocket, ProtocolType::WebSocket);
        metrics::register_metrics(plan.unlabelled, std::nullopt);
        std::map<Metric, Tags> out;
        for (const auto& record : recorder.records()) {
            // Stays empty when the record has no protocol label, which is how a metric from the
            // unlabelled list ends up with {""}. A metric registered for QUIC and for WebSocket
            // comes as two records and ends up with both tags under one key.
            std::string tag;
            for (const auto& [label, value] : record.labels) {
                if (label == kProtocolTypeLabel) tag = value;
            }
            out[record.metric].insert(tag);
        }
        return out;
    }
};

// Each row starts from default switches, turns on at most what it names, and looks at one metric
// only. Other metrics that the same switch brings in do not affect the row; the MetricPlan tests
// below cover whole lists.
TEST_F(MetricsAtStartUp, EachMetricIsRegisteredOnceUnderEachOfItsProtocols) {
    using Switch = std::function<void(MetricSwitches&)>;
    const Switch none = [](MetricSwitches&) {};
    struct Case {
        const char* name;
        Switch turn_on;
        Metric metric;
        Tags tags;  // empty: not registered
    };
    // An empty tag set covers two situations. Metrics such as LoginNotificationErrorCount are in
    // the blocked set while their switch is off; ClientRtt is not blocked, but without a
    // statistics period no list takes it.
    const Case cases[] = {
        // Every switch off: the lists of each protocol.
        {"shared by every protocol", none, Metric::ClientNetworkIn, kAllThree},
        {"shared by every protocol", none, Metric::TargetNetworkConnectionErrorCount, kAllThree},
        {"resolver outcome", none, Metric::SessionResolverSuccessCount, kAllThree},
        {"client connection head", none, Metric::ClientConnectionRequestCount, kQuicAndWs},
        {"client login failure", none, Metric::ClientFailureLoginUnsupervisedUserConnectionCount, kQuicAndWs},
        {"target unreachable", none, Metric::TargetUnreachableErrorCount, kQuicAndWs},
        {"QUIC only", none, Metric::ClientHandshakeFailureCount, {"QUIC"}},
        {"QUIC only", none, Metric::TargetLostPackets, {"QUIC"}},
        {"WebSocket only", none, Metric::ClientMessageReceptionTimeoutCount, {"WebSocket"}},
        {"WebSocket only", none, Metric::TargetMessageReceptionTimeoutCount, {"WebSocket"}},
        {"HTTP and WebSocket", none, Metric::TargetHttpCode5xxCount, {"HTTP", "WebSocket"}},
        {"HTTP and WebSocket", none, Metric::GatewayHttpCode4XXCount, {"HTTP", "WebSocket"}},
        {"HTTP only", none, Metric::CertificateErrorCount, {"HTTP"}},
        {"HTTP only", none, Metric::TargetHttpResponseTime, {"HTTP"}},
        {"no protocol", none, Metric::GatewayTime, {""}},
        {"no protocol", none, Metric::TargetTlsCertificateTimeInvalidAcceptedCount, {""}},
        {"blocked", none, Metric::LoginNotificationErrorCount, {}},
        {"blocked", none, Metric::ControlConduitResolverSuccessCount, {}},
        {"blocked", none, Metric::CurrentConnectedClientsByTenant, {}},
        {"blocked", none, Metric::ChannelSuccessfulLoginCount, {}},
        {"statistics off", none, Metric::ClientRtt, {}},
        // Each switch on.
        {"login notifications", [](MetricSwitches& s) { s.send_login_notifications = true; },
         Metric::LoginNotificationErrorCount, kQuicAndWs},
        {"heavy hitters", [](MetricSwitches& s) { s.enable_ip_heavy_hitters = true; },
         Metric::ClientAddressUniqueMultipleRequestCount, kAllThree},
        {"gateway QUIC statistics",
         [](MetricSwitches& s) { s.gateway_quic_connections_stats_period = 60s; },
         Metric::ClientRtt,
         {"QUIC"}},
        {"orbel QUIC statistics",
         [](MetricSwitches& s) { s.orbel_quic_connections_stats_period = 60s; },
         Metric::TargetCongestionWindow,
         {"QUIC"}},
        {"gateway TCP statistics",
         [](MetricSwitches& s) { s.gateway_tcp_connections_stats_period = 60s; },
         Metric::ClientRtt,
         {"WebSocket"}},
        {"both client statistics",
         [](MetricSwitches& s) {
             // Each period adds ClientRtt to the list of its own protocol, so the two together
             // give the metric two tags, where the rows with a single period expect one.
             s.gateway_quic_connections_stats_period = 60s;
             s.gateway_tcp_connections_stats_period = 60s;
         },
         Metric::ClientRtt, kQuicAndWs},
        {"orbel TCP statistics",
         [](MetricSwitches& s) { s.orbel_tcp_connections_stats_period = 60s; },
         Metric::TargetSegmentsLossRate,
         {"WebSocket"}},
        {"detailed",
         [](MetricSwitches& s) { s.enable_detailed_metrics = true; },
         Metric::ChannelSuccessfulLoginCount,
         {"WebSocket"}},
        {"detailed",
         [](MetricSwitches& s) { s.enable_detailed_metrics = true; },
         Metric::ClientHttpRequestCount,
         {"HTTP"}},
        {"detailed", [](MetricSwitches& s) { s.enable_detailed_metrics = true; }, Metric::SessionFirstTimeResolvedCount,
         kAllThree},
        {"detailed",
         [](MetricSwitches& s) { s.enable_detailed_metrics = true; },
         Metric::ClientClosedConnectionCount,
         {"QUIC"}},
        {"detailed",
         [](MetricSwitches& s) { s.enable_detailed_metrics = true; },
         Metric::ConnectionThrottledCpuCount,
         {""}},
        {"control conduit",
         [](MetricSwitches& s) { s.control_conduit_enabled = true; },
         Metric::ControlConduitResolverResponseTime,
         {"HTTP"}},
        {"tenant dimension", [](MetricSwitches& s) { s.include_tenant_dimension = true; },
         Metric::CurrentConnectedClientsByTenant, kQuicAndWs},
    };
    for (const auto& c : cases) {
        // Several rows share a name, "detailed" for one, so the metric's name is added to tell
        // them apart in a failure message.
        SCOPED_TRACE(::testing::Message() << c.name << ": " << metrics::name(c.metric));
        MetricSwitches switches;
        c.turn_on(switches);
        const auto found = registered(switches);
        // A metric that was not registered has no entry, so the lookup can give end(). The
        // comparison below turns that into an empty tag set, which is what the rows for
        // unregistered metrics expect.
        const auto at = found.find(c.metric);
        EXPECT_EQ(at == found.end() ? Tags{} : at->second, c.tags);
    }
}

// With every switch on, every list is at its longest: still no metric is registered
// twice under one protocol (the recorder would count its key twice).
TEST_F(MetricsAtStartUp, EverySwitchOnRegistersNoMetricTwiceUnderOneProtocol) {
    // The switches are set by hand here, not through plan_rows, so a new switch has to be added in
    // both places for "every switch" to stay true.
    MetricSwitches switches;
    switches.send_login_notifications = true;
    switches.enable_ip_heavy_hitters = true;
    switches.gateway_quic_connections_stats_period = 60s;
    switches.orbel_quic_connections_stats_period = 60s;
    switches.gateway_tcp_connections_stats_period = 60s;
    switches.orbel_tcp_connections_stats_period = 60s;
    switches.enable_detailed_metrics = true;
    switches.control_conduit_enabled = true;
    switches.include_tenant_dimension = true;
    const auto found = registered(switches);
    // With an empty map the loop below would pass without having compared anything.
    ASSERT_FALSE(found.empty());
    for (const auto& [metric, tags] : found) {
        // Turning the multiset into a set drops repeats, so the sizes differ exactly when a tag
        // occurs twice: {"QUIC", "QUIC"} has size 2 and becomes a set of size 1.
        EXPECT_EQ(std::set<std::string>(tags.begin(), tags.end()).size(), tags.size()) << metrics::name(metric);
    }
}

// QUIC and WebSocket register the client login failures in one order, which puts
// InvalidSessionId before ProtocolError (the catalogue has them the other way round).
TEST(MetricListBuilders, QuicAndWebSocketListTheClientLoginFailuresInOneOrder) {
    // Picks the metrics by the start of their name and keeps their relative order, which is what
    // the test compares. A name that has the prefix further inside, not at its start, is left out.
    const auto login_failures = [](const List& list) {
        List out;
        std::copy_if(list.begin(), list.end(), std::back_inserter(out),
                     [](Metric m) { return metrics::name(m).starts_with("ClientFailureLogin"); });
        return out;
    };
    const List quic = login_failures(build_quic_metric());
    EXPECT_EQ(login_failures(build_ws_metrics()), quic);
    const auto invalid_session = std::find(quic.begin(), quic.end(), Metric::ClientFailureLoginInvalidSessionIdCount);
    // This has to come before the check of the next element: stepping past end() is undefined, and
    // ASSERT leaves the test here when the metric is missing. The second ASSERT protects the
    // dereference in the last line in the same way.
    ASSERT_NE(invalid_session, quic.end());
    ASSERT_NE(invalid_session + 1, quic.end());
    EXPECT_EQ(*(invalid_session + 1), Metric::ClientFailureLoginProtocolErrorCount);
}

// The base list only stands for content that is already there; the table in plan_rows expects
// these statistics in the WebSocket list, not in the HTTP one.
TEST(MetricListBuilders, TcpStatisticsAppendFourOnlyWithAPeriod) {
    const List client_tail{Metric::ClientDeliveryRateAppLimited, Metric::ClientRtt, Metric::ClientSegmentsLossRate,
                           Metric::ClientSegmentsRetransRate};
    const List target_tail{Metric::TargetDeliveryRateAppLimited, Metric::TargetRtt, Metric::TargetSegmentsLossRate,
                           Metric::TargetSegmentsRetransRate};
    const List base = build_http_metrics();

    // One list goes through all four calls, so the checks build on each other. Without a period
    // both calls leave it as it was; then the client call appends its four metrics, and the target
    // call its four after those, which makes eight more than `base`.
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
    List http;  // appended when on
    List quic;
    List websocket;
    List unlabelled;
    // Metrics that are in the blocked set while the switch is off and leave it when the switch is
    // turned on. Empty for a switch whose metrics are merely absent when it is off, as with the
    // statistics periods.
    List blocked_when_off;
};

// The rows stand in the order in which a plan appends when several switches are on. For QUIC with
// everything on, that is one login metric, two heavy hitters, three client statistics, three
// target statistics, and then the detailed metrics. Moving a row changes what the last MetricPlan
// test expects.
std::vector<PlanRow> plan_rows() {
    // Taken as a stretch of the catalogue, not spelled out: a metric added to the catalogue
    // between the two ends becomes expected here at once, and the plan has to append it too.
    const List d1 = catalogue_range(Metric::ChannelFailureLoginAuthenticationFailedCount,
                                    Metric::ChannelSuccessfulLoginCount);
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
    // QUIC and WebSocket share d2, d3, the first-resolved count and d4, in that order. QUIC has
    // the two closed-connection counts between d2 and d3, while WebSocket starts with d1 and has
    // no closed-connection counts.
    const List detailed_quic = concat(
        {d2, {Metric::ClientClosedConnectionCount, Metric::TargetClosedConnectionCount}, d3, first_resolved, d4});
    const List detailed_ws = concat({d1, d2, d3, first_resolved, d4});
    const List detailed_unlabelled{Metric::ConnectionThrottledAlwaysCount, Metric::ConnectionThrottledCpuCount};
    // Blocked without detailed metrics, but appended to no list when the switch is on. They
    // therefore appear only in the last column of the detailed row.
    const List load_averages{Metric::GatewayLoadAverageOneMin, Metric::GatewayLoadAverageFiveMin,
                             Metric::GatewayLoadAverageFifteenMin};

    // The last column of the detailed row has repeats, since SessionFirstTimeResolvedCount alone
    // comes from three of the joined lists. The tests only insert that column into a MetricSet or
    // erase it from one, so its order and repeats carry no meaning there.
    return {
        {"send_login_notifications",
         [](MetricSwitches& s) { s.send_login_notifications = true; },
         {},
         login,
         login,
         {},
         login},
        {"enable_ip_heavy_hitters",
         [](MetricSwitches& s) { s.enable_ip_heavy_hitters = true; },
         heavy,
         heavy,
         heavy,
         {},
         {}},
        {"gateway quic stats",
         [](MetricSwitches& s) { s.gateway_quic_connections_stats_period = 60s; },
         {},
         {Metric::ClientCongestionEvents, Metric::ClientCongestionWindow, Metric::ClientRtt},
         {},
         {},
         {}},
        {"orbel quic stats",
         [](MetricSwitches& s) { s.orbel_quic_connections_stats_period = 60s; },
         {},
         {Metric::TargetCongestionEvents, Metric::TargetCongestionWindow, Metric::TargetRtt},
         {},
         {},
         {}},
        {"gateway tcp stats",
         [](MetricSwitches& s) { s.gateway_tcp_connections_stats_period = 60s; },
         {},
         {},
         {Metric::ClientDeliveryRateAppLimited, Metric::ClientRtt, Metric::ClientSegmentsLossRate,
          Metric::ClientSegmentsRetransRate},
         {},
         {}},
        {"orbel tcp stats",
         [](MetricSwitches& s) { s.orbel_tcp_connections_stats_period = 60s; },
         {},
         {},
         {Metric::TargetDeliveryRateAppLimited, Metric::TargetRtt, Metric::TargetSegmentsLossRate,
          Metric::TargetSegmentsRetransRate},
         {},
         {}},
        {"enable_detailed_metrics", [](MetricSwitches& s) { s.enable_detailed_metrics = true; }, detailed_http,
         detailed_quic, detailed_ws, detailed_unlabelled,
         concat({detailed_http, detailed_quic, detailed_ws, detailed_unlabelled, load_averages})},
        {"control_conduit_enabled",
         [](MetricSwitches& s) { s.control_conduit_enabled = true; },
         build_control_conduit_resolver_metrics(),
         {},
         {},
         {},
         build_control_conduit_resolver_metrics()},
        {"include_tenant_dimension",
         [](MetricSwitches& s) { s.include_tenant_dimension = true; },
         {},
         tenant,
         tenant,
         {},
         tenant},
    };
}

// Fixes the starting point for the other two plan tests: the protocol lists are exactly what their
// builders give, and the blocked set is the union of the last column over all rows.
TEST(MetricPlan, EverySwitchOff) {
    const MetricPlan plan = build_metric_plan(MetricSwitches{});
    EXPECT_EQ(plan.http, build_http_metrics());
    EXPECT_EQ(plan.quic, build_quic_metric());
    EXPECT_EQ(plan.websocket, build_ws_metrics());
    // The parentheses around the list are needed because the preprocessor does not treat braces as
    // grouping and would split the macro's argument at the comma.
    EXPECT_EQ(plan.unlabelled, (List{Metric::TargetTlsCertificateTimeInvalidAcceptedCount, Metric::GatewayTime}));
    MetricSet blocked;
    // Rows may name the same metric more than once, so the expectation is gathered in a set. Both
    // sides are then compared through to_vector, which makes the order of insertion here
    // irrelevant.
    for (const auto& row : plan_rows()) blocked.insert_all(row.blocked_when_off);
    EXPECT_EQ(plan.blocked.to_vector(), blocked.to_vector());
}

TEST(MetricPlan, EachSwitchOnAlone) {
    const MetricPlan off = build_metric_plan(MetricSwitches{});
    for (const auto& row : plan_rows()) {
        SCOPED_TRACE(row.name);
        MetricSwitches switches;
        row.turn_on(switches);
        const MetricPlan plan = build_metric_plan(switches);
        // Putting the list with everything off in front checks two things at once: the base part
        // is unchanged, and the new metrics stand at the end in the row's order. An empty cell
        // demands an unchanged list. For send_login_notifications, QUIC and WebSocket grow by one
        // metric each while HTTP stays equal.
        EXPECT_EQ(plan.http, concat({off.http, row.http}));
        EXPECT_EQ(plan.quic, concat({off.quic, row.quic}));
        EXPECT_EQ(plan.websocket, concat({off.websocket, row.websocket}));
        EXPECT_EQ(plan.unlabelled, concat({off.unlabelled, row.unlabelled}));

        // Starts from the blocked set with everything off and takes out only this row's metrics,
        // so a switch that also unblocked another row's metric would fail here.
        MetricSet expected_blocked = off.blocked;
        for (Metric m : row.blocked_when_off) expected_blocked.erase(m);
        EXPECT_EQ(plan.blocked.to_vector(), expected_blocked.to_vector());
    }
}

TEST(MetricPlan, EverySwitchOnExtendsInRowOrderAndBlocksNothing) {
    MetricSwitches switches;
    const auto rows = plan_rows();
    // Each turn_on sets only its own field, so applying all of them to one object leaves every
    // switch of the table on.
    for (const auto& row : rows) row.turn_on(switches);
    const MetricPlan plan = build_metric_plan(switches);
    List http = build_http_metrics(), quic = build_quic_metric(), ws = build_ws_metrics();
    List unlabelled{Metric::TargetTlsCertificateTimeInvalidAcceptedCount, Metric::GatewayTime};
    // Appends the rows from top to bottom, so this also fails when the plan adds the right metrics
    // but handles the switches in another order.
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
    for (Metric m :
         {Metric::GatewayLoadAverageOneMin, Metric::GatewayLoadAverageFiveMin, Metric::GatewayLoadAverageFifteenMin}) {
        // Being unblocked does not put a metric in the plan: the load averages must be missing
        // from all four lists even with every switch on.
        for (const List* list : {&plan.http, &plan.quic, &plan.websocket, &plan.unlabelled}) {
            EXPECT_FALSE(contains(*list, m));
        }
    }
}

}  // namespace

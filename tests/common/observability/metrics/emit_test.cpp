/*
 * Follows a metric update from the emit functions to the recorder, and checks the parts that this
 * path rests on. An emission joins the caller's labels, filtered by the tenant switch, with the
 * stored dimensions, and passes the result on as a key. The tests therefore also cover key
 * equality and hashing, the settings that can be stored once, and the cap on tenant names.
 * Settings and recorder are shared by the process, which is why the fixture clears them around
 * each test that uses it.
 */
#include "common/observability/metrics/emit.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/metric_catalogue/key.hpp"
#include "common/observability/metrics/settings.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/metrics_fixture.hpp"

namespace kestrune::common::metrics {
namespace {

using kestrune::testing::FakeMetricsRecorder;
using kestrune::testing::LogCapture;
using kestrune::testing::RecordedMetric;
using Op = RecordedMetric::Op;

using EmitFront = kestrune::testing::MetricsTest;

// The caller's labels come first in the order given, then the stored dimensions in theirs.
// Repeated dimension keys are neither merged nor overwritten. With the tenant switch off, the
// label whose key is exactly "Tenant" is left out, while a lower-case "tenant" passes as an
// ordinary label.
TEST_F(EmitFront, BuildsKeysFromOwnLabelsTenantSwitchAndDimensions) {
    struct Case {
        const char* what;
        std::vector<Label> own;
        bool include_tenant;
        OwnedLabels dimensions;
        OwnedLabels expected;
    };
    const Label quic = protocol_label(ProtocolType::Quic);
    const Label ws = protocol_label(ProtocolType::WebSocket);
    const std::vector<Case> cases = {
        {"nothing", {}, false, {}, {}},
        {"protocol then dimensions",
         {quic},
         false,
         {{"Region", "north"}, {"Stage", "beta"}},
         {{"ProtocolType", "QUIC"}, {"Region", "north"}, {"Stage", "beta"}}},
        {"dimensions alone", {}, false, {{"Region", "north"}}, {{"Region", "north"}}},
        {"duplicate dimension keys stay apart", {}, false, {{"A", "1"}, {"A", "2"}}, {{"A", "1"}, {"A", "2"}}},
        {"tenant kept",
         {ws, {"Tenant", "t1"}},
         true,
         {{"A", "1"}},
         {{"ProtocolType", "WebSocket"}, {"Tenant", "t1"}, {"A", "1"}}},
        {"tenant dropped", {ws, {"Tenant", "t1"}}, false, {{"A", "1"}}, {{"ProtocolType", "WebSocket"}, {"A", "1"}}},
        {"only the exact key is the tenant", {{"tenant", "t1"}}, false, {}, {{"tenant", "t1"}}},
        {"target type follows the protocol",
         {protocol_label(ProtocolType::Http), {"HttpTargetType", "ORBEL"}},
         false,
         {{"Region", "eu"}},
         {{"ProtocolType", "HTTP"}, {"HttpTargetType", "ORBEL"}, {"Region", "eu"}}},
    };
    for (const Case& c : cases) {
        // The settings accept one store, so without this reset the second case would fail in
        // store_settings.
        reset_metric_settings_for_tests();
        store_settings(c.include_tenant, c.dimensions);
        // Created anew for each case, so records[0] belongs to the case being checked.
        FakeMetricsRecorder recorder;
        increment_counter(Metric::ClientNetworkIn, c.own, 3);
        const auto records = recorder.records();
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records[0].metric, Metric::ClientNetworkIn) << c.what;
        EXPECT_EQ(records[0].value, 3.0) << c.what;
        kestrune::testing::RecordedLabels expected(c.expected.begin(), c.expected.end());
        EXPECT_EQ(records[0].labels, expected) << c.what;
    }
}

// Four calls, one for each update kind other than the counter, must arrive as four records in the
// order of the calls, with the given amounts unchanged.
TEST_F(EmitFront, PassesEachUpdateKindToTheRecorder) {
    FakeMetricsRecorder recorder;
    const Label labels[] = {protocol_label(ProtocolType::Quic)};
    set_gauge(Metric::GatewayNumThreads, {}, 8.0);
    increment_gauge(Metric::CurrentConnectedClients, labels);
    decrement_gauge(Metric::CurrentConnectedClients, labels, 2.0);
    record_histogram(Metric::TargetRtt, labels, 0.25);
    const auto records = recorder.records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].op, Op::SetGauge);
    EXPECT_EQ(records[1].op, Op::IncrementGauge);
    EXPECT_EQ(records[2].op, Op::DecrementGauge);
    EXPECT_EQ(records[2].value, 2.0);
    EXPECT_EQ(records[3].op, Op::RecordHistogram);
    EXPECT_EQ(records[3].value, 0.25);
}

TEST_F(EmitFront, BlockedMetricsAndAMissingRecorderEmitNothing) {
    increment_counter(Metric::ClientNetworkIn);  // no recorder, no settings: nothing happens
    store_settings(false, {}, MetricSet{Metric::GatewayTime});
    FakeMetricsRecorder recorder;
    record_histogram(Metric::GatewayTime, {}, 10.0);
    // The control: this metric is not blocked, so the single record shows that the recorder was
    // working and that the block dropped the other update.
    record_histogram(Metric::TargetRtt, {}, 10.0);
    const auto records = recorder.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].metric, Metric::TargetRtt);
}

TEST(MetricKeyTest, ViewAndKeyAgreeOnHashEqualityAndDisplay) {
    const Label own[] = {protocol_label(ProtocolType::Quic)};
    const OwnedLabels tail = {{"Region", "north"}};
    // The view takes its labels in two parts, the caller's and the stored tail, while the key
    // displays them as one list. Hash and equality must not depend on where that split falls.
    const MetricKeyView view(Metric::ClientNetworkIn, own, tail);
    const MetricKey key(view);
    EXPECT_EQ(key.display(), "Key(ClientNetworkIn, [ProtocolType = QUIC, Region = north])");
    EXPECT_EQ(MetricKey(Metric::GatewayTime, {}).display(), "Key(GatewayTime)");
    EXPECT_EQ(view.hash(), key.hash());
    EXPECT_TRUE(view.equals(key));

    std::unordered_set<MetricKey, MetricKeyHash, MetricKeyEqual> set{key};
    // Looks up a stored key by view, without building a MetricKey first. This works only while the
    // view and the key hash alike, since the hash chooses the bucket before equality is asked.
    EXPECT_TRUE(set.find(view) != set.end());
    // Same texts split differently, another metric, another order: different keys.
    const OwnedLabels shifted = {{"ProtocolTypeQ", "UIC"}, {"Region", "north"}};
    // Holds the same two labels the other way round. Label order is part of a key's identity, so
    // this is a different key.
    const OwnedLabels swapped = {{"Region", "north"}, {"ProtocolType", "QUIC"}};
    for (const MetricKeyView& other :
         {MetricKeyView(Metric::ClientNetworkIn, {}, shifted), MetricKeyView(Metric::ClientNetworkOut, own, tail),
          MetricKeyView(Metric::ClientNetworkIn, {}, swapped)}) {
        // The shifted key runs together to the same characters, "ProtocolTypeQ" + "UIC" against
        // "ProtocolType" + "QUIC". A comparison of joined text would wrongly call them equal; the
        // boundary between name and value has to count.
        EXPECT_FALSE(other.equals(key));
        EXPECT_TRUE(set.find(other) == set.end());
    }
}

// For each length from 0 to 40, equal labels must match, and a change of one byte at any position
// must not. A comparison that took bytes in blocks and missed some at the end would fail here,
// with the length and position printed.
TEST(MetricKeyTest, TextsOfEveryLengthDifferAtEveryByte) {
    for (std::size_t n = 0; n <= 40; ++n) {
        const std::string text(n, 'x');
        // The text is used once as a label name and once as a value, so both sides of a label are
        // covered.
        const MetricKey key(Metric::ClientNetworkIn, {{text, "v"}, {"k", text}});
        const Label same[] = {{text, "v"}, {"k", text}};
        EXPECT_TRUE(MetricKeyView(Metric::ClientNetworkIn, same, {}).equals(key)) << n;
        EXPECT_EQ(MetricKeyView(Metric::ClientNetworkIn, same, {}).hash(), key.hash()) << n;
        for (std::size_t at = 0; at < n; ++at) {
            std::string other = text;
            other[at] = 'y';
            const Label in_key[] = {{other, "v"}, {"k", text}};
            const Label in_value[] = {{text, "v"}, {"k", other}};
            // Equality alone is checked for the changed texts, because different keys may share a
            // hash.
            EXPECT_FALSE(MetricKeyView(Metric::ClientNetworkIn, in_key, {}).equals(key)) << n << " at " << at;
            EXPECT_FALSE(MetricKeyView(Metric::ClientNetworkIn, in_value, {}).equals(key)) << n << " at " << at;
        }
    }
}

using WriteOnceSettings = kestrune::testing::MetricsTest;

// A second store reports an error and changes nothing. Each of the three settings refuses on its
// own and with its own message.
TEST_F(WriteOnceSettings, SecondStoreFailsAndKeepsTheFirst) {
    store_settings(true, {{"Region", "north"}}, MetricSet{Metric::GatewayTime});

    const auto blocked = init_blocked_metrics(MetricSet{});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().display(), "Double initialization of blocked metrics");
    const auto tenant = init_include_tenant_dimension(false);
    ASSERT_FALSE(tenant);
    EXPECT_EQ(tenant.error().display(), "Double initialization of include tenant dimension");
    const auto dimensions = init_additional_dimensions({});
    ASSERT_FALSE(dimensions);
    EXPECT_EQ(dimensions.error().display(), "Double metrics initialization");

    // The values tried second were an empty set, false and no dimensions, so these checks would
    // fail if a refused store had still written its value.
    EXPECT_TRUE(is_metric_blocked(Metric::GatewayTime));
    EXPECT_FALSE(is_metric_blocked(Metric::TargetRtt));
    EXPECT_TRUE(is_tenant_dimension_included());
    EXPECT_EQ(global_additional_dimensions(), (OwnedLabels{{"Region", "north"}}));
}

// The blocked set may be read before it is stored and then counts as empty. The other two settings
// stop the process in that state, as the next test shows.
TEST_F(WriteOnceSettings, NothingIsBlockedBeforeTheSetIsStored) {
    EXPECT_FALSE(is_metric_blocked(Metric::GatewayTime));
}

TEST_F(WriteOnceSettings, ReadingUnstoredSettingsStopsTheProcess) {
    // In this style the test program is started again for each death test instead of just being
    // forked, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)is_tenant_dimension_included(), "init metrics has been called before");
    EXPECT_DEATH((void)global_additional_dimensions(), "init metrics has been called before");
    // An emission with a recorder but without stored dimensions meets the same stop.
    EXPECT_DEATH(
        {
            struct Null final : Recorder {
                // The overrides do nothing, so the expected stop has to come from reading the
                // settings, not from the recorder.
                void register_counter(const MetricKeyView&) override {}
                void register_gauge(const MetricKeyView&) override {}
                void register_histogram(const MetricKeyView&) override {}
                void increment_counter(const MetricKeyView&, std::uint64_t) override {}
                void update_gauge(const MetricKeyView&, GaugeUpdate) override {}
                void record_histogram(const MetricKeyView&, double) override {}
            };
            set_recorder(std::make_shared<Null>());
            increment_counter(Metric::ClientNetworkIn);
        },
        "init metrics has been called before");
}

// With a limit of 3, the tenants a, b and c take the places. The repeated a uses none, d and e are
// answered with "other", and the final b is still let through because it was admitted before the
// limit was reached.
TEST(TenantAdmissionTest, AdmitsUpToTheLimitThenAnswersOtherWithOneWarning) {
    LogCapture logs;
    TenantAdmission admission(3);
    const std::vector<std::string> tenants = {"a", "b", "a", "c", "d", "e", "b"};
    std::vector<std::string> admitted;
    for (const auto& t : tenants) admitted.emplace_back(admission.admit(t));
    EXPECT_EQ(admitted, (std::vector<std::string>{"a", "b", "a", "c", "other", "other", "b"}));
    EXPECT_EQ(admission.admitted(), 3u);
    // Two tenants were refused, yet the warning is given once.
    EXPECT_EQ(logs.messages(logging::Level::Warn).size(), 1u);
}

}  // namespace
}  // namespace kestrune::common::metrics

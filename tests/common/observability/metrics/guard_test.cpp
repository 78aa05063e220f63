/*
 * Checks that a gauge guard raises its gauge when created and lowers the very same key when
 * destroyed, however its scope ends. One test compares the two updates label by label, one cancels
 * a coroutine that holds a guard, and one holds thousands of guards with different tenants. The
 * status code tests at the end cover which counters one HTTP answer adds to. Some tests read a
 * list of updates from a FakeMetricsRecorder, others read current values from the recorder that
 * install_recorder returns.
 */
#include "common/observability/metrics/gauge_guard.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/observability/metrics/recorder/orbel_metrics_recorder.hpp"
#include "common/observability/metrics/status_code.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/metrics_fixture.hpp"

namespace kestrune::common::metrics {
namespace {

namespace asio = boost::asio;
using kestrune::testing::FakeMetricsRecorder;
using kestrune::testing::LogCapture;
using kestrune::testing::RecordedMetric;
using Op = RecordedMetric::Op;
using kestrune::testing::RecordedLabels;

using GaugeGuards = kestrune::testing::MetricsTest;

// A guard that raised nothing must also lower nothing, whether its metric was blocked or no
// recorder was installed. Otherwise the gauge would fall below its true count, for example from 0
// to -1.
TEST_F(GaugeGuards, LowerExactlyTheKeyTheyRaised) {
    struct Case {
        const char* what;
        bool dynamic;
        std::optional<ProtocolType> protocol;  // plain guards
        std::vector<Label> dimensions;         // dynamic guards
        bool include_tenant;
        OwnedLabels additional;
        bool blocked;
        // When false, the guard is created with no recorder, and one is installed while the guard
        // is still alive.
        bool recorder_at_creation;
        std::optional<RecordedLabels> raised;  // none: nothing raised nor lowered
    };
    const Label ws = protocol_label(ProtocolType::WebSocket);
    const std::vector<Case> cases = {
        {"plain with protocol",
         false,
         ProtocolType::WebSocket,
         {},
         false,
         {},
         false,
         true,
         RecordedLabels{{"ProtocolType", "WebSocket"}}},
        {"plain without protocol",
         false,
         std::nullopt,
         {},
         false,
         {{"A", "1"}},
         false,
         true,
         RecordedLabels{{"A", "1"}}},
        {"plain with dimensions",
         false,
         ProtocolType::Quic,
         {},
         false,
         {{"A", "1"}, {"B", "2"}},
         false,
         true,
         RecordedLabels{{"ProtocolType", "QUIC"}, {"A", "1"}, {"B", "2"}}},
        {"dynamic, tenant on",
         true,
         std::nullopt,
         {ws, {"Tenant", "t1"}},
         true,
         {{"A", "1"}},
         false,
         true,
         RecordedLabels{{"ProtocolType", "WebSocket"}, {"Tenant", "t1"}, {"A", "1"}}},
        {"dynamic, tenant off",
         true,
         std::nullopt,
         {ws, {"Tenant", "t1"}},
         false,
         {},
         false,
         true,
         RecordedLabels{{"ProtocolType", "WebSocket"}}},
        {"blocked", false, ProtocolType::Http, {}, false, {}, true, true, std::nullopt},
        {"blocked dynamic", true, std::nullopt, {ws, {"Tenant", "t1"}}, true, {}, true, true, std::nullopt},
        {"no recorder when raised", false, ProtocolType::Http, {}, false, {}, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        // The settings can be stored once, so they are cleared before each row stores its own.
        reset_metric_settings_for_tests();
        const Metric metric = c.dynamic ? Metric::CurrentConnectedClientsByTenant : Metric::CurrentNetworkConnections;
        store_settings(c.include_tenant, c.additional, c.blocked ? MetricSet{metric} : MetricSet{});
        // Declared outside the inner block so that it outlives the guards and still holds their
        // updates when they are read.
        std::optional<FakeMetricsRecorder> recorder;
        if (c.recorder_at_creation) recorder.emplace();
        {
            // One of the two is filled for each row. Both are destroyed at the end of this block,
            // which is what triggers the lowering.
            std::optional<GaugeIncrementGuard> plain;
            std::optional<GaugeIncrementGuardDynamicDimensions> dynamic;
            if (c.dynamic) {
                dynamic.emplace(metric, c.dimensions);
            } else {
                plain.emplace(metric, c.protocol);
            }
            if (!recorder) recorder.emplace();  // installed after the raise: must not be lowered
        }
        const auto records = recorder->records();
        if (!c.raised) {
            EXPECT_TRUE(records.empty()) << c.what;
            continue;
        }
        // Exactly one raise and one lower, in that order. Their labels are compared with the same
        // expected list, so a lower that went to another key would show.
        ASSERT_EQ(records.size(), 2u) << c.what;
        EXPECT_EQ(records[0].op, Op::IncrementGauge) << c.what;
        EXPECT_EQ(records[1].op, Op::DecrementGauge) << c.what;
        EXPECT_EQ(records[0].labels, *c.raised) << c.what;
        EXPECT_EQ(records[1].labels, *c.raised) << c.what;
        EXPECT_EQ(records[0].value, 1.0) << c.what;
        EXPECT_EQ(records[1].value, 1.0) << c.what;
    }
}

// The guard lives in the coroutine's frame, so it must be destroyed when cancellation ends the
// coroutine in the middle of a wait.
TEST_F(GaugeGuards, ACancelledCoroutineLowersItsGauge) {
    const auto recorder = install_recorder(false);
    const OwnedLabels labels = {{"ProtocolType", "QUIC"}};
    const auto gauge = [&] { return recorder->gauge(MetricKeyView(Metric::CurrentConnectedClients, {}, labels)); };

    asio::io_context io;
    asio::cancellation_signal cancel;
    asio::co_spawn(
        io,
        []() -> asio::awaitable<void> {
            const GaugeIncrementGuard guard(Metric::CurrentConnectedClients, ProtocolType::Quic);
            // Set far beyond the length of the test, so the wait can end only through the
            // cancellation.
            asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
            co_await never.async_wait(asio::use_awaitable);
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    // poll() runs what is ready without blocking. The coroutine starts, raises the gauge and
    // suspends on the timer. The pending wait counts as work, so the context does not stop and can
    // be polled again without a restart.
    io.poll();
    EXPECT_EQ(gauge(), 1.0);
    // A coroutine started with co_spawn reacts to terminal cancellation by default, so a weaker
    // type would not end it. The aborted wait throws inside the coroutine, which unwinds the frame
    // and destroys the guard; detached then ignores the exception.
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    // No work is left once the coroutine has ended, so this shows that it finished and is not
    // merely suspended elsewhere.
    EXPECT_TRUE(io.stopped());
    EXPECT_EQ(gauge(), 0.0);
}

// Of 2000 tenants the first 1000 get a key of their own. The remaining 1000 share "other", which
// makes 1001 keys and a value of 1000 on the shared one.
TEST_F(GaugeGuards, InventedTenantsBeyondTheCapShareOneOtherKey) {
    LogCapture logs;
    const auto recorder = install_recorder(true);
    {
        // The vector moves its guards to new storage as it grows. A moved guard must neither lower
        // nor raise again, or the value of "other" would not come out at 1000.
        std::vector<GaugeIncrementGuardDynamicDimensions> guards;
        for (int i = 0; i < 2000; ++i) {
            const std::string tenant = "tenant-" + std::to_string(i);
            const Label dimensions[] = {protocol_label(ProtocolType::WebSocket), {"Tenant", tenant}};
            guards.emplace_back(Metric::CurrentConnectedClientsByTenant, dimensions);
        }
        std::size_t keys = 0;
        double other = 0;
        for (const auto& [key, value] : recorder->snapshot()) {
            if (key.key.metric() != Metric::CurrentConnectedClientsByTenant) continue;
            ++keys;
            // Label 0 is the protocol and label 1 the tenant, in the order of the dimensions given
            // to the guard.
            if (key.key.labels().at(1).second == "other") other = std::get<double>(value);
        }
        EXPECT_EQ(keys, 1001u);
        EXPECT_EQ(other, 1000.0);
        EXPECT_EQ(logs.messages(logging::Level::Warn).size(), 1u);
    }
    // The guards are gone by now. Those that shared "other" must each have lowered that key and
    // not one for their own tenant name, or its value would remain above 0.
    for (const auto& [key, value] : recorder->snapshot()) EXPECT_EQ(std::get<double>(value), 0.0) << key.key.display();
}

using StatusCodeMetric = kestrune::testing::MetricsTest;

// Each answer counts as one request, and a status from 2xx to 5xx also counts in its class. For
// 404 and 503 the target flag chooses between the target's counter and the gateway's. A 200 goes
// to the target counter even with the flag off, and 101 and 600 add no class at all.
TEST_F(StatusCodeMetric, CountsTheRequestAndTheStatusClass) {
    struct Case {
        std::uint16_t status;
        bool target;
        std::vector<Metric> counted;
    };
    const std::vector<Case> cases = {
        {101, false, {Metric::ClientHttpRequestCount}},
        {200, false, {Metric::ClientHttpRequestCount, Metric::TargetHttpCode2xxCount}},
        {302, true, {Metric::ClientHttpRequestCount, Metric::TargetHttpCode3xxCount}},
        {404, true, {Metric::ClientHttpRequestCount, Metric::TargetHttpCode4xxCount}},
        {404, false, {Metric::ClientHttpRequestCount, Metric::GatewayHttpCode4XXCount}},
        {503, false, {Metric::ClientHttpRequestCount, Metric::GatewayHttpCode5XXCount}},
        {503, true, {Metric::ClientHttpRequestCount, Metric::TargetHttpCode5xxCount}},
        {600, true, {Metric::ClientHttpRequestCount}},
    };
    store_settings(false, {{"Region", "eu"}});
    FakeMetricsRecorder recorder;
    const Label dimensions[] = {protocol_label(ProtocolType::Http),
                                {"HttpTargetType", label_value(HttpTargetType::Orbel)}};
    const RecordedLabels expected_labels = {{"ProtocolType", "HTTP"}, {"HttpTargetType", "ORBEL"}, {"Region", "eu"}};
    for (const Case& c : cases) {
        // The recorder is shared by the rows because the settings are stored once, before the
        // loop; clearing it keeps the records of one row out of the next.
        recorder.clear();
        emit_status_code_metric(c.status, c.target, dimensions);
        std::vector<Metric> counted;
        for (const auto& r : recorder.records()) {
            counted.push_back(r.metric);
            EXPECT_EQ(r.labels, expected_labels) << c.status;
            EXPECT_EQ(r.value, 1.0);
        }
        // Compares the order too: the request counter comes before the class counter.
        EXPECT_EQ(counted, c.counted) << c.status << (c.target ? " target" : " gateway");
    }
}

// Without the block this 404 would add to two counters. Blocking the class counter must drop that
// one update and leave the request count untouched.
TEST_F(StatusCodeMetric, ABlockedClassCounterLeavesTheRequestCounter) {
    store_settings(false, {}, MetricSet{Metric::TargetHttpCode4xxCount});
    FakeMetricsRecorder recorder;
    const Label dimensions[] = {protocol_label(ProtocolType::WebSocket)};
    emit_status_code_metric(404, true, dimensions);
    const auto records = recorder.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].metric, Metric::ClientHttpRequestCount);
}

}  // namespace
}  // namespace kestrune::common::metrics

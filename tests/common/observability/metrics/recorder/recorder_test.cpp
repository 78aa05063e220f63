/*
 * Pins down how the recorder stores and hands out values: counters and gauges keep their state
 * across snapshots, while taking a snapshot empties the histograms. Histogram tests replace the
 * clock, so the spacing between samples and the cap on waiting ones can be checked at exact times
 * without sleeping. Two further tests put load on the recorder from several threads, one through
 * the global emit functions and one with snapshots taken during recording, and look for lost or
 * repeated updates in the final sums.
 */
#include "common/observability/metrics/recorder/orbel_metrics_recorder.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/observability/metrics/emit.hpp"
#include "support/log_capture.hpp"
#include "support/metrics_fixture.hpp"

namespace kestrune::common::metrics {
namespace {

using kestrune::testing::LogCapture;
using recorder::OrbelMetricsRecorder;
using recorder::Snapshot;
using recorder::SnapshotKey;
using std::chrono::milliseconds;

MetricKeyView key_of(Metric metric, const OwnedLabels& labels) { return MetricKeyView(metric, {}, labels); }

// T must be the alternative that the metric kind stores, or std::get throws. A missing key fails
// the test but returns T{}, so the remaining checks still run.
template <class T>
T value_of(const Snapshot& snapshot, Metric metric, const OwnedLabels& labels, MetricType kind) {
    const auto it = snapshot.find(SnapshotKey{MetricKey(metric, labels), kind});
    EXPECT_TRUE(it != snapshot.end()) << name(metric);
    return it == snapshot.end() ? T{} : std::get<T>(it->second);
}

// A clock the test moves by hand.
struct TestClock {
    // Shared with the function handed to the recorder, so set moves the time the recorder sees,
    // and the function stays valid even if this object goes first.
    std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
    OrbelMetricsRecorder::Clock function() const {
        return [ns = ns] { return std::chrono::nanoseconds(ns->load()); };
    }
    // Takes a point in time, not a step: 100 ms is stored as 100,000,000 ns whatever was there
    // before.
    void set(milliseconds at) const { ns->store(std::chrono::nanoseconds(at).count()); }
};

TEST(OrbelMetricsRecorderTest, CountersWrapAndGaugesFollowEveryUpdate) {
    OrbelMetricsRecorder recorder;
    const OwnedLabels quic = {{"ProtocolType", "QUIC"}};
    recorder.increment_counter(key_of(Metric::ClientNetworkIn, quic), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(recorder.counter(key_of(Metric::ClientNetworkIn, quic)), std::numeric_limits<std::uint64_t>::max());
    // Unsigned addition wraps modulo 2^64, so the maximum plus 1 is 0; the counter neither
    // saturates nor fails.
    recorder.increment_counter(key_of(Metric::ClientNetworkIn, quic), 1);
    EXPECT_EQ(recorder.counter(key_of(Metric::ClientNetworkIn, quic)), 0u);

    const auto gauge = key_of(Metric::CurrentConnectedClients, quic);
    recorder.update_gauge(gauge, {GaugeUpdate::Kind::Increment, 2});
    // A gauge that was never registered starts at 0 and may go negative: 0 + 2 - 5 = -3.
    recorder.update_gauge(gauge, {GaugeUpdate::Kind::Decrement, 5});
    EXPECT_EQ(recorder.gauge(gauge), -3.0);
    recorder.update_gauge(gauge, {GaugeUpdate::Kind::Set, 7.5});
    EXPECT_EQ(recorder.gauge(gauge), 7.5);

    // A registered key is present at zero; an unchanged one keeps its total.
    recorder.register_counter(key_of(Metric::TargetHealthyCount, {}));
    recorder.register_gauge(key_of(Metric::GatewayNumThreads, {}));
    const Snapshot first = recorder.snapshot();
    EXPECT_EQ(value_of<std::uint64_t>(first, Metric::TargetHealthyCount, {}, MetricType::Counter), 0u);
    EXPECT_EQ(value_of<double>(first, Metric::GatewayNumThreads, {}, MetricType::Gauge), 0.0);
    EXPECT_EQ(value_of<double>(first, Metric::CurrentConnectedClients, quic, MetricType::Gauge), 7.5);
    // Taking a snapshot must not reset counters or gauges, so two in a row are equal.
    EXPECT_EQ(first, recorder.snapshot());
}

using RecorderBehindTheFront = kestrune::testing::MetricsTest;

// Each thread adds 0 or 1 at a given moment, so the gauge stays between 0 and 8. Doubles hold such
// whole numbers exactly, so an exact 0.0 can be demanded, and a single lost update among the 16
// million would show.
TEST_F(RecorderBehindTheFront, EightThreadsOfRaiseAndLowerPairsEndAtZero) {
    const auto recorder = install_recorder(false);
    constexpr int kThreads = 8;
    constexpr int kPairs = 1'000'000;
    const Label labels[] = {protocol_label(ProtocolType::WebSocket)};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPairs; ++i) {
                increment_gauge(Metric::CurrentNetworkConnections, labels);
                decrement_gauge(Metric::CurrentNetworkConnections, labels);
            }
        });
    }
    // Joined before labels goes out of scope, since the threads use it by reference.
    for (auto& t : threads) t.join();
    const OwnedLabels key_labels = {{"ProtocolType", "WebSocket"}};
    EXPECT_EQ(recorder->gauge(key_of(Metric::CurrentNetworkConnections, key_labels)), 0.0);
}

TEST(OrbelMetricsRecorderTest, HistogramKeepsOneValuePerPeriodFromRegistration) {
    TestClock clock;
    OrbelMetricsRecorder recorder(clock.function());
    const OwnedLabels labels = {{"ProtocolType", "QUIC"}};
    const auto key = key_of(Metric::TargetRtt, labels);
    recorder.register_histogram(key);
    struct Offer {
        int at_ms;
        double value;
    };
    // Kept: 120 (100 after registration at 0), 270 (150 after 120), 370 (exactly 100).
    for (const Offer o : {Offer{10, 1}, Offer{120, 2}, Offer{170, 3}, Offer{270, 4}, Offer{369, 5}, Offer{370, 6}}) {
        // Dropped: 10 (10 after registration), 170 (50 after 120) and 369 (99 after 270). The
        // spacing counts from the last kept sample, not the last offered one; otherwise 370, only
        // 1 after 369, would be dropped too.
        clock.set(milliseconds(o.at_ms));
        recorder.record_histogram(key, o.value);
    }
    EXPECT_EQ(value_of<std::vector<double>>(recorder.snapshot(), Metric::TargetRtt, labels, MetricType::Histogram),
              (std::vector<double>{2, 4, 6}));
    // The snapshot above drained the samples, yet the key must still be present, since value_of
    // fails the test for a missing one.
    EXPECT_TRUE(
        value_of<std::vector<double>>(recorder.snapshot(), Metric::TargetRtt, labels, MetricType::Histogram).empty());
}

TEST(OrbelMetricsRecorderTest, HistogramCapHoldsUntilADrainMakesRoom) {
    TestClock clock;
    // The second argument is the cap: at most 3 samples may wait for a snapshot.
    OrbelMetricsRecorder recorder(clock.function(), 3);
    const auto key = key_of(Metric::GatewayTime, {});
    recorder.register_histogram(key);
    // Lives outside the lambda so that time keeps rising from one call of offer to the next.
    int at = 0;
    const auto offer = [&](int n) {
        for (int i = 0; i < n; ++i) {
            // Steps of a full 100 ms satisfy the spacing each time, so only the cap can drop a
            // sample. The value equals the time, which shows which samples were kept.
            at += 100;
            clock.set(milliseconds(at));
            recorder.record_histogram(key, at);
        }
    };
    offer(5);
    EXPECT_EQ(value_of<std::vector<double>>(recorder.snapshot(), Metric::GatewayTime, {}, MetricType::Histogram),
              (std::vector<double>{100, 200, 300}));
    // Offers 600 to 900. The snapshot made room for three, so 600, 700 and 800 are kept and 900 is
    // dropped, just as 400 and 500 were before.
    offer(4);
    EXPECT_EQ(value_of<std::vector<double>>(recorder.snapshot(), Metric::GatewayTime, {}, MetricType::Histogram),
              (std::vector<double>{600, 700, 800}));
}

TEST(OrbelMetricsRecorderTest, HistogramErrorsForUnregisteredAndDoubleRegisteredKeys) {
    LogCapture logs;
    TestClock clock;
    OrbelMetricsRecorder recorder(clock.function(), 2);
    const OwnedLabels north = {{"Region", "north"}};
    const OwnedLabels south = {{"Region", "south"}};
    recorder.register_histogram(key_of(Metric::TargetRtt, north));
    clock.set(milliseconds(100));
    // Long enough after the start to pass the spacing, so the missing registration alone is the
    // reason for the refusal.
    recorder.record_histogram(key_of(Metric::TargetRtt, south), 1);
    recorder.record_histogram(key_of(Metric::TargetRtt, north), 2);
    clock.set(milliseconds(200));
    // The second waiting sample fills the cap of 2, so without the new registration below the 5
    // would be refused.
    recorder.record_histogram(key_of(Metric::TargetRtt, north), 3);
    // Registering again restarts the spacing and the pending count; kept samples stay.
    recorder.register_histogram(key_of(Metric::TargetRtt, north));
    recorder.record_histogram(key_of(Metric::TargetRtt, north), 4);  // within 100 ms of the new registration
    clock.set(milliseconds(300));
    recorder.record_histogram(key_of(Metric::TargetRtt, north), 5);  // room again although two are waiting

    EXPECT_EQ(logs.messages(logging::Level::Error),
              (std::vector<std::string>{
                  "Tried to update an unregistered histogram with key: 'Key(TargetRtt, [Region = south])'",
                  "Double metric histogram registration with key: 'Key(TargetRtt, [Region = north])'"}));
    const Snapshot snapshot = recorder.snapshot();
    EXPECT_EQ(value_of<std::vector<double>>(snapshot, Metric::TargetRtt, north, MetricType::Histogram),
              (std::vector<double>{2, 3, 5}));
    // Recording to an unregistered key must not create an entry for it.
    EXPECT_EQ(snapshot.count(SnapshotKey{MetricKey(Metric::TargetRtt, south), MetricType::Histogram}), 0u);
}

TEST(OrbelMetricsRecorderTest, ConcurrentRecordAndDrainDeliverEverySampleOnce) {
    // Every call of the clock moves it by a period, so a lone writer per key is never spaced out.
    auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
    // fetch_add returns the old time and moves it on by one sampling period. Calls from other
    // threads only widen the gap a writer sees between its own samples.
    OrbelMetricsRecorder recorder(
        [ticks] { return std::chrono::nanoseconds(ticks->fetch_add(OrbelMetricsRecorder::kSamplingPeriod.count())); });
    constexpr std::size_t kWriters = 4;
    constexpr std::size_t kSamples = 20000;
    std::vector<OwnedLabels> keys;
    // Filled completely before the writers start, since they read it without a lock.
    for (std::size_t w = 0; w < kWriters; ++w) keys.push_back({{"Writer", std::to_string(w)}});
    for (const auto& k : keys) recorder.register_histogram(key_of(Metric::GatewayTime, k));

    std::atomic<std::size_t> running{kWriters};
    std::vector<double> drained;
    // Appends to drained without a lock, so it must not run on two threads at once: the drainer
    // calls it until it is joined, the test thread after that.
    const auto collect = [&] {
        for (auto& [key, value] : recorder.snapshot()) {
            const auto& samples = std::get<std::vector<double>>(value);
            drained.insert(drained.end(), samples.begin(), samples.end());
        }
    };
    std::thread drainer([&] {
        while (running.load() > 0) collect();
    });
    std::vector<std::thread> writers;
    for (std::size_t w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (std::size_t i = 0; i < kSamples; ++i) {
                // Gives each writer its own range, for example 20000 to 39999 for writer 1, so all
                // values together are 0 to 79999 without repeats.
                recorder.record_histogram(key_of(Metric::GatewayTime, keys[w]), static_cast<double>(w * kSamples + i));
            }
            running.fetch_sub(1);
        });
    }
    for (auto& t : writers) t.join();
    drainer.join();
    // Picks up samples recorded after the drainer's last snapshot, as it may see the count reach
    // zero before it has collected them.
    collect();
    std::sort(drained.begin(), drained.end());
    // The size is checked first because the loop below indexes up to it. After sorting, a lost or
    // doubled sample shifts the values away from their index.
    ASSERT_EQ(drained.size(), kWriters * kSamples);
    for (std::size_t i = 0; i < kWriters * kSamples; ++i) ASSERT_EQ(drained[i], static_cast<double>(i));
}

}  // namespace
}  // namespace kestrune::common::metrics

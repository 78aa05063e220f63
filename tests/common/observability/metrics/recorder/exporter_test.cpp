/*
 * Checks how the exporter thread paces its reports, what it logs, and how it ends when a report
 * fails or throws or a second installation is tried. Where a test must control time, it hands the
 * exporter a pacer, keeps a raw pointer to it and drives the cycles from the test thread. Dropping
 * the guard at the end of a scope stops the exporter. The totals vector is shared by both threads
 * without a lock of its own, so it is read either after that scope has closed or while the
 * exporter is known to be waiting.
 */
#include "common/observability/metrics/recorder/exporter.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging/log.hpp"
#include "common/observability/metrics/emit.hpp"
#include "support/log_capture.hpp"
#include "support/metrics_fixture.hpp"

namespace kestrune::common::metrics {
namespace {

using kestrune::testing::LogCapture;
using logging::Level;
using recorder::CyclePacer;
using recorder::OrbelMetricsGuard;
using recorder::OrbelMetricsRecorder;
using recorder::Snapshot;
using recorder::SteadyPacer;

constexpr std::string_view kLogTarget = "kestrune_lib::tests::exporter";

// Cycles come when the test says so; the test can wait until the exporter waits again.
class ManualPacer final : public CyclePacer {
public:
    // The wait is counted under the mutex before blocking, so a test released by await_wait knows
    // that the exporter has finished the cycles before it.
    bool wait_next() override {
        std::unique_lock lock(mutex_);
        ++waits_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return ticks_ > 0 || stopped_; });
        // A stop wins over pending ticks and drops them, so a test that wants their reports must
        // wait for them before it lets the guard go.
        if (stopped_) return false;
        --ticks_;
        return true;
    }
    void stop() override {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }
    void tick() {
        const std::lock_guard lock(mutex_);
        // Ticks add up, so two calls made before the exporter wakes still give two cycles.
        ++ticks_;
        changed_.notify_all();
    }
    // Blocks until the exporter has entered its n-th wait.
    void await_wait(int n) {
        std::unique_lock lock(mutex_);
        // The comparison is >= because the exporter may already be past the n-th wait. Taking the
        // mutex also makes what the exporter wrote before that wait visible to the test.
        changed_.wait(lock, [&] { return waits_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int ticks_ = 0;
    int waits_ = 0;
    bool stopped_ = false;
};

// Keeps the counter totals it is given and logs one line per report.
class FakeReporter final : public recorder::Reporter {
public:
    explicit FakeReporter(std::shared_ptr<std::vector<std::uint64_t>> totals, bool fail)
        : totals_(std::move(totals)), fail_(fail) {}
    std::string display() const override { return "Fake Reporter"; }
    std::expected<void, errors::MetricsError> report(Snapshot snapshot) override {
        std::uint64_t total = 0;
        for (const auto& [key, value] : snapshot) {
            // Sums counters alone: gauges hold a double and histograms a vector, so get_if returns
            // null for them.
            if (const auto* t = std::get_if<std::uint64_t>(&value)) total += *t;
        }
        // Recorded before the failure is returned, so failed reports appear in the totals too.
        totals_->push_back(total);
        KLOG_INFO("reported {}", total);
        if (fail_) return std::unexpected(errors::MetricsError(errors::Error("endpoint gone")));
        return {};
    }

private:
    std::shared_ptr<std::vector<std::uint64_t>> totals_;
    bool fail_;
};

// Throws from its report, which ends the exporter thread; tells when it is destroyed.
class ThrowingReporter final : public recorder::Reporter {
public:
    explicit ThrowingReporter(std::promise<void>& destroyed) : destroyed_(destroyed) {}
    ~ThrowingReporter() override { destroyed_.set_value(); }
    // A copy would fulfil the same promise a second time, and the exception from set_value,
    // leaving a destructor, would end the process.
    ThrowingReporter(const ThrowingReporter&) = delete;
    ThrowingReporter& operator=(const ThrowingReporter&) = delete;
    std::string display() const override { return "Throwing Reporter"; }
    std::expected<void, errors::MetricsError> report(Snapshot) override { throw std::runtime_error("reporter broke"); }

private:
    // Held by reference, so the promise must outlive the reporter.
    std::promise<void>& destroyed_;
};

struct Started {
    OrbelMetricsGuard guard;
    // Not owned; it may be used only while the exporter keeps its pacer alive.
    ManualPacer* pacer;
};

Started start(const std::shared_ptr<OrbelMetricsRecorder>& recorder, std::shared_ptr<std::vector<std::uint64_t>> totals,
              bool fail) {
    auto pacer = std::make_unique<ManualPacer>();
    // Taken before the move below, which leaves the unique_ptr empty.
    ManualPacer* raw = pacer.get();
    auto guard = recorder::start_exporter(recorder, std::make_unique<FakeReporter>(std::move(totals), fail),
                                          std::move(pacer));
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(guard);
    return Started{std::move(*guard), raw};
}

TEST(MetricsExporter, ReportsEachPeriodThenOnceMoreAtStopBeforeItsLastLine) {
    LogCapture logs;
    auto recorder = std::make_shared<OrbelMetricsRecorder>();
    const MetricKeyView key(Metric::ClientNetworkIn, {}, {});
    auto totals = std::make_shared<std::vector<std::uint64_t>>();
    {
        auto [guard, pacer] = start(recorder, totals, false);
        recorder->increment_counter(key, 2);
        pacer->await_wait(1);
        EXPECT_TRUE(totals->empty()) << "nothing before the first period";
        pacer->tick();
        // The second wait begins after the first report has finished, so the totals can be read
        // here.
        pacer->await_wait(2);
        EXPECT_EQ(*totals, std::vector<std::uint64_t>{2});
        // No tick follows, so the total of 5 (2 + 3) can come only from the report made at the
        // stop.
        recorder->increment_counter(key, 3);
    }  // the guard stops the exporter while it waits
    EXPECT_EQ(*totals, (std::vector<std::uint64_t>{2, 5}));
    EXPECT_EQ(
        logs.messages(Level::Info),
        (std::vector<std::string>{"reported 2", "reported 5", "Received shutdown signal, ending metrics thread"}));
    EXPECT_TRUE(logs.messages(Level::Warn).empty());
}

TEST(MetricsExporter, AFailingReportWarnsEachCycleAndKeepsGoing) {
    LogCapture logs;
    auto recorder = std::make_shared<OrbelMetricsRecorder>();
    auto totals = std::make_shared<std::vector<std::uint64_t>>();
    {
        auto [guard, pacer] = start(recorder, totals, true);
        pacer->tick();
        pacer->tick();
        // The third wait begins once both ticks are used up. Without this line the stop could
        // overtake them, and the three reports expected below (two cycles and the last one) might
        // not all be made.
        pacer->await_wait(3);
    }
    EXPECT_EQ(totals->size(), 3u);
    EXPECT_EQ(logs.messages(Level::Warn),
              std::vector<std::string>(3, "Snapshot report failed: Metrics Error: endpoint gone"));
    EXPECT_EQ(logs.messages(Level::Info).back(), "Received shutdown signal, ending metrics thread");
}

TEST(MetricsExporter, AStopReportsWhetherTheThreadHadDiedBeforeOrDuringIt) {
    LogCapture logs;
    auto recorder = std::make_shared<OrbelMetricsRecorder>();
    {
        // Declared before the guard and so destroyed after it, which keeps the promise alive while
        // the stop runs.
        std::promise<void> destroyed;
        auto pacer = std::make_unique<ManualPacer>();
        ManualPacer* raw = pacer.get();
        auto guard = recorder::start_exporter(recorder, std::make_unique<ThrowingReporter>(destroyed),
                                              std::move(pacer));
        ASSERT_TRUE(guard);
        raw->tick();
        destroyed.get_future().wait();  // the thread died in its first report
    }
    {
        std::promise<void> destroyed;
        auto guard = recorder::start_exporter(recorder, std::make_unique<ThrowingReporter>(destroyed),
                                              std::make_unique<ManualPacer>());
        // No tick was given, so the throw comes from the report at the stop: the signal still goes
        // out, and it is the join that fails.
        ASSERT_TRUE(guard);
    }  // dies in the last report that the stop asks for
    EXPECT_EQ(logs.messages(Level::Error),
              (std::vector<std::string>{"Failed to send shutdown signal to  metrics exporter thread: SendError { .. }",
                                        "Failed to join metrics exporter thread: reporter broke"}));
    // The shutdown line is absent because the thread died in a report both times.
    EXPECT_TRUE(logs.messages(Level::Info).empty());
}

TEST(SteadyPacerTest, AStopWakesItAtOnce) {
    SteadyPacer long_pacer(std::chrono::hours(1));
    // The stop may come before the wait or during it, and both orders must end the wait.
    std::thread stopper([&] { long_pacer.stop(); });
    EXPECT_FALSE(long_pacer.wait_next());  // returns without the hour, whichever thread runs first
    stopper.join();
    // A stop stays in force, so a later wait returns false as well.
    EXPECT_FALSE(long_pacer.wait_next());
}

using InitMetrics = kestrune::testing::MetricsTest;

TEST_F(InitMetrics, ASecondInstallationIsRefusedWithoutAThread) {
    auto totals = std::make_shared<std::vector<std::uint64_t>>();
    {
        auto first = recorder::init_metrics(std::make_unique<FakeReporter>(totals, false));
        ASSERT_TRUE(first) << first.error().alternate();
        EXPECT_EQ(current_recorder(), recorder::global_recorder().get());
        // Shares totals with the first reporter, so a second exporter thread would show up as an
        // extra entry in the count below.
        const auto second = recorder::init_metrics(std::make_unique<FakeReporter>(totals, false));
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().alternate(),
                  "Cannot install metrics recorder: attempted to set a recorder after the metrics system was already "
                  "initialized");
    }
    EXPECT_EQ(totals->size(), 1u) << "only the first exporter ran, and reported once at its stop";
}

}  // namespace
}  // namespace kestrune::common::metrics

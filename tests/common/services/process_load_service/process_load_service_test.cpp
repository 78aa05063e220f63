/*
 * Checks the load figures at two levels. The LoadSampler tests feed a fake proc tree and explicit
 * times to tick(), which compares CPU use with the previous baseline. The fixture tests run
 * ProcessLoadService on the manual clock and watch its ticks through captured logs and recorded
 * gauges. Both share ExampleHost, whose expected text is kExampleStats. Service code runs only
 * when a test runs io, so tests decide what is waiting when it next looks.
 */
#include "common/services/process_load_service/process_load_service.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/config/config.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/fake_proc_tree.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timer.hpp"
#include "support/run_async.hpp"

namespace kestrune::common::process_load_service {
namespace {

namespace asio = boost::asio;
using logging::Level;
using metrics::Metric;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::FakeMetricsRecorder;
using testing::ManualClock;
using testing::RecordedMetric;
using Service = ProcessLoadService;

constexpr auto kPeriod = seconds(10);
// Load averages are per CPU: 2.00, 1.00 and 0.40 over 4 CPUs give 0.50, 0.25 and 0.10. CPU user is
// 0.5 s out of 10 s times 4 CPUs, so 1.25 %. Memory is 1000 pages of 4096 bytes.
const std::string kExampleStats =
    "Host CPU Load Average: one minute: 0.50 | five minutes: 0.25 | fifteen minutes: 0.10 | Process Load: cpu user: "
    "1.25 | cpu system: 0.00 | num threads: 7 | RAM memory (bytes): 4096000 | Virtual memory (bytes): 123456789 | "
    "open fd: 12";

// The host of the examples: 4 CPUs, loadavg "2.00 1.00 0.40", 7 threads, 1000 pages of
// 4096 bytes resident, 12 open descriptors; the process starts with no CPU time used.
struct ExampleHost {
    testing::FakeProcTree tree;
    // Kept as a member because use_user_ticks() adds to it and writes the whole entry again.
    os::ProcessStat stat{.num_threads = 7, .vsize = 123456789, .rss = 1000};

    ExampleHost() {
        tree.set_processors(4);
        tree.set_loadavg("2.00 1.00 0.40");
        tree.set_stat(stat);
        tree.set_open_fds(12);
    }
    void use_user_ticks(std::uint64_t ticks) {
        // CPU time in self/stat is a running total, so ticks are added, never replaced. Writing
        // the entry also repairs one that a test has broken.
        stat.utime += ticks;
        tree.set_stat(stat);
    }
    // Tick rate and page size are passed in rather than taken from the machine, so the figures do
    // not depend on where the tests run.
    [[nodiscard]] os::ProcFs proc(std::uint64_t ticks_per_second = 100) const {
        return {tree.root(), ticks_per_second, 4096};
    }
};

// Folds the three outcomes of a tick into one string: an error, success without figures, or the
// formatted figures. A single comparison then tells them apart.
std::string stats_text(const errors::Result<std::optional<LoadStats>>& result) {
    if (!result) return "error: " + result.error().alternate();
    return *result ? format_stats(**result) : "none";
}

TEST(LoadSampler, FirstTickIsTheBaselineThenAveragesOverThePeriod) {
    ExampleHost host;
    auto sampler = LoadSampler::create(host.proc()).value();
    EXPECT_EQ(sampler.cpu_count(), 4U);
    // Times are offsets on an arbitrary scale and only their differences matter. The first tick
    // has nothing to compare with, so it succeeds without figures.
    EXPECT_EQ(stats_text(sampler.tick(seconds(100))), "none");
    host.use_user_ticks(50);  // 0.5 s at 100 Hz
    EXPECT_EQ(stats_text(sampler.tick(seconds(110))), kExampleStats);
    // No time at all since the previous tick: no figures rather than a division by zero.
    EXPECT_EQ(stats_text(sampler.tick(seconds(110))), "none");
}

TEST(LoadSampler, CpuPercentByTickRate) {
    struct Case {
        std::uint64_t ticks_per_second;
        std::uint64_t used_ticks;
        double user_percent;
    };
    // The third and fourth rows also use 0.5 s of CPU time, so the first three differing results
    // come from the ticks and rates alone. In the second row 4000 ticks are 40 s, which is all
    // that 4 CPUs offer in 10 s.
    const Case cases[] = {
        {100, 50, 1.25},     // 0.5 s over 10 s on 4 CPUs
        {100, 4000, 100.0},  // every CPU busy
        {1'000'000, 500'000, 1.25},
        {2'000'000, 1'000'000, 0.0},  // finer than a microsecond: not measurable
        {0, 50, 0.0},                 // a rate Linux never reports
    };
    for (const auto& c : cases) {
        ExampleHost host;
        auto sampler = LoadSampler::create(host.proc(c.ticks_per_second)).value();
        // Tests only that the tick succeeded; its value is empty, as this is the baseline.
        ASSERT_TRUE(sampler.tick(seconds(0)));
        host.use_user_ticks(c.used_ticks);
        const auto stats = sampler.tick(kPeriod);
        // Two layers: the read must succeed and there must be figures. The rates that cannot be
        // measured still give figures, with 0 % CPU.
        ASSERT_TRUE(stats && *stats) << c.ticks_per_second;
        EXPECT_DOUBLE_EQ((*stats)->process.cpu_user_percent, c.user_percent) << c.ticks_per_second;
        EXPECT_EQ((*stats)->process.cpu_system_percent, 0.0);
    }
}

TEST(LoadSampler, FailedReadsAndMissingEntries) {
    ExampleHost host;
    // With one CPU assumed, the percentages and load averages below are not divided any further.
    host.tree.set_processors(0);
    auto sampler = LoadSampler::create(host.proc()).value();
    EXPECT_EQ(sampler.cpu_count(), 1U);  // no processor entries still means one CPU
    ASSERT_TRUE(sampler.tick(seconds(0)));

    // A broken self/stat changes nothing: the next tick measures from the baseline at 0 s.
    host.tree.write("self/stat", "4242 (a) b) S 1 2 3");
    // The name in the broken entry contains a ')' of its own. After the last ')' come only the
    // state and three numbers, so the line ends before utime.
    const auto root = host.tree.root().string();
    EXPECT_EQ(stats_text(sampler.tick(seconds(5))), "error: Missing field 'utime' in " + root + "/self/stat");

    // A failed loadavg read still moves the baseline to 10 s.
    host.use_user_ticks(10);
    host.tree.remove("loadavg");
    EXPECT_EQ(stats_text(sampler.tick(seconds(10))),
              "error: Cannot read " + root + "/loadavg: No such file or directory");

    // Over the 10 s since then, 10 more ticks on 1 CPU: 1 %; self/fd unlistable: N/A.
    host.tree.set_loadavg("0.50 0.25 0.125");
    // 0.125 is exact in binary, a tie that rounds to the even digit, hence 0.12 in the text below.
    // Losing the descriptor list costs one figure, while a failed loadavg read makes the whole
    // tick an error.
    host.tree.remove("self/fd");
    host.use_user_ticks(10);
    EXPECT_EQ(stats_text(sampler.tick(seconds(20))),
              "Host CPU Load Average: one minute: 0.50 | five minutes: 0.25 | fifteen minutes: 0.12 | Process Load: "
              "cpu user: 1.00 | cpu system: 0.00 | num threads: 7 | RAM memory (bytes): 4096000 | Virtual memory "
              "(bytes): 123456789 | open fd: N/A");
}

TEST(LoadSampler, CreationNeedsCpuinfoAndTheOwnEntry) {
    // A fresh host per round, so that exactly one entry is missing each time and the error must
    // name that entry.
    for (const std::string missing : {"cpuinfo", "self"}) {
        ExampleHost host;
        host.tree.remove(missing);
        const auto sampler = LoadSampler::create(host.proc());
        ASSERT_FALSE(sampler) << missing;
        EXPECT_EQ(sampler.error().alternate(),
                  "Cannot read " + (host.tree.root() / missing).string() + ": No such file or directory");
    }
}

class ProcessLoadServiceTest : public ::testing::Test {
protected:
    void SetUp() override { ManualClock::reset(); }

    asio::io_context io;
    testing::LogCapture logs;
    FakeMetricsRecorder recorder;
    ExampleHost host;
    // Optional so that a test can drop the sender and thereby end the control stream.
    std::optional<broadcast::Sender<signals::CtrlMessage>> sender = signals::make_ctrl_message_channel();
    std::optional<errors::Result<void>> ended;
    // Stands for the owner of the task: emitting it cancels the spawned service from outside.
    asio::cancellation_signal stop;
    // Kept apart from `ended`, which is filled only when the service returns by itself.
    bool cancelled = false;

    static std::shared_ptr<config::Config> config_with(std::optional<seconds> period) {
        auto config = std::make_shared<config::Config>();
        config->gateway.process_stats_period = period;
        return config;
    }

    void start(std::optional<seconds> period) {
        auto service = Service::create(config_with(period), signals::CtrlMessageStream::subscribe(*sender), host.proc(),
                                       testing::manual_clock());
        ASSERT_TRUE(service) << service.error().alternate();
        const auto span = logging::Span::create(Level::Info, "kestrune_lib", "Process Load Service");
        asio::co_spawn(
            io, Service::run(std::move(*service), span),
            asio::bind_cancellation_slot(stop.slot(), [this](std::exception_ptr failure, errors::Result<void> result) {
                if (failure) {
                    cancelled = true;  // the owner's cancellation, the one exception allowed
                    return;
                }
                ended = std::move(result);
            }));
        // Takes the service through its immediate first tick, so with a period one tick has
        // already happened when start() returns.
        testing::run_ready(io);
    }

    // The clock jumps in one step and ready work runs afterwards. A jump over several periods
    // therefore looks to the service like a stall, not like several separate ticks.
    void advance(nanoseconds by) {
        ManualClock::advance(by);
        testing::run_ready(io);
    }

    // Runs the service straight away. A test that needs a message and a due tick to wait together
    // must use the sender directly.
    void send(signals::CtrlMessage message) {
        ASSERT_TRUE(sender->send(std::move(message)).has_value());
        testing::run_ready(io);
    }

    void shut_down() {
        send(signals::Shutdown{});
        ASSERT_TRUE(ended.has_value());
        EXPECT_TRUE(*ended);
        EXPECT_EQ(logs.count("Shutdown received"), 1U);
    }

    // A successful tick logs one of two lines: no figures yet, or the figures. A tick whose
    // self/stat cannot be read logs a warning instead and is not counted here.
    [[nodiscard]] std::size_t ticks() const { return logs.count("Could not compute stats.") + stats_lines().size(); }
    [[nodiscard]] std::vector<std::string> stats_lines() const {
        std::vector<std::string> out;
        for (const auto& line : logs.messages(Level::Trace)) {
            if (line.starts_with("Proc stats ")) out.push_back(line);
        }
        return out;
    }
    [[nodiscard]] std::vector<std::pair<Metric, double>> records_of(RecordedMetric::Op op) const {
        std::vector<std::pair<Metric, double>> out;
        for (const auto& record : recorder.records()) {
            // Checked for every record, also those of other operations, as none of these metrics
            // carries labels.
            EXPECT_TRUE(record.labels.empty()) << metrics::name(record.metric);
            if (record.op == op) out.emplace_back(record.metric, record.value);
        }
        return out;
    }
};

TEST_F(ProcessLoadServiceTest, RegistersTicksAndSetsTheGaugesInOrder) {
    start(kPeriod);
    // Registration order differs from the order in which the gauges are set: open descriptors come
    // third here but sixth below.
    const std::vector<std::pair<Metric, double>> registered = {
        {Metric::GatewayCpuUtilizationUser, 0},     {Metric::GatewayCpuUtilizationSystem, 0},
        {Metric::GatewayNumOpenFileDescriptors, 0}, {Metric::GatewayNumThreads, 0},
        {Metric::GatewayRamMemoryUsed, 0},          {Metric::GatewayVirtualMemoryUsed, 0},
        {Metric::GatewayLoadAverageOneMin, 0},      {Metric::GatewayLoadAverageFiveMin, 0},
        {Metric::GatewayLoadAverageFifteenMin, 0},
    };
    EXPECT_EQ(records_of(RecordedMetric::Op::RegisterGauge), registered);
    // The first tick is immediate and only takes the baseline.
    EXPECT_EQ(logs.messages(Level::Trace), std::vector<std::string>{"Could not compute stats."});
    EXPECT_TRUE(records_of(RecordedMetric::Op::SetGauge).empty());

    host.use_user_ticks(50);
    // One nanosecond before the period ends only the baseline tick has been counted.
    advance(kPeriod - nanoseconds(1));
    EXPECT_EQ(ticks(), 1U);
    advance(nanoseconds(1));
    EXPECT_EQ(stats_lines(), std::vector<std::string>{"Proc stats " + kExampleStats});
    const std::vector<std::pair<Metric, double>> set = {
        {Metric::GatewayCpuUtilizationUser, 1.25},
        {Metric::GatewayCpuUtilizationSystem, 0},
        {Metric::GatewayNumThreads, 7},
        {Metric::GatewayRamMemoryUsed, 4096000},
        {Metric::GatewayVirtualMemoryUsed, 123456789},
        {Metric::GatewayNumOpenFileDescriptors, 12},
        {Metric::GatewayLoadAverageOneMin, 0.5},
        {Metric::GatewayLoadAverageFiveMin, 0.25},
        {Metric::GatewayLoadAverageFifteenMin, static_cast<double>(0.4F / 4.0F)},
    };
    EXPECT_EQ(records_of(RecordedMetric::Op::SetGauge), set);

    // Unreadable descriptors: every gauge but that one; a broken self/stat: a WARN, no gauge.
    recorder.clear();
    host.tree.remove("self/fd");
    advance(kPeriod);
    auto without_fds = set;
    std::erase_if(without_fds, [](const auto& entry) { return entry.first == Metric::GatewayNumOpenFileDescriptors; });
    // No CPU time was used in this second period, so user load falls to 0. The erased entry stood
    // behind index 0, so that index still means user load.
    without_fds[0].second = 0;
    EXPECT_EQ(records_of(RecordedMetric::Op::SetGauge), without_fds);
    recorder.clear();
    // The text has no parentheses, so parsing already fails at the name.
    host.tree.write("self/stat", "garbage");
    advance(kPeriod);
    EXPECT_TRUE(records_of(RecordedMetric::Op::SetGauge).empty());
    EXPECT_EQ(logs.messages(Level::Warn),
              std::vector<std::string>{"Could not retrieve proc stat Missing field 'comm' in " +
                                       host.tree.root().string() + "/self/stat"});
    shut_down();
}

TEST_F(ProcessLoadServiceTest, WithoutAPeriodOnlyWaitsForShutdown) {
    start(std::nullopt);
    advance(seconds(3600));
    EXPECT_TRUE(recorder.records().empty());
    EXPECT_TRUE(logs.messages().empty());
    // A reload that brings a period does not start sampling: an hour later there is still no log
    // line.
    send(signals::ConfigReload{config_with(seconds(1))});
    advance(seconds(3600));
    EXPECT_TRUE(logs.messages().empty());
    EXPECT_FALSE(ended.has_value());
    shut_down();
    EXPECT_EQ(testing::ManualTimer::waits_pending(), 0U);
}

TEST_F(ProcessLoadServiceTest, AStallGivesOneTickAndTheNextAPeriodAfterIt) {
    start(kPeriod);
    // A jump of 31 s passes the ticks due at 10, 20 and 30 s, yet only one follows the baseline.
    advance(3 * kPeriod + seconds(1));
    EXPECT_EQ(ticks(), 2U);
    EXPECT_EQ(stats_lines().size(), 1U);
    // The next tick is due at 41 s, a period after the late one. The clock now stands just short
    // of that and past 40 s, so the old 10 s grid has been given up.
    advance(kPeriod - nanoseconds(1));
    EXPECT_EQ(ticks(), 2U);
    advance(nanoseconds(1));
    EXPECT_EQ(ticks(), 3U);
    shut_down();
}

TEST_F(ProcessLoadServiceTest, AReloadChangesNothingAndShutdownComesBeforeADueTick) {
    start(kPeriod);
    send(signals::ConfigReload{config_with(seconds(1))});
    // With the reloaded period of 1 s there would be more ticks by now; the second comes only at
    // 10 s.
    advance(seconds(5));
    EXPECT_EQ(ticks(), 1U);
    advance(seconds(5));
    EXPECT_EQ(ticks(), 2U);

    // The tick is due and the shutdown waiting when the service next runs: control first.
    ManualClock::advance(kPeriod);
    ASSERT_TRUE(sender->send(signals::Shutdown{}).has_value());
    testing::run_ready(io);
    EXPECT_EQ(ticks(), 2U);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(*ended);
    EXPECT_EQ(testing::ManualTimer::waits_pending(), 0U);
}

TEST_F(ProcessLoadServiceTest, AnEndedControlStream) {
    for (const bool with_period : {false, true}) {
        SCOPED_TRACE(with_period);
        logs.clear();
        ended.reset();
        // The earlier round destroyed its sender, so each round needs a new channel before start()
        // subscribes to it.
        sender = signals::make_ctrl_message_channel();
        start(with_period ? std::optional(kPeriod) : std::nullopt);
        sender.reset();
        testing::run_ready(io);
        advance(2 * kPeriod);
        // Together with the immediate baseline tick, the 20 s jump and this 10 s step give the
        // three ticks expected with a period.
        advance(kPeriod);
        EXPECT_EQ(logs.count("Signal stream ended - this should never happen"), 1U);
        if (with_period) {
            // Sampling goes on; only the task's owner can end it now.
            EXPECT_EQ(ticks(), 3U);
            EXPECT_FALSE(ended.has_value());
            // Cancellation surfaces as an exception in the completion handler, so `cancelled` is
            // set while `ended` stays empty; the timer wait must be gone as well.
            stop.emit(asio::cancellation_type::terminal);
            testing::run_ready(io);
            EXPECT_TRUE(cancelled);
            EXPECT_EQ(testing::ManualTimer::waits_pending(), 0U);
        } else {
            // Nothing left to wait for: the service ends with success.
            ASSERT_TRUE(ended.has_value());
            EXPECT_TRUE(*ended);
        }
    }
}

}  // namespace
}  // namespace kestrune::common::process_load_service

// Costs of the log front and writer against plain baselines of the same run.

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>

#include "common/logging/log.hpp"
#include "common/logging/log_writer.hpp"
#include "common/observability/log_setup/gateway_sink.hpp"
#include "support/ratio.hpp"

namespace {

using namespace kestrune::common::logging;

constexpr std::string_view kLogTarget = "kestrune_lib::bench";

// A file system that accepts and forgets everything: only the producer side is timed.
class NullFileSystem final : public LogFileSystem {
    struct File final : LogFile {
        std::uint64_t size() const override { return 0; }
        std::error_code write(std::string_view) override { return {}; }
        std::error_code flush() override { return {}; }
    };

public:
    std::error_code open_append(const std::string&, std::unique_ptr<LogFile>& file) override {
        file = std::make_unique<File>();
        return {};
    }
    std::error_code rename(const std::string&, const std::string&) override { return {}; }
    std::error_code remove(const std::string&) override { return {}; }
    std::vector<std::string> list(const std::string&) override { return {}; }
};

std::shared_ptr<LogWriter> null_writer(LogQueueLimits limits = {}) {
    auto file = std::make_unique<RollingFile>("/null", "gateway.log", RollingPolicy{},
                                              std::make_shared<NullFileSystem>(), LogClockSeam{},
                                              [](const std::string&) {});
    (void)file->open();
    return std::make_shared<LogWriter>(std::move(file), limits);
}

std::atomic<int> g_flag{0};

void BM_RelaxedAtomicLoad(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(g_flag.load(std::memory_order_relaxed));
}
BENCHMARK(BM_RelaxedAtomicLoad);

void BM_DisabledLogCall(benchmark::State& state) {
    set_sink(nullptr);  // stderr sink: DEBUG is off
    for (auto _ : state) KLOG_DEBUG("never written {}", 42);
}
BENCHMARK(BM_DisabledLogCall);

// The same text a log line holds, formatted straight into a buffer.
void BM_FormatToBaseline(benchmark::State& state) {
    for (auto _ : state) {
        fmt::memory_buffer out;
        fmt::format_to(std::back_inserter(out),
                       "Sep 05 14:03:27.123  INFO {{tags=\"r1\"}}:HTTP:Connection{{id={} client_address=\"{}\"}}: "
                       "Connecting to {} attempt={} port={} tls={} region=\"{}\"\n",
                       7, "192.0.2.1:5", "host", 2, 443, true, "eu");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FormatToBaseline);

struct InfoLineSetup {
    bool with_json = false;
    LogQueueLimits limits;  // a zero-line queue drops every line
};

void info_line_with_spans(benchmark::State& state, InfoLineSetup setup) {
    const auto text_writer = null_writer(setup.limits);
    std::optional<GatewayLogSink::JsonLog> json;
    if (setup.with_json) json = GatewayLogSink::JsonLog{null_writer(setup.limits), Level::Info};
    auto sink = std::make_shared<GatewayLogSink>(
        GatewayLogSink::TextLog{text_writer, LevelFilter::program_default(Level::Info), false}, std::move(json));
    set_sink(sink);
    const Span root = Span::create(Level::Info, "kestrune_lib", "", {{"tags", "r1"}});
    const Span http = Span::create(Level::Info, "kestrune_lib", "HTTP", {}, root);
    const Span connection = Span::create(Level::Info, "kestrune_lib", "Connection",
                                         {{"id", 7}, {"client_address", "192.0.2.1:5"}}, http);
    for (auto _ : state) {
        KLOG_INFO(connection, {{"attempt", 2}, {"port", 443}, {"tls", true}, {"region", "eu"}}, "Connecting to {}",
                  "host");
    }
    // The share of lines the text log dropped: near 0 when accepted, 1 when dropped.
    state.counters["dropped"] = static_cast<double>(text_writer->dropped_total()) /
                                static_cast<double>(state.iterations());
    set_sink(nullptr);
}

void BM_InfoLineTextLog(benchmark::State& state) { info_line_with_spans(state, {false, {}}); }
BENCHMARK(BM_InfoLineTextLog);

void BM_InfoLineTextAndJsonLogs(benchmark::State& state) { info_line_with_spans(state, {true, {}}); }
BENCHMARK(BM_InfoLineTextAndJsonLogs);

void BM_InfoLineDroppedByAFullQueue(benchmark::State& state) { info_line_with_spans(state, {false, {0, 0}}); }
BENCHMARK(BM_InfoLineDroppedByAFullQueue);

constexpr int kDrainLines = 500000;
const std::string kLine =
    "Sep 05 14:03:27.123  INFO {tags=\"r1\"}:HTTP:Connection{id=7}: Connecting to host attempt=2 port=443\n";

// Baseline: the same lines written with a plain fwrite loop to /dev/null.
// The lines are read from one buffer of their own, laid out as the writer's queue holds
// them, so both sides read the same amount of memory.
void BM_FwriteLoop(benchmark::State& state) {
    std::FILE* out = std::fopen("/dev/null", "w");
    std::string lines;
    lines.reserve(kLine.size() * kDrainLines);
    for (int i = 0; i < kDrainLines; ++i) lines += kLine;
    for (auto _ : state) {
        for (std::size_t offset = 0; offset < lines.size(); offset += kLine.size()) {
            std::fwrite(lines.data() + offset, 1, kLine.size(), out);
        }
        std::fflush(out);
    }
    std::fclose(out);
}
BENCHMARK(BM_FwriteLoop)->Unit(benchmark::kMillisecond);

// The real file system, whose first write waits until the benchmark opens the gate: the
// queue is filled while the worker waits, then only the drain is timed.
class GatedFileSystem final : public LogFileSystem {
public:
    std::promise<void> gate;

    std::error_code open_append(const std::string& path, std::unique_ptr<LogFile>& file) override {
        std::unique_ptr<LogFile> real;
        if (auto error = posix_log_file_system()->open_append(path, real)) return error;
        file = std::make_unique<GatedFile>(std::move(real), gate.get_future().share());
        return {};
    }
    std::error_code rename(const std::string&, const std::string&) override { return {}; }
    std::error_code remove(const std::string&) override { return {}; }
    std::vector<std::string> list(const std::string&) override { return {}; }

private:
    class GatedFile final : public LogFile {
    public:
        GatedFile(std::unique_ptr<LogFile> real, std::shared_future<void> open) : real_(std::move(real)), open_(open) {}
        std::uint64_t size() const override { return real_->size(); }
        std::error_code write(std::string_view text) override {
            if (!opened_) {
                open_.wait();
                opened_ = true;
            }
            return real_->write(text);
        }
        std::error_code flush() override { return real_->flush(); }

    private:
        std::unique_ptr<LogFile> real_;
        std::shared_future<void> open_;
        bool opened_ = false;
    };
};

// The worker alone: a queue of lines written through the rolling file into /dev/null.
void BM_WorkerDrain(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto fs = std::make_shared<GatedFileSystem>();
        auto file = std::make_unique<RollingFile>("/dev", "null", RollingPolicy{}, fs, LogClockSeam{},
                                                  [](const std::string&) {});
        (void)file->open();
        LogWriter writer(std::move(file), LogQueueLimits{kDrainLines + 1, 1 << 30});
        for (int i = 0; i < kDrainLines; ++i) writer.push(kLine);
        state.ResumeTiming();
        fs->gate.set_value();
        writer.flush_and_stop(std::chrono::seconds(60));
    }
}
BENCHMARK(BM_WorkerDrain)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    using kestrune::bench::add_ratio;
    add_ratio("disabled log call / relaxed atomic load", "BM_DisabledLogCall", "BM_RelaxedAtomicLoad", 3.0);
    add_ratio("INFO line, 4 fields in 3 spans, text log / fmt::format_to", "BM_InfoLineTextLog", "BM_FormatToBaseline",
              3.0);
    add_ratio("INFO line, text and JSON logs / fmt::format_to", "BM_InfoLineTextAndJsonLogs", "BM_FormatToBaseline",
              6.0);
    // Throughput ratio: fwrite time / drain time (higher is better).
    add_ratio("worker drain throughput / fwrite loop", "BM_FwriteLoop", "BM_WorkerDrain", 0.5, false);
    add_ratio("INFO line dropped by a full queue / accepted", "BM_InfoLineDroppedByAFullQueue", "BM_InfoLineTextLog",
              1.0);
    return kestrune::bench::run_and_report_ratios(argc, argv);
}

// Costs of the log front and writer against plain baselines of the same run.

#include <atomic>
#include <cstdio>
#include <memory>

#include "common/logging/gateway_sink.hpp"
#include "common/logging/log.hpp"
#include "common/logging/log_writer.hpp"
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

std::shared_ptr<LogWriter> null_writer() {
    auto file = std::make_unique<RollingFile>("/null", "gateway.log", RollingPolicy{}, std::make_shared<NullFileSystem>(),
                                              LogClockSeam{}, [](const std::string&) {});
    (void)file->open();
    return std::make_shared<LogWriter>(std::move(file));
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

void info_line_with_spans(benchmark::State& state, bool with_json) {
    std::optional<GatewayLogSink::JsonLog> json;
    if (with_json) json = GatewayLogSink::JsonLog{null_writer(), Level::Info};
    auto sink = std::make_shared<GatewayLogSink>(
        GatewayLogSink::TextLog{null_writer(), LevelFilter::program_default(Level::Info), false}, std::move(json));
    set_sink(sink);
    const Span root = Span::create(Level::Info, "kestrune_lib", "", {{"tags", "r1"}});
    const Span http = Span::create(Level::Info, "kestrune_lib", "HTTP", {}, root);
    const Span connection =
        Span::create(Level::Info, "kestrune_lib", "Connection", {{"id", 7}, {"client_address", "192.0.2.1:5"}}, http);
    for (auto _ : state) {
        KLOG_INFO(connection, {{"attempt", 2}, {"port", 443}, {"tls", true}, {"region", "eu"}}, "Connecting to {}",
                  "host");
    }
    set_sink(nullptr);
}

void BM_InfoLineTextLog(benchmark::State& state) { info_line_with_spans(state, false); }
BENCHMARK(BM_InfoLineTextLog);

void BM_InfoLineTextAndJsonLogs(benchmark::State& state) { info_line_with_spans(state, true); }
BENCHMARK(BM_InfoLineTextAndJsonLogs);

constexpr int kDrainLines = 100000;
const std::string kLine =
    "Sep 05 14:03:27.123  INFO {tags=\"r1\"}:HTTP:Connection{id=7}: Connecting to host attempt=2 port=443\n";

// Baseline: the same lines written with a plain fwrite loop to /dev/null.
void BM_FwriteLoop(benchmark::State& state) {
    std::FILE* out = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        for (int i = 0; i < kDrainLines; ++i) std::fwrite(kLine.data(), 1, kLine.size(), out);
        std::fflush(out);
    }
    std::fclose(out);
}
BENCHMARK(BM_FwriteLoop)->Unit(benchmark::kMillisecond);

// What the worker does per line: the roll check and the buffered write.
void BM_WorkerWritePath(benchmark::State& state) {
    RollingFile file("/dev", "null", RollingPolicy{}, posix_log_file_system(), LogClockSeam{}, [](const std::string&) {});
    (void)file.open();
    for (auto _ : state) {
        for (int i = 0; i < kDrainLines; ++i) file.write_line(kLine);
        file.flush();
    }
}
BENCHMARK(BM_WorkerWritePath)->Unit(benchmark::kMillisecond);

// End to end: queue the lines, then let the worker drain them into /dev/null through the rolling file.
void BM_WorkerDrain(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto file = std::make_unique<RollingFile>("/dev", "null", RollingPolicy{}, posix_log_file_system(),
                                                  LogClockSeam{}, [](const std::string&) {});
        (void)file->open();
        LogWriter writer(std::move(file), LogQueueLimits{kDrainLines + 1, 1 << 30});
        std::vector<std::string> lines(kDrainLines, kLine);
        state.ResumeTiming();
        for (auto& line : lines) writer.push(std::move(line));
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
    add_ratio("worker write path throughput / fwrite loop", "BM_FwriteLoop", "BM_WorkerWritePath", 0.5, false);
    add_ratio("queue + worker drain throughput / fwrite loop", "BM_FwriteLoop", "BM_WorkerDrain", 0.25, false);
    return kestrune::bench::run_and_report_ratios(argc, argv);
}

#pragma once

// The recorder behind the metrics front: the live value of every key from its first
// registration or update until the process ends. Counters are 64-bit totals that wrap,
// gauges 64-bit floats, histograms the samples waiting for the next snapshot.
//
// Histogram values are thinned per key: at most one value per sampling period (100 ms)
// is kept, at most 1310720 wait for a snapshot, and only registered keys take values.
// Values refused by the spacing or the cap leave no trace.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/metric_catalogue/key.hpp"
#include "common/observability/metrics/emit.hpp"
#include "common/observability/metrics/recorder/key_table.hpp"
#include "common/observability/metrics/recorder/snapshot.hpp"

namespace kestrune::common::metrics::recorder {

// The target of the recorder's and the exporter's lines.
inline constexpr std::string_view kLogTarget = "kestrune_lib::common::metrics::recorder";

class OrbelMetricsRecorder final : public Recorder {
public:
    static constexpr std::chrono::nanoseconds kSamplingPeriod = std::chrono::milliseconds(100);
    static constexpr std::uint64_t kMaxPendingSamples = 1310720;

    // A monotonic reading in nanoseconds, for the histogram spacing.
    using Clock = std::function<std::chrono::nanoseconds()>;
    [[nodiscard]] static std::chrono::nanoseconds steady_now() noexcept;

    explicit OrbelMetricsRecorder(Clock clock = &steady_now, std::uint64_t max_pending_samples = kMaxPendingSamples);
    ~OrbelMetricsRecorder() override;
    OrbelMetricsRecorder(const OrbelMetricsRecorder&) = delete;
    OrbelMetricsRecorder& operator=(const OrbelMetricsRecorder&) = delete;

    void register_counter(const MetricKeyView& key) override;
    void register_gauge(const MetricKeyView& key) override;
    // A second registration of a key logs an ERROR and starts its spacing and pending
    // count afresh; the samples already kept stay for the next snapshot.
    void register_histogram(const MetricKeyView& key) override;
    void increment_counter(const MetricKeyView& key, std::uint64_t value) override;
    // Raise and lower never lose a concurrent update; nothing clamps the value.
    void update_gauge(const MetricKeyView& key, GaugeUpdate update) override;
    // A value for a key that was never registered logs an ERROR and is dropped.
    void record_histogram(const MetricKeyView& key, double value) override;

    // Every key with its counter total, gauge value or drained histogram samples. Each
    // kept sample reaches exactly one snapshot.
    [[nodiscard]] Snapshot snapshot();

    // Current readings, none for an unknown key (tests and diagnostics).
    [[nodiscard]] std::optional<std::uint64_t> counter(const MetricKeyView& key) const;
    [[nodiscard]] std::optional<double> gauge(const MetricKeyView& key) const;

private:
    struct CounterCell {
        std::atomic<std::uint64_t> total{0};
    };
    struct GaugeCell {
        std::atomic<std::uint64_t> bits{0};  // the double 0.0
    };
    struct SampleNode {
        double value;
        SampleNode* next;
    };
    struct HistogramCell {
        std::atomic<std::uint64_t> pending{0};
        std::atomic<std::int64_t> last_tick{0};
        std::atomic<SampleNode*> samples{nullptr};  // newest first
        ~HistogramCell();
    };

    [[nodiscard]] std::int64_t now_ticks() const;
    static std::vector<double> drain(HistogramCell& cell);

    Clock clock_;
    std::uint64_t max_pending_samples_;
    KeyTable<CounterCell> counters_;
    KeyTable<GaugeCell> gauges_;
    KeyTable<HistogramCell> histograms_;
};

}  // namespace kestrune::common::metrics::recorder

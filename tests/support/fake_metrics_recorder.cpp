/*
 * Stores each metric call as a plain record that tests can read back. Creating the object installs
 * an Impl as the process's recorder, whose overrides all pass through add(); destroying it takes
 * the recorder out again. Impl's mutex covers the record list, so metrics may be emitted on other
 * threads while a test reads or clears it.
 */
#include "support/fake_metrics_recorder.hpp"

#include "common/observability/metrics/settings.hpp"

namespace kestrune::testing {

using common::metrics::GaugeUpdate;
using common::metrics::MetricKeyView;

class FakeMetricsRecorder::Impl final : public common::metrics::Recorder {
public:
    void register_counter(const MetricKeyView& key) override { add(RecordedMetric::Op::RegisterCounter, key, 0); }
    void register_gauge(const MetricKeyView& key) override { add(RecordedMetric::Op::RegisterGauge, key, 0); }
    void register_histogram(const MetricKeyView& key) override { add(RecordedMetric::Op::RegisterHistogram, key, 0); }
    void increment_counter(const MetricKeyView& key, std::uint64_t value) override {
        add(RecordedMetric::Op::IncrementCounter, key, static_cast<double>(value));
    }
    void update_gauge(const MetricKeyView& key, GaugeUpdate update) override {
        switch (update.kind) {
            case GaugeUpdate::Kind::Set: add(RecordedMetric::Op::SetGauge, key, update.value); break;
            case GaugeUpdate::Kind::Increment: add(RecordedMetric::Op::IncrementGauge, key, update.value); break;
            // The amount is stored as given, not negated; only the op tells a decrement from an
            // increment.
            case GaugeUpdate::Kind::Decrement: add(RecordedMetric::Op::DecrementGauge, key, update.value); break;
        }
    }
    void record_histogram(const MetricKeyView& key, double value) override {
        add(RecordedMetric::Op::RecordHistogram, key, value);
    }

    mutable std::mutex mutex;
    std::vector<RecordedMetric> records;

private:
    // Copies the labels into strings of its own, since the views belong to the key. The record is
    // built before locking, so the mutex is held only for the append.
    void add(RecordedMetric::Op op, const MetricKeyView& key, double value) {
        RecordedMetric record{op, key.metric(), {}, value};
        key.for_each_label([&](std::string_view k, std::string_view v) {
            record.labels.emplace_back(k, v);
            return true;
        });
        std::lock_guard lock(mutex);
        records.push_back(std::move(record));
    }
};

FakeMetricsRecorder::FakeMetricsRecorder() : impl_(std::make_shared<Impl>()) {
    // Settings come first, so that they are in place by the time the recorder can receive calls.
    common::metrics::ensure_metric_settings_for_tests();
    common::metrics::set_recorder(impl_);
}

FakeMetricsRecorder::~FakeMetricsRecorder() { common::metrics::set_recorder(nullptr); }

std::vector<RecordedMetric> FakeMetricsRecorder::records() const {
    // Returns a copy taken under the lock, which later emissions do not change.
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

std::uint64_t FakeMetricsRecorder::counter(common::metrics::Metric metric) const {
    std::lock_guard lock(impl_->mutex);
    std::uint64_t total = 0;
    for (const auto& r : impl_->records) {
        // Registrations have their own op and are skipped. Values pass through double, which is
        // exact for whole numbers up to 2^53.
        if (r.op == RecordedMetric::Op::IncrementCounter && r.metric == metric)
            total += static_cast<std::uint64_t>(r.value);
    }
    return total;
}

void FakeMetricsRecorder::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->records.clear();
}

}  // namespace kestrune::testing

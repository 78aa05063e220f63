#include "support/fake_metrics_recorder.hpp"

namespace kestrune::testing {

using common::metrics::Labels;
using common::metrics::Metric;

class FakeMetricsRecorder::Impl final : public common::metrics::Recorder {
public:
    void increment_counter(Metric metric, Labels labels, std::uint64_t value) override {
        add(RecordedMetric::Op::IncrementCounter, metric, labels, static_cast<double>(value));
    }
    void set_gauge(Metric metric, Labels labels, double value) override {
        add(RecordedMetric::Op::SetGauge, metric, labels, value);
    }
    void increment_gauge(Metric metric, Labels labels, double value) override {
        add(RecordedMetric::Op::IncrementGauge, metric, labels, value);
    }
    void decrement_gauge(Metric metric, Labels labels, double value) override {
        add(RecordedMetric::Op::DecrementGauge, metric, labels, value);
    }
    void record_histogram(Metric metric, Labels labels, double value) override {
        add(RecordedMetric::Op::RecordHistogram, metric, labels, value);
    }

    mutable std::mutex mutex;
    std::vector<RecordedMetric> records;

private:
    void add(RecordedMetric::Op op, Metric metric, Labels labels, double value) {
        RecordedMetric record{op, metric, {}, value};
        for (const auto& label : labels) record.labels.emplace_back(label.key, label.value);
        std::lock_guard lock(mutex);
        records.push_back(std::move(record));
    }
};

FakeMetricsRecorder::FakeMetricsRecorder() : impl_(std::make_shared<Impl>()) { common::metrics::set_recorder(impl_); }

FakeMetricsRecorder::~FakeMetricsRecorder() { common::metrics::set_recorder(nullptr); }

std::vector<RecordedMetric> FakeMetricsRecorder::records() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

std::uint64_t FakeMetricsRecorder::counter(Metric metric) const {
    std::lock_guard lock(impl_->mutex);
    std::uint64_t total = 0;
    for (const auto& r : impl_->records) {
        if (r.op == RecordedMetric::Op::IncrementCounter && r.metric == metric) total += static_cast<std::uint64_t>(r.value);
    }
    return total;
}

void FakeMetricsRecorder::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->records.clear();
}

}  // namespace kestrune::testing

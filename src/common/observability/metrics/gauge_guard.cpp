/*
 * Implements both gauge guards on top of one move-only raise. The constructor goes through emit,
 * which runs the lambda only when the metric is not blocked and a recorder is installed, so a null
 * recorder_ means there is nothing to undo. Moving hands that duty to the new object, and lower()
 * clears it, so a raise is undone at most once.
 */
#include "common/observability/metrics/gauge_guard.hpp"

#include <utility>

namespace kestrune::common::metrics {

namespace detail {

RaisedGauge::RaisedGauge(Metric metric, Labels labels, double amount) : amount_(amount) {
    emit(metric, labels, [&](Recorder& recorder, const MetricKeyView& key) {
        // The view lives only for this call, so an owned key is kept for the later lowering.
        key_.emplace(key);
        recorder.update_gauge(key, {GaugeUpdate::Kind::Increment, amount_});
        recorder_ = &recorder;
    });
}

RaisedGauge::RaisedGauge(RaisedGauge&& other) noexcept
    : recorder_(std::exchange(other.recorder_, nullptr)), key_(std::move(other.key_)), amount_(other.amount_) {
    // A moved-from optional still holds a value, so it is cleared to make key() report none.
    other.key_.reset();
}

RaisedGauge& RaisedGauge::operator=(RaisedGauge&& other) noexcept {
    if (this != &other) {
        // The raise held so far must be undone before its key and amount are overwritten.
        lower();
        recorder_ = std::exchange(other.recorder_, nullptr);
        key_ = std::move(other.key_);
        other.key_.reset();
        amount_ = other.amount_;
    }
    return *this;
}

RaisedGauge::~RaisedGauge() { lower(); }

void RaisedGauge::lower() noexcept {
    if (recorder_ != nullptr && key_) recorder_->update_gauge(key_->view(), {GaugeUpdate::Kind::Decrement, amount_});
    recorder_ = nullptr;
    key_.reset();
}

}  // namespace detail

GaugeIncrementGuard::GaugeIncrementGuard(Metric metric, std::optional<ProtocolType> protocol, double amount)
    : raised_(metric, ProtocolLabels(protocol).labels(), amount) {}

GaugeIncrementGuardDynamicDimensions::GaugeIncrementGuardDynamicDimensions(Metric metric, Labels dimensions,
                                                                           double amount)
    : raised_(metric, dimensions, amount) {}

}  // namespace kestrune::common::metrics

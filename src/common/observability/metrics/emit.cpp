/*
 * Keeps the recorders alive and offers the functions through which metrics are emitted.
 * install_recorder and set_recorder publish a raw pointer in detail::g_recorder under one mutex;
 * the first refuses when a recorder is present, the second replaces it. Each emitter wraps its
 * recorder call in a lambda and passes it to `emit`, from which the lambda receives the recorder
 * and the key.
 */
#include "common/observability/metrics/emit.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace kestrune::common::metrics {

namespace {

// Emitters read the recorder with one atomic load (detail::g_recorder). Ownership sits
// in `owned`, which only grows, so a pointer read just before a replacement stays valid.
struct RecorderSlot {
    std::mutex mutex;
    std::vector<std::shared_ptr<Recorder>> owned;
};

RecorderSlot& recorder_slot() {
    static RecorderSlot slot;
    return slot;
}

}  // namespace

errors::Result<void> install_recorder(std::shared_ptr<Recorder> recorder) {
    auto& slot = recorder_slot();
    const std::lock_guard lock(slot.mutex);
    // Check and store share one lock, so of two concurrent installs one fails. Relaxed order is
    // enough, as the mutex orders the writers and the pointer is only compared. Installing nullptr
    // succeeds and leaves room for a later install.
    if (detail::g_recorder.load(std::memory_order_relaxed) != nullptr) {
        return errors::fail("attempted to set a recorder after the metrics system was already initialized");
    }
    Recorder* raw = recorder.get();
    if (recorder) slot.owned.push_back(std::move(recorder));
    // Ownership is recorded before this store, so if push_back throws, the earlier pointer stays
    // in force.
    detail::g_recorder.store(raw, std::memory_order_release);
    return {};
}

void set_recorder(std::shared_ptr<Recorder> recorder) {
    auto& slot = recorder_slot();
    const std::lock_guard lock(slot.mutex);
    Recorder* raw = recorder.get();
    if (recorder) slot.owned.push_back(std::move(recorder));
    detail::g_recorder.store(raw, std::memory_order_release);
}

void increment_counter(Metric metric, Labels labels, std::uint64_t value) {
    // `value` is captured by reference, so the lambda must run before this function returns.
    emit(metric, labels, [&](Recorder& r, const MetricKeyView& key) { r.increment_counter(key, value); });
}

void set_gauge(Metric metric, Labels labels, double value) {
    emit(metric, labels, [&](Recorder& r, const MetricKeyView& key) {
        r.update_gauge(key, {GaugeUpdate::Kind::Set, value});
    });
}

void increment_gauge(Metric metric, Labels labels, double value) {
    emit(metric, labels, [&](Recorder& r, const MetricKeyView& key) {
        r.update_gauge(key, {GaugeUpdate::Kind::Increment, value});
    });
}

// The three gauge functions share update_gauge and differ in the kind alone. The amount keeps its
// sign: a decrement by 2.0 arrives as Decrement with 2.0, not as an increment by -2.0.
void decrement_gauge(Metric metric, Labels labels, double value) {
    emit(metric, labels, [&](Recorder& r, const MetricKeyView& key) {
        r.update_gauge(key, {GaugeUpdate::Kind::Decrement, value});
    });
}

void record_histogram(Metric metric, Labels labels, double value) {
    emit(metric, labels, [&](Recorder& r, const MetricKeyView& key) { r.record_histogram(key, value); });
}

}  // namespace kestrune::common::metrics

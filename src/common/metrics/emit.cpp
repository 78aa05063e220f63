/*
 * Every update passes active_recorder, which looks at the blocked set first and at the recorder
 * pointer second, and is dropped when the metric is blocked or the pointer is null. Both slots
 * publish with a release store that pairs with an acquire load, so emitters take no lock;
 * set_recorder alone locks, to serialise replacements. The recorder may be swapped at any time,
 * whereas the blocked set is filled once, ahead of the emitters.
 */
#include "common/metrics/emit.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace kestrune::common::metrics {

namespace {

// Emitters read the recorder with one atomic load. Ownership sits in `owned`, which
// only grows, so a pointer read just before a replacement stays valid.
struct RecorderSlot {
    std::atomic<Recorder*> current{nullptr};
    std::mutex mutex;
    std::vector<std::shared_ptr<Recorder>> owned;
};

RecorderSlot& recorder_slot() {
    static RecorderSlot slot;
    return slot;
}

// Written once at start-up before any emitter runs, then only read.
struct BlockedSlot {
    // Decides which caller may write `metrics`. It does not say that the write has finished;
    // `ready` tells readers that.
    std::atomic<bool> claimed{false};
    std::atomic<bool> ready{false};
    MetricSet metrics;
};

BlockedSlot& blocked_slot() {
    static BlockedSlot slot;
    return slot;
}

Recorder* active_recorder(Metric metric) noexcept {
    if (is_blocked(metric)) return nullptr;
    return current_recorder();
}

}  // namespace

void set_recorder(std::shared_ptr<Recorder> recorder) {
    auto& slot = recorder_slot();
    std::lock_guard lock(slot.mutex);
    // Taken before the move below empties `recorder`. A null recorder becomes the current pointer
    // but adds nothing to `owned`.
    Recorder* raw = recorder.get();
    if (recorder) slot.owned.push_back(std::move(recorder));
    slot.current.store(raw, std::memory_order_release);
}

Recorder* current_recorder() noexcept { return recorder_slot().current.load(std::memory_order_acquire); }

errors::Result<void> init_blocked_metrics(const MetricSet& blocked) {
    auto& slot = blocked_slot();
    // Of several concurrent callers one sees false and goes on; the others see true and fail
    // without touching the stored set.
    if (slot.claimed.exchange(true, std::memory_order_acq_rel)) {
        return errors::fail("Double initialization of blocked metrics");
    }
    slot.metrics = blocked;
    slot.ready.store(true, std::memory_order_release);
    return {};
}

bool is_blocked(Metric metric) noexcept {
    const auto& slot = blocked_slot();
    return slot.ready.load(std::memory_order_acquire) && slot.metrics.contains(metric);
}

void reset_blocked_metrics_for_tests() noexcept {
    auto& slot = blocked_slot();
    slot.ready.store(false, std::memory_order_release);
    slot.metrics = MetricSet{};
    // Released last, so that an init which gets through finds the set already emptied.
    slot.claimed.store(false, std::memory_order_release);
}

void increment_counter(Metric metric, Labels labels, std::uint64_t value) {
    if (Recorder* r = active_recorder(metric)) r->increment_counter(metric, labels, value);
}

void set_gauge(Metric metric, Labels labels, double value) {
    if (Recorder* r = active_recorder(metric)) r->set_gauge(metric, labels, value);
}

void increment_gauge(Metric metric, Labels labels, double value) {
    if (Recorder* r = active_recorder(metric)) r->increment_gauge(metric, labels, value);
}

void decrement_gauge(Metric metric, Labels labels, double value) {
    if (Recorder* r = active_recorder(metric)) r->decrement_gauge(metric, labels, value);
}

void record_histogram(Metric metric, Labels labels, double value) {
    if (Recorder* r = active_recorder(metric)) r->record_histogram(metric, labels, value);
}

}  // namespace kestrune::common::metrics

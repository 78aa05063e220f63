/*
 * Keeps the live metric values in three key tables, one per kind, and turns them into snapshots.
 * An update hashes the key, finds its cell and changes it with atomics, without a lock once the
 * key exists. Counters and gauges are created by their first update, whereas histograms must be
 * registered first. Histogram values pass a spacing check and a cap, then join a linked list that
 * snapshot() detaches, while counters and gauges keep their values.
 */
#include "common/observability/metrics/recorder/orbel_metrics_recorder.hpp"

#include <algorithm>
#include <bit>
#include <memory>

#include "common/logging/log.hpp"

namespace kestrune::common::metrics::recorder {

std::chrono::nanoseconds OrbelMetricsRecorder::steady_now() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

OrbelMetricsRecorder::OrbelMetricsRecorder(Clock clock, std::uint64_t max_pending_samples)
    : clock_(std::move(clock)), max_pending_samples_(max_pending_samples) {}

OrbelMetricsRecorder::~OrbelMetricsRecorder() = default;

OrbelMetricsRecorder::HistogramCell::~HistogramCell() {
    // reset() reads node->next before it deletes the old node, so the list is freed in a loop and
    // a long one cannot exhaust the stack.
    for (std::unique_ptr<SampleNode> node(samples.load(std::memory_order_acquire)); node;) node.reset(node->next);
}

std::int64_t OrbelMetricsRecorder::now_ticks() const { return clock_().count(); }

void OrbelMetricsRecorder::register_counter(const MetricKeyView& key) {
    (void)counters_.find_or_insert(key, key.hash());
}

void OrbelMetricsRecorder::register_gauge(const MetricKeyView& key) { (void)gauges_.find_or_insert(key, key.hash()); }

void OrbelMetricsRecorder::register_histogram(const MetricKeyView& key) {
    const auto [entry, made] = histograms_.find_or_insert(key, key.hash());
    if (made) {
        // Spacing counts from the registration: a value 40 ms later is dropped, one 100 ms later
        // can be kept.
        entry->cell.last_tick.store(now_ticks(), std::memory_order_release);
        return;
    }
    entry->cell.pending.store(0, std::memory_order_release);
    entry->cell.last_tick.store(now_ticks(), std::memory_order_release);
    KLOG_ERROR("Double metric histogram registration with key: '{}'", entry->key.display());
}

void OrbelMetricsRecorder::increment_counter(const MetricKeyView& key, std::uint64_t value) {
    const std::size_t hash = key.hash();
    auto* entry = counters_.find(key, hash);
    if (entry == nullptr) entry = counters_.find_or_insert(key, hash).first;
    entry->cell.total.fetch_add(value, std::memory_order_relaxed);
}

void OrbelMetricsRecorder::update_gauge(const MetricKeyView& key, GaugeUpdate update) {
    const std::size_t hash = key.hash();
    auto* entry = gauges_.find(key, hash);
    if (entry == nullptr) entry = gauges_.find_or_insert(key, hash).first;
    std::atomic<std::uint64_t>& bits = entry->cell.bits;
    if (update.kind == GaugeUpdate::Kind::Set) {
        bits.store(std::bit_cast<std::uint64_t>(update.value), std::memory_order_relaxed);
        return;
    }
    const double delta = update.kind == GaugeUpdate::Kind::Increment ? update.value : -update.value;
    std::uint64_t old = bits.load(std::memory_order_relaxed);
    // A failed exchange reloads old, so the delta is added again to the fresh value. If old was
    // 3.0 and another thread made it 5.0, a raise by 1.0 retries and stores 6.0.
    while (!bits.compare_exchange_weak(old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + delta),
                                       std::memory_order_relaxed)) {
    }
}

void OrbelMetricsRecorder::record_histogram(const MetricKeyView& key, double value) {
    // Only find is used here, so an unknown key is not created by recording to it.
    auto* entry = histograms_.find(key, key.hash());
    if (entry == nullptr) {
        KLOG_ERROR("Tried to update an unregistered histogram with key: '{}'", MetricKey(key).display());
        return;
    }
    HistogramCell& cell = entry->cell;

    // Spacing: one value per sampling period; of several callers at once one wins the tick.
    std::int64_t last = cell.last_tick.load(std::memory_order_acquire);
    // A clock reading behind last_tick counts as no time elapsed, so the value is refused.
    const std::int64_t elapsed = std::max<std::int64_t>(now_ticks() - last, 0);
    if (elapsed < kSamplingPeriod.count()) return;
    // With last_tick at 1000 ms, a value at 1040 ms is dropped above and one at 1100 ms moves the
    // tick. The strong form is needed because a spurious failure would drop a value that no other
    // caller had beaten.
    if (!cell.last_tick.compare_exchange_strong(last, now_ticks(), std::memory_order_acq_rel)) return;

    // Cap: the tick stays taken even when the value is refused here.
    std::uint64_t pending = cell.pending.load(std::memory_order_acquire);
    // A place is reserved before the sample is linked. Checking the cap on each retry keeps
    // concurrent callers from pushing the count past it, which a plain add after a check would
    // allow.
    do {
        if (pending >= max_pending_samples_) return;
    } while (!cell.pending.compare_exchange_weak(pending, pending + 1, std::memory_order_acq_rel));

    auto node = std::make_unique<SampleNode>(SampleNode{value, cell.samples.load(std::memory_order_relaxed)});
    // A failed exchange writes the current head into node->next, so the node is relinked before
    // each retry. The release order makes its contents visible to the drain that takes the list.
    while (!cell.samples.compare_exchange_weak(node->next, node.get(), std::memory_order_release,
                                               std::memory_order_relaxed)) {
    }
    (void)node.release();  // the cell owns it now; a drain takes it back
}

std::vector<double> OrbelMetricsRecorder::drain(HistogramCell& cell) {
    std::vector<double> values;
    // The exchange detaches the whole list in one step, so each sample goes to a single drain and
    // later ones start a new list.
    for (std::unique_ptr<SampleNode> node(cell.samples.exchange(nullptr, std::memory_order_acq_rel)); node;) {
        values.push_back(node->value);
        node.reset(node->next);
    }
    std::reverse(values.begin(), values.end());  // oldest first
    const std::uint64_t taken = values.size();
    std::uint64_t pending = cell.pending.load(std::memory_order_acquire);
    // Only the samples taken are subtracted, which leaves places reserved for values not linked
    // yet. The floor at zero matters after a repeated registration: with 5 samples kept, the count
    // reset to 0 and 2 more added, the drain takes 7 from a count of 2 and stores 0 instead of
    // wrapping.
    while (!cell.pending.compare_exchange_weak(pending, pending > taken ? pending - taken : 0,
                                               std::memory_order_acq_rel)) {
    }
    return values;
}

Snapshot OrbelMetricsRecorder::snapshot() {
    Snapshot out;
    // Cells are read one by one while updates go on, so the snapshot is not a single instant
    // across keys. The kind is part of the snapshot key, so a counter and a gauge with equal keys
    // both appear.
    for (auto* entry : counters_.entries()) {
        out.emplace(SnapshotKey{entry->key, MetricType::Counter}, entry->cell.total.load(std::memory_order_relaxed));
    }
    for (auto* entry : gauges_.entries()) {
        out.emplace(SnapshotKey{entry->key, MetricType::Gauge},
                    std::bit_cast<double>(entry->cell.bits.load(std::memory_order_relaxed)));
    }
    for (auto* entry : histograms_.entries()) {
        // Reading a histogram empties it, yet its key stays and yields an empty vector when
        // nothing new was kept.
        out.emplace(SnapshotKey{entry->key, MetricType::Histogram}, drain(entry->cell));
    }
    return out;
}

// Looks the key up without inserting it, so asking for an unknown key does not add it to later
// snapshots.
std::optional<std::uint64_t> OrbelMetricsRecorder::counter(const MetricKeyView& key) const {
    const auto* entry = counters_.find(key, key.hash());
    if (entry == nullptr) return std::nullopt;
    return entry->cell.total.load(std::memory_order_relaxed);
}

std::optional<double> OrbelMetricsRecorder::gauge(const MetricKeyView& key) const {
    const auto* entry = gauges_.find(key, key.hash());
    if (entry == nullptr) return std::nullopt;
    return std::bit_cast<double>(entry->cell.bits.load(std::memory_order_relaxed));
}

}  // namespace kestrune::common::metrics::recorder

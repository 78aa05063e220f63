#pragma once

// The emit front of the metrics. Every update goes one way:
//   1. nothing when the metric is blocked;
//   2. nothing when no recorder is installed;
//   3. the key: the emitter's own labels in order ("ProtocolType" first when it has one;
//      a "Tenant" label dropped unless the tenant dimension is kept, its value capped),
//      then the process-wide additional dimensions;
//   4. the recorder's update.
// The key is a view built on the stack, so updating an existing key allocates nothing.
// Emission never fails.
//
//     const Label labels[] = {protocol_label(ProtocolType::WebSocket)};
//     increment_counter(Metric::ClientConnectionTimeoutCount, labels);

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/errors/error.hpp"
#include "common/metric_catalogue/key.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "common/metric_catalogue/protocol_type.hpp"
#include "common/observability/metrics/settings.hpp"

namespace kestrune::common::metrics {

[[nodiscard]] constexpr Label protocol_label(ProtocolType protocol) noexcept {
    return Label{kProtocolTypeLabel, label_value(protocol)};
}

// The labels of an optional protocol: none, or the "ProtocolType" label alone.
class ProtocolLabels {
public:
    explicit constexpr ProtocolLabels(std::optional<ProtocolType> protocol) noexcept
        : label_{protocol ? protocol_label(*protocol) : Label{}}, count_(protocol ? 1 : 0) {}
    [[nodiscard]] Labels labels() const noexcept { return Labels(&label_, count_); }

private:
    Label label_;
    std::size_t count_;
};

// A gauge update: set to a value, raise or lower by an amount.
struct GaugeUpdate {
    enum class Kind : std::uint8_t { Set, Increment, Decrement };
    Kind kind;
    double value;
};

// What the installed recorder implements. Any thread may call it; it never fails. A
// registration creates the key's cell at zero when it is new.
class Recorder {
public:
    virtual ~Recorder() = default;
    virtual void register_counter(const MetricKeyView& key) = 0;
    virtual void register_gauge(const MetricKeyView& key) = 0;
    virtual void register_histogram(const MetricKeyView& key) = 0;
    virtual void increment_counter(const MetricKeyView& key, std::uint64_t value) = 0;
    virtual void update_gauge(const MetricKeyView& key, GaugeUpdate update) = 0;
    virtual void record_histogram(const MetricKeyView& key, double value) = 0;
};

namespace detail {
inline constinit std::atomic<Recorder*> g_recorder{nullptr};
}  // namespace detail

// Installs the process-wide recorder once: fails with "attempted to set a recorder after
// the metrics system was already initialized" when one is installed.
errors::Result<void> install_recorder(std::shared_ptr<Recorder> recorder);
// Replaces the recorder whatever is installed (tests); nullptr leaves none. A replaced
// recorder is kept alive until the process ends: an emitter on another thread may still
// be inside it, and a gauge guard lowers the recorder it raised.
void set_recorder(std::shared_ptr<Recorder> recorder);
// The installed recorder, or nullptr.
[[nodiscard]] inline Recorder* current_recorder() noexcept {
    return detail::g_recorder.load(std::memory_order_acquire);
}

// Calls use(view) with the key of `metric` and the emitter's `labels` (step 3 above).
// Reads the additional dimensions, and the tenant switch when a "Tenant" label is
// present; both must be stored.
template <class Use>
void with_metric_key(Metric metric, Labels labels, Use&& use) {
    const OwnedLabels& dimensions = global_additional_dimensions();
    bool has_tenant = false;
    for (const Label& label : labels) has_tenant = has_tenant || label.key == kTenantLabel;
    if (!has_tenant) {
        use(MetricKeyView(metric, labels, dimensions));
        return;
    }
    const bool keep_tenant = is_tenant_dimension_included();
    constexpr std::size_t kInline = 16;
    std::array<Label, kInline> inline_labels;
    std::vector<Label> spilled;
    Label* out = inline_labels.data();
    if (labels.size() > kInline) {
        spilled.resize(labels.size());
        out = spilled.data();
    }
    std::size_t n = 0;
    for (const Label& label : labels) {
        if (label.key != kTenantLabel) {
            out[n++] = label;
        } else if (keep_tenant) {
            out[n++] = Label{label.key, tenant_admission().admit(label.value)};
        }
    }
    use(MetricKeyView(metric, Labels(out, n), dimensions));
}

// The emission path itself: update(recorder, key) unless the metric is blocked or no
// recorder is installed. The front's functions below and the gauge guards go through it.
template <class Update>
void emit(Metric metric, Labels labels, Update&& update) {
    if (is_metric_blocked(metric)) return;
    Recorder* recorder = current_recorder();
    if (recorder == nullptr) return;
    with_metric_key(metric, labels, [&](const MetricKeyView& key) { update(*recorder, key); });
}

void increment_counter(Metric metric, Labels labels = {}, std::uint64_t value = 1);
void set_gauge(Metric metric, Labels labels, double value);
void increment_gauge(Metric metric, Labels labels = {}, double value = 1.0);
void decrement_gauge(Metric metric, Labels labels = {}, double value = 1.0);
void record_histogram(Metric metric, Labels labels, double value);

}  // namespace kestrune::common::metrics

#pragma once

// The emit front of the metrics. An emitter names a `Metric`, its own labels and a
// value; the front drops the update when the metric is blocked or when no recorder is
// installed, and otherwise hands it to the process-wide recorder. The recorder adds the
// process-wide dimensions after the emitter's labels.
//
//     const Label labels[] = {{"ProtocolType", "WebSocket"}};
//     increment_counter(Metric::ClientConnectionTimeoutCount, labels);

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/errors/error.hpp"
#include "common/metrics/metric.hpp"

namespace kestrune::common::metrics {

struct Label {
    std::string_view key;
    std::string_view value;
};

using Labels = std::span<const Label>;

// What the installed recorder implements. Any thread may call it; it never fails.
class Recorder {
public:
    virtual ~Recorder() = default;
    virtual void increment_counter(Metric metric, Labels labels, std::uint64_t value) = 0;
    virtual void set_gauge(Metric metric, Labels labels, double value) = 0;
    virtual void increment_gauge(Metric metric, Labels labels, double value) = 0;
    virtual void decrement_gauge(Metric metric, Labels labels, double value) = 0;
    virtual void record_histogram(Metric metric, Labels labels, double value) = 0;
};

// Installs the process-wide recorder; nullptr leaves none, so that updates have no
// effect. A replaced recorder is kept alive until the process ends: an emitter on
// another thread may still be inside it.
void set_recorder(std::shared_ptr<Recorder> recorder);
// The installed recorder, or nullptr.
[[nodiscard]] Recorder* current_recorder() noexcept;

// Stores the set of metrics that emitters and registration ignore. Once per process:
// a second call fails with "Double initialization of blocked metrics". Before the call
// nothing is blocked.
errors::Result<void> init_blocked_metrics(const MetricSet& blocked);
[[nodiscard]] bool is_blocked(Metric metric) noexcept;
// Empties the blocked set and allows init_blocked_metrics again. Only for tests, which
// exercise both sides of the set in one process; never call it while emitters run.
void reset_blocked_metrics_for_tests() noexcept;

void increment_counter(Metric metric, Labels labels = {}, std::uint64_t value = 1);
void set_gauge(Metric metric, Labels labels, double value);
void increment_gauge(Metric metric, Labels labels = {}, double value = 1.0);
void decrement_gauge(Metric metric, Labels labels = {}, double value = 1.0);
void record_histogram(Metric metric, Labels labels, double value);

}  // namespace kestrune::common::metrics

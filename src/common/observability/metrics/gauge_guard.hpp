#pragma once

// Gauge guards hold a gauge up for as long as a request or connection lives: creating
// one raises the gauge by its amount, destroying it lowers the same key by the same
// amount, on every path (normal end, error, time-out, cancelled task). A guard keeps the
// key and the recorder it raised, so the lowering always undoes exactly that raise; a
// guard that raised nothing (blocked metric, no recorder) lowers nothing.

#include <optional>

#include "common/metric_catalogue/key.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "common/metric_catalogue/protocol_type.hpp"
#include "common/observability/metrics/emit.hpp"

namespace kestrune::common::metrics {

namespace detail {

class RaisedGauge {
public:
    RaisedGauge(Metric metric, Labels labels, double amount);
    RaisedGauge(RaisedGauge&& other) noexcept;
    RaisedGauge& operator=(RaisedGauge&& other) noexcept;
    RaisedGauge(const RaisedGauge&) = delete;
    RaisedGauge& operator=(const RaisedGauge&) = delete;
    ~RaisedGauge();

    // The key raised, none when nothing was.
    [[nodiscard]] const std::optional<MetricKey>& key() const noexcept { return key_; }

private:
    void lower() noexcept;

    Recorder* recorder_ = nullptr;
    std::optional<MetricKey> key_;
    double amount_;
};

}  // namespace detail

// A gauge whose key holds at most the "ProtocolType" label (then the additional
// dimensions).
class GaugeIncrementGuard {
public:
    GaugeIncrementGuard(Metric metric, std::optional<ProtocolType> protocol, double amount = 1.0);
    [[nodiscard]] const std::optional<MetricKey>& key() const noexcept { return raised_.key(); }

private:
    detail::RaisedGauge raised_;
};

// A gauge whose key holds per-connection labels in the given order (a "Tenant" label is
// dropped unless the tenant dimension is kept), then the additional dimensions.
class GaugeIncrementGuardDynamicDimensions {
public:
    GaugeIncrementGuardDynamicDimensions(Metric metric, Labels dimensions, double amount = 1.0);
    [[nodiscard]] const std::optional<MetricKey>& key() const noexcept { return raised_.key(); }

private:
    detail::RaisedGauge raised_;
};

}  // namespace kestrune::common::metrics

#pragma once

// A metrics recorder that keeps every registration and update with its whole key,
// installed for the life of the object (none is installed again afterwards). Where no
// metric settings are stored, it stores an empty dimension list and a kept "Tenant"
// label, so that emitters under test can build keys.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/observability/metrics/emit.hpp"

namespace kestrune::testing {

// The labels of a key in order, as name and value.
using RecordedLabels = std::vector<std::pair<std::string, std::string>>;

struct RecordedMetric {
    enum class Op {
        RegisterCounter,
        RegisterGauge,
        RegisterHistogram,
        IncrementCounter,
        SetGauge,
        IncrementGauge,
        DecrementGauge,
        RecordHistogram,
    };
    Op op;
    common::metrics::Metric metric;
    RecordedLabels labels;
    double value;  // 0 for a registration
};

class FakeMetricsRecorder {
public:
    FakeMetricsRecorder();
    ~FakeMetricsRecorder();
    FakeMetricsRecorder(const FakeMetricsRecorder&) = delete;
    FakeMetricsRecorder& operator=(const FakeMetricsRecorder&) = delete;

    [[nodiscard]] std::vector<RecordedMetric> records() const;
    // Sum of the counter increments of `metric` (under any labels).
    [[nodiscard]] std::uint64_t counter(common::metrics::Metric metric) const;
    void clear();

private:
    class Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace kestrune::testing

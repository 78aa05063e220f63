/*
 * Brings the process-wide metric settings and recorder into a known state around a test: settings
 * go in before the recorder, and cleaning takes them out in the reverse order.
 */
#include "support/metrics_fixture.hpp"

#include <utility>

namespace kestrune::testing {

namespace metrics = common::metrics;

void MetricsTest::store_settings(bool include_tenant, metrics::OwnedLabels dimensions,
                                 const metrics::MetricSet& blocked) {
    // A failed ASSERT returns from this function only, so the caller still runs on.
    ASSERT_TRUE(metrics::init_blocked_metrics(blocked));
    ASSERT_TRUE(metrics::init_include_tenant_dimension(include_tenant));
    ASSERT_TRUE(metrics::init_additional_dimensions(std::move(dimensions)));
}

std::shared_ptr<metrics::recorder::OrbelMetricsRecorder> MetricsTest::install_recorder(bool include_tenant) {
    store_settings(include_tenant, {});
    auto recorder = std::make_shared<metrics::recorder::OrbelMetricsRecorder>();
    metrics::set_recorder(recorder);
    return recorder;
}

void MetricsTest::clean() {
    metrics::set_recorder(nullptr);
    metrics::reset_metric_settings_for_tests();
}

}  // namespace kestrune::testing

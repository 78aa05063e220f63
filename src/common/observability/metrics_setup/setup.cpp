/*
 * Wires the configured reporter into the metrics at start-up and announces the metrics afterwards.
 * init_metrics_reporter creates the StatsD reporter when endpoints exist, stores the additional
 * dimensions, then hands the reporter to the recorder and passes the resulting guard to the
 * caller. register_metrics goes through the same emit path as later emissions, so it needs the
 * dimensions stored beforehand.
 */
#include "common/observability/metrics_setup/setup.hpp"

#include <memory>
#include <string>

#include "common/logging/log.hpp"
#include "common/observability/metrics/emit.hpp"
#include "common/observability/metrics/log_target.hpp"
#include "common/observability/metrics/settings.hpp"
#include "common/observability/metrics/statsd/statsd_reporter.hpp"

namespace kestrune::common::metrics {

namespace {

// [("Region", "north"), ("Stage", "beta")]
std::string debug_list(const OwnedLabels& labels) {
    std::string out = "[";
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i != 0) out += ", ";
        out += '(';
        out += errors::debug_quote(labels[i].first);
        out += ", ";
        out += errors::debug_quote(labels[i].second);
        out += ')';
    }
    out += ']';
    return out;
}

}  // namespace

errors::Result<std::optional<recorder::OrbelMetricsGuard>> init_metrics_reporter(
    const config::MetricsReporterStatsdConfig& config) {
    std::unique_ptr<statsd::StatsdReporter> reporter;
    if (!config.endpoints.empty()) {
        // The sockets are opened before the dimensions are stored, so a failure here leaves the
        // write-once dimensions cell untouched.
        KESTRUNE_TRY_ASSIGN_CONTEXT(reporter,
                                    statsd::StatsdReporter::create(config.endpoints, config.metrics_filtered_endpoints,
                                                                   config.metrics_filtered_allowed_metrics),
                                    "Cannot initialize statsd metrics reporter");
        KLOG_INFO("Initialize metrics reporter: '{}'", reporter->display());
    } else {
        KLOG_INFO("No metrics reporter selected");
    }

    // A missing list becomes an empty one and is stored all the same, because
    // global_additional_dimensions treats an unset cell as fatal.
    OwnedLabels dimensions = config.additional_dimensions.value_or(OwnedLabels{});
    KLOG_INFO("Additional metrics dimensions available: {}", dimensions.size());
    KLOG_DEBUG("Additional dimensions: {}", debug_list(dimensions));
    KESTRUNE_TRY(init_additional_dimensions(std::move(dimensions)));

    // An empty optional is a success without an exporter, distinct from the error result of a
    // failed step.
    if (!reporter) return std::optional<recorder::OrbelMetricsGuard>();
    auto guard = recorder::init_metrics(std::move(reporter));
    KESTRUNE_TRY(guard);
    return std::optional<recorder::OrbelMetricsGuard>(std::move(*guard));
}

void register_metrics(std::span<const Metric> metrics, std::optional<ProtocolType> protocol) {
    // Built once outside the loop, so all metrics of the call share the same protocol labels.
    const ProtocolLabels protocol_labels(protocol);
    for (const Metric metric : metrics) {
        if (is_metric_blocked(metric)) {
            KLOG_DEBUG("Skipping blocked metric '{}'", metric);
            continue;
        }
        KLOG_DEBUG("Registering metric: '{}' (protocol: '{}')", metric, debug_text(protocol));
        emit(metric, protocol_labels.labels(), [&](Recorder& recorder, const MetricKeyView& key) {
            // The catalogue type selects the register call, so each key is announced as the kind
            // that get_type gives for its metric.
            switch (get_type(metric)) {
                case MetricType::Counter: recorder.register_counter(key); break;
                case MetricType::Gauge: recorder.register_gauge(key); break;
                case MetricType::Histogram: recorder.register_histogram(key); break;
            }
        });
    }
}

}  // namespace kestrune::common::metrics

#pragma once

// The start-up steps of the metrics, in this order (each once per process):
//
//     init_blocked_metrics(plan.blocked);                        // settings.hpp
//     init_include_tenant_dimension(statsd.include_tenant_dimension);
//     auto guard = init_metrics_reporter(statsd);               // keep until the end
//     register_metrics(plan.http, ProtocolType::Http);
//     register_metrics(plan.quic, ProtocolType::Quic);
//     register_metrics(plan.websocket, ProtocolType::WebSocket);
//     register_metrics(plan.unlabelled, std::nullopt);
//
// Only then do the services start emitting.

#include <optional>
#include <span>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "common/metric_catalogue/protocol_type.hpp"
#include "common/observability/metrics/recorder/exporter.hpp"

namespace kestrune::common::metrics {

// With StatsD endpoints configured: builds the reporter (failing with "Cannot initialize
// statsd metrics reporter" over the cause), stores the additional dimensions, installs
// the recorder and starts the exporter; the guard stops it. Without endpoints: logs "No
// metrics reporter selected", stores the dimensions and installs nothing. The dimensions
// are stored before the recorder exists, so no emitter can meet them unset. A second
// call fails with "Double metrics initialization".
errors::Result<std::optional<recorder::OrbelMetricsGuard>> init_metrics_reporter(
    const config::MetricsReporterStatsdConfig& config);

// Announces `metrics` to the recorder under `protocol` (and the additional dimensions),
// skipping blocked ones; without a recorder only the DEBUG lines are written.
void register_metrics(std::span<const Metric> metrics, std::optional<ProtocolType> protocol);

}  // namespace kestrune::common::metrics

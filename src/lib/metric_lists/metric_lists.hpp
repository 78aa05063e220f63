#pragma once

// The metric lists registered at start-up for each protocol, and the start-up plan that
// extends them by the configuration's switches and collects the blocked metrics.

#include <chrono>
#include <optional>
#include <vector>

#include "common/metric_catalogue/metric.hpp"

namespace kestrune::lib::metric_lists {

using common::metrics::Metric;
using common::metrics::MetricSet;

// A statistics period as the configuration holds it; none means disabled.
using StatsPeriod = std::optional<std::chrono::nanoseconds>;

[[nodiscard]] std::vector<Metric> build_http_metrics();
[[nodiscard]] std::vector<Metric> build_quic_metric();
[[nodiscard]] std::vector<Metric> build_ws_metrics();
[[nodiscard]] std::vector<Metric> build_control_conduit_resolver_metrics();

// With the gateway section's TCP statistics period set, appends the four client TCP
// statistics histograms; otherwise leaves `list` as it is.
void add_tcp_client_metrics(const StatsPeriod& gateway_tcp_connections_stats_period, std::vector<Metric>& list);
// The same for the remote-display server side, from the orbel section's period.
void add_tcp_target_metrics(const StatsPeriod& orbel_tcp_connections_stats_period, std::vector<Metric>& list);

// What of the configuration decides the start-up metric plan.
struct MetricSwitches {
    bool send_login_notifications = false;  // resolver
    bool enable_ip_heavy_hitters = false;   // experimentals
    StatsPeriod gateway_quic_connections_stats_period;
    StatsPeriod orbel_quic_connections_stats_period;
    StatsPeriod gateway_tcp_connections_stats_period;
    StatsPeriod orbel_tcp_connections_stats_period;
    bool enable_detailed_metrics = false;   // gateway
    bool control_conduit_enabled = false;   // control_conduit
    bool include_tenant_dimension = false;  // metrics_reporter_statsd
};

struct MetricPlan {
    std::vector<Metric> http;        // registered with ProtocolType "HTTP"
    std::vector<Metric> quic;        // "QUIC"
    std::vector<Metric> websocket;   // "WebSocket"
    std::vector<Metric> unlabelled;  // no protocol label
    MetricSet blocked;
};

[[nodiscard]] MetricPlan build_metric_plan(const MetricSwitches& switches);

}  // namespace kestrune::lib::metric_lists

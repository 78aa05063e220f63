#pragma once

// The StatsD reporter: each snapshot becomes StatsD lines, packed into datagrams of at
// most 60000 bytes and sent to every endpoint; the lines of the filtered metrics also go
// to the filtered endpoints. Counters report their increase since the previous report
// (the whole total the first time a key is seen, 0 when the total went down).

#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/metric_catalogue/key.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "common/observability/metrics/recorder/exporter.hpp"
#include "common/observability/metrics/statsd/udp_sockets.hpp"

namespace kestrune::common::metrics::statsd {

class StatsdReporter final : public recorder::Reporter {
public:
    struct Lines {
        std::vector<std::string> main;      // for the endpoints
        std::vector<std::string> filtered;  // for the filtered endpoints
    };

    // Binds the sockets (an IPv6 one too when any endpoint is IPv6). `filtered_metrics`
    // holds metric names; names outside the catalogue match nothing.
    [[nodiscard]] static errors::Result<std::unique_ptr<StatsdReporter>> create(
        std::vector<config::SocketAddress> endpoints, std::vector<config::SocketAddress> filtered_endpoints,
        const std::set<std::string>& filtered_metrics);

    // "Statsd Metrics Reporter".
    [[nodiscard]] std::string display() const override;
    // Sends the snapshot's lines and keeps its counter totals for the next report.
    // Never fails: a datagram that cannot be sent is lost for that endpoint.
    std::expected<void, errors::MetricsError> report(recorder::Snapshot snapshot) override;

    // The lines of `snapshot` against the counter totals of the previous report.
    [[nodiscard]] Lines build_lines(const recorder::Snapshot& snapshot) const;
    // Packs `lines` and sends every datagram to each of `endpoints` in order.
    void send(std::span<const config::SocketAddress> endpoints, std::span<const std::string> lines) const;

private:
    struct Private {};

public:
    StatsdReporter(Private, StatsdSockets sockets, std::vector<config::SocketAddress> endpoints,
                   std::vector<config::SocketAddress> filtered_endpoints, MetricSet filtered_metrics);

private:
    StatsdSockets sockets_;
    std::vector<config::SocketAddress> endpoints_;
    std::vector<config::SocketAddress> filtered_endpoints_;
    MetricSet filtered_metrics_;
    std::unordered_map<MetricKey, std::uint64_t, MetricKeyHash, MetricKeyEqual> previous_counters_;
};

}  // namespace kestrune::common::metrics::statsd

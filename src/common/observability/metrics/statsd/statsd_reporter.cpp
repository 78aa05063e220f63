/*
 * Turns recorder snapshots into StatsD traffic. create opens the sockets and resolves the filtered
 * names to a metric set; report then builds the lines, sends them to both endpoint groups and
 * stores the counter totals. Those totals are the state carried between reports, and build_lines
 * reads them without changing them, so they must be replaced only after the lines are built.
 */
#include "common/observability/metrics/statsd/statsd_reporter.hpp"

#include <algorithm>
#include <variant>

#include "common/logging/log.hpp"
#include "common/observability/metrics/statsd/line.hpp"
#include "common/observability/metrics/statsd/packer.hpp"

namespace kestrune::common::metrics::statsd {

namespace {

constexpr std::string_view kLogTarget = "kestrune_lib::common::metrics::statsd";

// Walks the catalogue rather than the names, so an unknown name is dropped without an error.
MetricSet metrics_named(const std::set<std::string>& names) {
    MetricSet set;
    for (const Metric metric : MetricIter()) {
        if (names.contains(std::string(name(metric)))) set.insert(metric);
    }
    return set;
}

}  // namespace

StatsdReporter::StatsdReporter(Private, StatsdSockets sockets, std::vector<config::SocketAddress> endpoints,
                               std::vector<config::SocketAddress> filtered_endpoints, MetricSet filtered_metrics)
    : sockets_(std::move(sockets)),
      endpoints_(std::move(endpoints)),
      filtered_endpoints_(std::move(filtered_endpoints)),
      filtered_metrics_(filtered_metrics) {}

errors::Result<std::unique_ptr<StatsdReporter>> StatsdReporter::create(
    std::vector<config::SocketAddress> endpoints, std::vector<config::SocketAddress> filtered_endpoints,
    const std::set<std::string>& filtered_metrics) {
    // An IPv4-mapped address does not ask for an IPv6 socket, because StatsdSockets::send routes
    // it through the IPv4 one.
    const auto is_ipv6 = [](const config::SocketAddress& a) { return a.ip.is_v6() && !a.ip.to_v6().is_v4_mapped(); };
    const bool with_ipv6 = std::any_of(endpoints.begin(), endpoints.end(), is_ipv6) ||
                           std::any_of(filtered_endpoints.begin(), filtered_endpoints.end(), is_ipv6);
    auto sockets = StatsdSockets::bind(with_ipv6);
    KESTRUNE_TRY(sockets);
    return std::make_unique<StatsdReporter>(Private{}, std::move(*sockets), std::move(endpoints),
                                            std::move(filtered_endpoints), metrics_named(filtered_metrics));
}

std::string StatsdReporter::display() const { return "Statsd Metrics Reporter"; }

StatsdReporter::Lines StatsdReporter::build_lines(const recorder::Snapshot& snapshot) const {
    Lines lines;
    const bool filtering = !filtered_metrics_.empty();
    for (const auto& [snapshot_key, value] : snapshot) {
        const MetricKey& key = snapshot_key.key;
        const bool filtered = filtering && filtered_metrics_.contains(key.metric());
        const std::string labels = labels_to_string(key.labels());
        const auto add = [&](std::string line) {
            // The filtered list takes a copy first, since the next statement moves the line away.
            if (filtered) lines.filtered.push_back(line);
            lines.main.push_back(std::move(line));
        };
        if (const auto* total = std::get_if<std::uint64_t>(&value)) {
            std::uint64_t increase = *total;
            if (const auto previous = previous_counters_.find(key); previous != previous_counters_.end()) {
                // The comparison guards the unsigned subtraction from wrapping. After a total of
                // 10, a total of 15 yields 5, while a total of 3 yields 0 and becomes the base for
                // the next report.
                increase = *total >= previous->second ? *total - previous->second : 0;
            }
            add(make_line(key.name(), counter_value(increase), 'c', labels));
        } else if (const auto* gauge = std::get_if<double>(&value)) {
            add(make_line(key.name(), float_value(*gauge), 'g', labels));
        } else {
            // Each sample gets its own line, so an empty sample list produces none.
            for (const double sample : std::get<std::vector<double>>(value)) {
                add(make_line(key.name(), float_value(sample), 'h', labels));
            }
        }
    }
    return lines;
}

void StatsdReporter::send(std::span<const config::SocketAddress> endpoints, std::span<const std::string> lines) const {
    // Skips the packing work when the group has no endpoints, as is the case for an unused
    // filtered list.
    if (endpoints.empty()) return;
    for (const std::string& datagram : pack_datagrams(lines)) {
        for (const config::SocketAddress& endpoint : endpoints) (void)sockets_.send(endpoint, datagram);
    }
}

std::expected<void, errors::MetricsError> StatsdReporter::report(recorder::Snapshot snapshot) {
    KLOG_TRACE("Triggered Statsd metrics reporting");
    const Lines lines = build_lines(snapshot);
    send(endpoints_, lines.main);
    send(filtered_endpoints_, lines.filtered);
    // Clearing first drops keys absent from this snapshot; if such a key returns later, its whole
    // total is reported as the increase. It also lets emplace store the new total, as emplace
    // would keep an existing entry.
    previous_counters_.clear();
    for (auto& [snapshot_key, value] : snapshot) {
        if (const auto* total = std::get_if<std::uint64_t>(&value))
            previous_counters_.emplace(snapshot_key.key, *total);
    }
    return {};
}

}  // namespace kestrune::common::metrics::statsd

/*
 * Turns one reading of a socket's TCP state into log entries and histogram points. Nothing is kept
 * here between calls: what a sample is compared with lives in the collector passed in, and the
 * side only selects which of two constant metric tables receives the values.
 */
#include "http/websocket/tcp_stats/tcp_stats.hpp"

#include "common/observability/json_log_utils/json_log_utils.hpp"
#include "common/observability/metrics/emit.hpp"

namespace kestrune::http::tcp_stats {

namespace {

using common::metrics::Metric;

// Both tables below fill these fields by position, and all four share one type, so a swapped pair
// would still compile and record under the wrong metric.
struct SideMetrics {
    Metric rtt;
    Metric loss_rate;
    Metric retrans_rate;
    Metric app_limited;
};

constexpr SideMetrics kClientMetrics{Metric::ClientRtt, Metric::ClientSegmentsLossRate,
                                     Metric::ClientSegmentsRetransRate, Metric::ClientDeliveryRateAppLimited};
constexpr SideMetrics kServerMetrics{Metric::TargetRtt, Metric::TargetSegmentsLossRate,
                                     Metric::TargetSegmentsRetransRate, Metric::TargetDeliveryRateAppLimited};

}  // namespace

void report_sample(TcpInfoCollector& collector, int fd, common::gateway_errors::Side side,
                   const common::logging::Span& span) {
    // Read once per tick: a LinuxTcpInfoCollector moves its baseline with each sample, so a second
    // read would shorten the period that the rates cover.
    const auto sample = collector.tcp_info(fd);
    if (!sample) {
        KLOG_ERROR(span, "An error occurred while collection tcp info: {}", sample.error().debug());
        return;
    }
    KLOG_INFO(span, "tcp_info {}", common::tcp_info::display(*sample));
    common::json_log_utils::log_tcp_info(span, *sample);

    const auto& metrics = side == common::gateway_errors::Side::ClientSide ? kClientMetrics : kServerMetrics;
    const common::metrics::Label labels[] = {common::metrics::protocol_label(common::metrics::ProtocolType::WebSocket)};
    const auto record = [&](Metric metric, const std::optional<double>& value) {
        // An absent value adds no point, since a zero would count as a real measurement.
        if (value) common::metrics::record_histogram(metric, labels, *value);
    };
    record(metrics.rtt, sample->rtt_ms);
    record(metrics.loss_rate, sample->data_segs_loss_rate);
    record(metrics.retrans_rate, sample->data_segs_retrans_rate);
    // The outer test asks whether the flag is present, the inner one reads it. False is recorded
    // as 0.0, so the mean is the app-limited share: true, false, false, false gives 0.25.
    if (sample->delivery_rate_app_limited) {
        record(metrics.app_limited, *sample->delivery_rate_app_limited ? 1.0 : 0.0);
    }
}

}  // namespace kestrune::http::tcp_stats

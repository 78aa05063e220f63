/*
 * Non-template helpers for `finish`, which tests each read or write result and counts a match; the
 * header thus needs no metrics include.
 */
#include "common/lifecycle/timeout_stream/timeout_stream.hpp"

#include "common/observability/metrics/emit.hpp"

namespace kestrune::common::timeout_stream::detail {

// The second comparison is against a portable condition, so it also matches equivalent codes from
// other error categories.
bool is_timed_out(const boost::system::error_code& ec) noexcept {
    return ec == boost::asio::error::timed_out || ec == boost::system::errc::timed_out;
}

void count_timeout(bool client_side) {
    using metrics::Metric;
    static constexpr metrics::Label kLabels[] = {metrics::protocol_label(metrics::ProtocolType::WebSocket)};
    metrics::increment_counter(
        client_side ? Metric::ClientConnectionTimeoutCount : Metric::TargetConnectionTimeoutCount, kLabels);
}

}  // namespace kestrune::common::timeout_stream::detail

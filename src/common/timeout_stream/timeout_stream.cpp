#include "common/timeout_stream/timeout_stream.hpp"

#include <time.h>

#include "common/metrics/emit.hpp"

namespace kestrune::common::timeout_stream::detail {

namespace {

std::chrono::nanoseconds to_duration(const timespec& ts) {
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The coarse clock's tick; 0 when it has none, and then the precise clock serves.
std::chrono::nanoseconds coarse_tick() {
    timespec ts{};
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &ts) != 0) return std::chrono::nanoseconds::zero();
    return to_duration(ts);
}

}  // namespace

// The steady clock is CLOCK_MONOTONIC; its coarse twin runs on the same base and lags it
// by less than one tick.
template <>
std::chrono::steady_clock::time_point deadline_base<std::chrono::steady_clock>() {
    static const std::chrono::nanoseconds tick = coarse_tick();
    timespec ts{};
    if (tick == std::chrono::nanoseconds::zero() || clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) {
        return std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(to_duration(ts) + tick));
}

bool is_timed_out(const boost::system::error_code& ec) noexcept {
    return ec == boost::asio::error::timed_out || ec == boost::system::errc::timed_out;
}

void count_timeout(bool client_side) {
    using metrics::Metric;
    static constexpr metrics::Label kLabels[] = {{"ProtocolType", "WebSocket"}};
    metrics::increment_counter(
        client_side ? Metric::ClientConnectionTimeoutCount : Metric::TargetConnectionTimeoutCount, kLabels);
}

}  // namespace kestrune::common::timeout_stream::detail

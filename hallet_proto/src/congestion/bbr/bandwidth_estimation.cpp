/*
 * Turns send and acknowledgement events into delivery-rate samples and keeps the best of them in a
 * filter keyed by round. on_sent moves the current total and time into the previous pair, and
 * on_ack measures the send rate between those two points, whichever packet is being acknowledged.
 * The rate helpers share one widened multiply-and-divide.
 */
#include "hallet_proto/congestion/bbr/bandwidth_estimation.hpp"

#include <algorithm>
#include <limits>

#include "hallet_proto/util/saturating.hpp"

namespace hallet_proto::congestion::bbr::bandwidth_estimation {

namespace {
__extension__ using U128 = unsigned __int128;

// a * b / c without overflow in between, clamped to 64 bits (c > 0).
std::uint64_t mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
    const U128 q = U128{a} * b / c;
    return q > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(q);
}
}  // namespace

std::optional<std::uint64_t> bandwidth(std::uint64_t bytes, util::Duration elapsed) noexcept {
    if (elapsed.is_zero()) return std::nullopt;
    // 1,200 bytes over 1 ms is 1,200 * 1,000,000,000 / 1,000,000 = 1,200,000 bytes per second.
    return mul_div(bytes, 1'000'000'000, elapsed.as_nanos());
}

std::uint64_t bytes_delivered(std::uint64_t bytes_per_second, util::Duration elapsed) noexcept {
    return mul_div(bytes_per_second, elapsed.as_micros(), 1'000'000);
}

void BandwidthEstimation::on_sent(util::Instant now, std::uint64_t bytes) noexcept {
    sent_total_prev_ = sent_total_;
    sent_total_ = util::saturating_add(sent_total_, bytes);
    sent_at_prev_ = sent_at_;
    sent_at_ = now;
}

void BandwidthEstimation::on_ack(util::Instant now, util::Instant, std::uint64_t bytes, std::uint64_t round,
                                 bool app_limited) noexcept {
    acked_total_prev_ = acked_total_;
    acked_total_ = util::saturating_add(acked_total_, bytes);
    acked_at_prev_ = acked_at_;
    acked_at_ = now;
    if (!sent_at_prev_) return;

    // Two sends at the same instant have no measurable rate, so the maximum stands in and the
    // acknowledgement rate alone decides the sample.
    const std::uint64_t send_rate =
        sent_at_ > *sent_at_prev_ ? bandwidth(sent_total_ - sent_total_prev_, sent_at_ - *sent_at_prev_).value_or(0)
                                  : std::numeric_limits<std::uint64_t>::max();
    // The first acknowledgement, or one at the same instant as the previous one, gets rate 0,
    // which can never beat the filter.
    const std::uint64_t ack_rate = acked_at_prev_ ? bandwidth(bytes, now - *acked_at_prev_).value_or(0) : 0;
    const std::uint64_t sample = std::min(send_rate, ack_rate);
    if (!app_limited && bw_filter_.get() < sample) bw_filter_.update_max(round, sample);
}

}  // namespace hallet_proto::congestion::bbr::bandwidth_estimation

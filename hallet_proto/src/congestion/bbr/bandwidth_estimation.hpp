#pragma once

// BBR's estimate of the bottleneck bandwidth. Each acknowledged packet gives one delivery-rate
// sample: the lesser of the rate of the last send (bytes of the latest batch over the time
// since the one before) and the rate of the acknowledgements (bytes of this packet over the
// time since the previous acknowledgement). Samples that are not application-limited feed a
// windowed maximum over the last ten rounds, which is the estimate (bytes per second).

#include <cstdint>
#include <optional>

#include "hallet_proto/congestion/bbr/min_max.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::congestion::bbr::bandwidth_estimation {

// Bytes per second of `bytes` over `elapsed`, rounded down and clamped; none for no time.
[[nodiscard]] std::optional<std::uint64_t> bandwidth(std::uint64_t bytes, util::Duration elapsed) noexcept;
// Bytes that `bytes_per_second` delivers in `elapsed` counted in whole microseconds, rounded
// down and clamped.
[[nodiscard]] std::uint64_t bytes_delivered(std::uint64_t bytes_per_second, util::Duration elapsed) noexcept;

class BandwidthEstimation {
public:
    // `start` stands for the time of a send before the first one: the controller's creation.
    explicit BandwidthEstimation(util::Instant start) noexcept : sent_at_(start) {}

    void on_sent(util::Instant now, std::uint64_t bytes) noexcept;
    void on_ack(util::Instant now, util::Instant sent, std::uint64_t bytes, std::uint64_t round,
                bool app_limited) noexcept;

    // Bytes per second; 0 until a sample exists.
    [[nodiscard]] std::uint64_t get_estimate() const noexcept { return bw_filter_.get(); }

    // Bytes acknowledged since creation, and what of them the controller has already counted.
    [[nodiscard]] std::uint64_t acked_total() const noexcept { return acked_total_; }
    [[nodiscard]] std::uint64_t acked_at_window_end() const noexcept { return acked_at_window_end_; }
    void set_acked_at_window_end(std::uint64_t total) noexcept { acked_at_window_end_ = total; }

    [[nodiscard]] const min_max::MinMax& filter() const noexcept { return bw_filter_; }

private:
    std::uint64_t acked_total_ = 0;
    std::uint64_t acked_total_prev_ = 0;
    std::optional<util::Instant> acked_at_;
    std::optional<util::Instant> acked_at_prev_;
    std::uint64_t sent_total_ = 0;
    std::uint64_t sent_total_prev_ = 0;
    util::Instant sent_at_;
    std::optional<util::Instant> sent_at_prev_;
    min_max::MinMax bw_filter_;
    std::uint64_t acked_at_window_end_ = 0;
};

}  // namespace hallet_proto::congestion::bbr::bandwidth_estimation

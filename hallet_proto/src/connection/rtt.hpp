#pragma once

// The round-trip-time estimates of one path (RFC 9002 section 5). Loss detection feeds
// it samples; the probe timeout, the congestion controllers and the pacer read it. It
// holds no clock: every sample is given to it.

#include <optional>

#include "hallet_proto/util/time.hpp"

namespace hallet_proto::connection {

// RFC 9002 kGranularity: the variation term of the probe timeout and the loss-time
// threshold never drop below it.
inline constexpr util::Duration kTimerGranularity = util::Duration::from_millis(1);

class RttEstimator {
public:
    // Before the first sample every estimate is `initial_rtt` (the transport settings').
    explicit RttEstimator(util::Duration initial_rtt) noexcept;

    // Takes one sample. `ack_delay` is the peer's reported delay (zero where a space has none);
    // it is subtracted only when that leaves the sample at or above the minimum RTT.
    void update(util::Duration ack_delay, util::Duration rtt) noexcept;

    // The smoothed RTT, or the latest sample while there is none.
    [[nodiscard]] util::Duration estimate() const noexcept { return smoothed_rtt_.value_or(latest_rtt_); }
    // The larger of `estimate` and the latest sample.
    [[nodiscard]] util::Duration conservative_rtt() const noexcept;
    // The least sample seen, ack delay not subtracted.
    [[nodiscard]] util::Duration min_rtt() const noexcept { return min_rtt_; }
    // `estimate` plus the variation term, never less than the timer granularity.
    [[nodiscard]] util::Duration base_pto() const noexcept;

    [[nodiscard]] std::optional<util::Duration> smoothed_rtt() const noexcept { return smoothed_rtt_; }
    [[nodiscard]] util::Duration latest_rtt() const noexcept { return latest_rtt_; }
    [[nodiscard]] util::Duration rttvar() const noexcept { return rttvar_; }

private:
    std::optional<util::Duration> smoothed_rtt_;
    util::Duration latest_rtt_;
    util::Duration rttvar_;
    util::Duration min_rtt_;
};

}  // namespace hallet_proto::connection

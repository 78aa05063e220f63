#include "hallet_proto/connection/rtt.hpp"

#include <algorithm>

namespace hallet_proto::connection {

RttEstimator::RttEstimator(util::Duration initial_rtt) noexcept
    : latest_rtt_(initial_rtt), rttvar_(initial_rtt / 2), min_rtt_(initial_rtt) {}

void RttEstimator::update(util::Duration ack_delay, util::Duration rtt) noexcept {
    latest_rtt_ = rtt;
    min_rtt_ = std::min(min_rtt_, rtt);
    if (!smoothed_rtt_) {
        // The configured initial RTT was a guess: the first real sample replaces all of it.
        smoothed_rtt_ = rtt;
        rttvar_ = rtt / 2;
        min_rtt_ = rtt;
        return;
    }
    // An ack delay that would take the sample below the path's minimum is not believed.
    const util::Duration adjusted = min_rtt_ + ack_delay <= rtt ? rtt - ack_delay : rtt;
    const util::Duration smoothed = *smoothed_rtt_;
    const util::Duration sample = smoothed > adjusted ? smoothed - adjusted : adjusted - smoothed;
    rttvar_ = (3 * rttvar_ + sample) / 4;
    smoothed_rtt_ = (7 * smoothed + adjusted) / 8;
}

util::Duration RttEstimator::conservative_rtt() const noexcept { return std::max(estimate(), latest_rtt_); }

util::Duration RttEstimator::base_pto() const noexcept { return estimate() + std::max(4 * rttvar_, kTimerGranularity); }

}  // namespace hallet_proto::connection

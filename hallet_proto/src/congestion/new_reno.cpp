/*
 * Keeps a byte window that grows by the acknowledged bytes below ssthresh_ and by one MTU per
 * window's worth above it. bytes_acked_ carries the credit from one on_ack to the next. Both
 * on_ack and on_congestion_event ignore packets sent at or before recovery_start_, so several
 * losses from one flight cut the window once.
 */
#include "hallet_proto/congestion/new_reno.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "hallet_proto/util/saturating.hpp"

namespace hallet_proto::congestion::new_reno {

std::unique_ptr<Controller> NewRenoConfig::build(std::shared_ptr<const ControllerFactory> self, util::Instant now,
                                                 std::uint16_t current_mtu) const {
    return std::make_unique<NewReno>(own_reference(std::move(self), this), now, current_mtu);
}

NewReno::NewReno(std::shared_ptr<const NewRenoConfig> config, util::Instant now, std::uint16_t current_mtu)
    : config_(std::move(config)),
      current_mtu_(current_mtu),
      window_(config_->initial_window()),
      ssthresh_(std::numeric_limits<std::uint64_t>::max()),
      recovery_start_(now) {}

void NewReno::on_ack(util::Instant, util::Instant sent, std::uint64_t bytes, bool app_limited,
                     const connection::RttEstimator&) {
    if (app_limited || sent <= recovery_start_) return;
    if (window_ < ssthresh_) {
        // With ssthresh_ at 10000, a window going from 9500 to 10700 leaves a credit of 700.
        window_ = util::saturating_add(window_, bytes);
        // What slow start overshot already counts toward congestion avoidance.
        if (window_ >= ssthresh_) bytes_acked_ = window_ - ssthresh_;
        return;
    }
    bytes_acked_ = util::saturating_add(bytes_acked_, bytes);
    if (bytes_acked_ >= window_) {
        // Only one window's worth is spent: at a window of 12000 with 12500 credited, 500 carries
        // over and an MTU of 1200 makes the window 13200.
        bytes_acked_ -= window_;
        window_ = util::saturating_add(window_, current_mtu_);
    }
}

void NewReno::on_congestion_event(util::Instant now, util::Instant sent, bool is_persistent_congestion, std::uint64_t) {
    if (sent <= recovery_start_) return;
    recovery_start_ = now;
    // Single precision on purpose: the factor is a float and the product is taken as one.
    const float reduced = static_cast<float>(window_) * config_->loss_reduction_factor();
    window_ = std::max(util::saturating_cast<std::uint64_t>(static_cast<double>(reduced)), 2 * current_mtu_);
    ssthresh_ = window_;
    // ssthresh_ is stored before this collapse: with a factor of 0.5 and an MTU of 1200, a window
    // of 24000 drops to 2400, and slow start then climbs back to 12000.
    if (is_persistent_congestion) window_ = 2 * current_mtu_;
}

void NewReno::on_mtu_update(std::uint16_t new_mtu) {
    current_mtu_ = new_mtu;
    window_ = std::max(window_, 2 * current_mtu_);
}

std::unique_ptr<Controller> NewReno::clone_box() const { return std::make_unique<NewReno>(*this); }

}  // namespace hallet_proto::congestion::new_reno

/*
 * Grows a byte window on acknowledgements and cuts it on congestion. Below ssthresh_ an
 * acknowledgement adds its own bytes; from there on, on_ack evaluates a cubic curve anchored at
 * recovery_start_ and w_max_, and gathers fractions of an MTU in cwnd_inc_ until a whole one is
 * due. on_congestion_event sets the anchor, the threshold and k_ together, and on_ack relies on
 * them describing the same event.
 */
#include "hallet_proto/congestion/cubic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "hallet_proto/util/saturating.hpp"

namespace hallet_proto::congestion::cubic {

namespace {

constexpr double kC = 0.4;
constexpr double kBeta = 0.7;
// 3 (1 - beta) / (1 + beta): the Reno-friendly slope, 0.5294117647058825.
constexpr double kRenoFriendly = 3.0 * (1.0 - kBeta) / (1.0 + kBeta);
// 1 - beta as double arithmetic gives it: 0.30000000000000004.
constexpr double kOneMinusBeta = 1.0 - kBeta;
static_assert(kRenoFriendly == 0.5294117647058825 && kOneMinusBeta == 0.30000000000000004);

// Seconds as whole seconds plus the nanoseconds divided separately: the curve's figures
// are defined on this form, which can differ in the last bit from one division.
double seconds(util::Duration d) noexcept {
    constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
    return static_cast<double>(d.as_nanos() / kNanosPerSecond) +
           static_cast<double>(d.as_nanos() % kNanosPerSecond) / 1e9;
}

std::uint64_t to_bytes(double value) noexcept { return util::saturating_cast<std::uint64_t>(value); }

}  // namespace

std::unique_ptr<Controller> CubicConfig::build(std::shared_ptr<const ControllerFactory> self, util::Instant,
                                               std::uint16_t current_mtu) const {
    return std::make_unique<Cubic>(own_reference(std::move(self), this), current_mtu);
}

Cubic::Cubic(std::shared_ptr<const CubicConfig> config, std::uint16_t current_mtu)
    : config_(std::move(config)),
      window_(config_->initial_window()),
      ssthresh_(std::numeric_limits<std::uint64_t>::max()),
      current_mtu_(current_mtu) {}

bool Cubic::in_recovery(util::Instant sent) const noexcept { return recovery_start_ && sent <= *recovery_start_; }

void Cubic::on_ack(util::Instant now, util::Instant sent, std::uint64_t bytes, bool app_limited,
                   const connection::RttEstimator& rtt) {
    if (app_limited || in_recovery(sent)) return;
    if (window_ < ssthresh_) {
        window_ = util::saturating_add(window_, bytes);
        return;
    }

    // Congestion avoidance reached without a congestion event: the curve starts here.
    if (!recovery_start_) {
        // Happens once persistent congestion has cleared the start: with k_ at zero the curve
        // rises from the present window. Packets sent up to now count as in recovery from here on.
        recovery_start_ = now;
        w_max_ = static_cast<double>(window_);
        k_ = 0.0;
    }
    const util::Duration t = now - *recovery_start_;
    const util::Duration r = rtt.estimate();

    const double mtu = static_cast<double>(current_mtu_);
    // Looks one round trip ahead. Until k_ seconds have passed d is negative, which puts the curve
    // below w_max_; it flattens near that point and then steepens.
    const double d = seconds(t + r) - k_;
    const double w_cubic = (kC * (d * d * d) + w_max_ / mtu) * mtu;
    const double w_est = (kBeta * w_max_ / mtu + kRenoFriendly * seconds(t) / seconds(r)) * mtu;

    std::uint64_t target = window_;
    if (w_cubic < w_est) {
        target = std::max(window_, to_bytes(w_est));
    } else if (window_ < to_bytes(w_cubic)) {
        const double window = static_cast<double>(window_);
        // Each acknowledgement earns a share of the gap: with a window of 120000, a curve at
        // 132000 and an MTU of 1200 that is 120 bytes, so ten of them earn one MTU.
        target = util::saturating_add(window_, to_bytes((w_cubic - window) / window * mtu));
    }

    // target is never below window_, so the unsigned difference cannot wrap.
    cwnd_inc_ = util::saturating_add(cwnd_inc_, target - window_);
    if (cwnd_inc_ >= current_mtu_) {
        window_ = util::saturating_add(window_, current_mtu_);
        cwnd_inc_ = 0;
    }
}

void Cubic::on_congestion_event(util::Instant now, util::Instant sent, bool is_persistent_congestion, std::uint64_t) {
    if (in_recovery(sent)) return;
    recovery_start_ = now;

    // Fast convergence: a window that did not regain the last maximum releases bandwidth
    // sooner by remembering a lower one.
    const double window = static_cast<double>(window_);
    w_max_ = window < w_max_ ? window * (1.0 + kBeta) * 0.5 : window;

    const std::uint64_t minimum_window = 2 * current_mtu_;
    ssthresh_ = std::max(to_bytes(w_max_ * kBeta), minimum_window);
    window_ = ssthresh_;
    // With w_max_ at 120000 and an MTU of 1200, that is 100 packets: the cube root of 100 * 0.3 /
    // 0.4 = 75 gives about 4.2 seconds.
    k_ = std::cbrt(w_max_ / static_cast<double>(current_mtu_) * kOneMinusBeta / kC);
    cwnd_inc_ = to_bytes(static_cast<double>(cwnd_inc_) * kBeta);

    if (is_persistent_congestion) {
        // Without a start, acknowledgements grow the window whatever their send time. The
        // threshold is taken from the window already cut, so 120000 leads to 84000 and then 58800;
        // window_ must change last because w_max_ is read from it.
        recovery_start_.reset();
        w_max_ = static_cast<double>(window_);
        ssthresh_ = std::max(to_bytes(w_max_ * kBeta), minimum_window);
        cwnd_inc_ = 0;
        window_ = minimum_window;
    }
}

void Cubic::on_mtu_update(std::uint16_t new_mtu) {
    current_mtu_ = new_mtu;
    window_ = std::max(window_, 2 * current_mtu_);
}

std::unique_ptr<Controller> Cubic::clone_box() const { return std::make_unique<Cubic>(*this); }

}  // namespace hallet_proto::congestion::cubic

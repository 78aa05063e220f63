/*
 * Models the path from acknowledgements and derives a congestion window from the model. on_ack
 * runs per acknowledgement and feeds the bandwidth filter and the minimum RTT; on_end_acks then
 * closes the batch, advancing rounds, recovery and mode before it resizes the windows. Losses only
 * add to lost_bytes_, which the next on_end_acks consumes and clears. window() reads the result
 * and picks between the normal, recovery and ProbeRtt sizes.
 */
#include "hallet_proto/congestion/bbr/bbr.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "common/logging/log.hpp"
#include "hallet_proto/util/saturating.hpp"

namespace hallet_proto::congestion::bbr {

namespace {
constexpr std::string_view kLogTarget = "hallet_proto::congestion::bbr";

constexpr float kHighGain = 2.885F;  // 2 / ln 2: doubles the delivery rate each round
constexpr float kDrainGain = 1.0F / kHighGain;
constexpr float kProbeBwCwndGain = 2.0F;
constexpr float kProbeRttGain = 0.75F;
constexpr double kStartupGrowthTarget = 1.25;
constexpr std::uint64_t kRoundsWithoutGrowthBeforeFilled = 3;
constexpr util::Duration kProbeRttDuration = util::Duration::from_millis(200);
constexpr util::Duration kMinRttExpiry = util::Duration::from_secs(10);
constexpr std::uint64_t kMinWindowPackets = 4;
// ProbeBw starts in any phase but the 0.75 one, so that a probe is always followed by it.
constexpr std::array<std::uint8_t, 7> kStartPhases = {0, 2, 3, 4, 5, 6, 7};

// Pins the rounded quotient, so changing kHighGain fails to compile until this value is changed
// too.
static_assert(kDrainGain == 0.34662044F);

util::ConnectionRng seeded_from_entropy() {
    util::ConnectionRng::Seed seed{};
    if (auto filled = util::try_csprng_fill(seed); !filled) KLOG_FATAL("from_entropy failed: {}", filled.error());
    return util::ConnectionRng(seed);
}

bool is_one(float gain) noexcept { return std::fabs(gain - 1.0F) < std::numeric_limits<float>::epsilon(); }
}  // namespace

std::unique_ptr<Controller> BbrConfig::build(std::shared_ptr<const ControllerFactory> self, util::Instant now,
                                             std::uint16_t current_mtu) const {
    return std::make_unique<Bbr>(own_reference(std::move(self), this), now, current_mtu, seeded_from_entropy());
}

// The initializers read the member config_, not the parameter, which has been moved from; this
// works because config_ is declared before the window fields.
Bbr::Bbr(std::shared_ptr<const BbrConfig> config, util::Instant now, std::uint16_t current_mtu, util::ConnectionRng rng)
    : config_(std::move(config)),
      current_mtu_(current_mtu),
      max_bandwidth_(now),
      pacing_gain_(kHighGain),
      high_gain_(kHighGain),
      drain_gain_(kDrainGain),
      cwnd_gain_(kHighGain),
      high_cwnd_gain_(kHighGain),
      init_cwnd_(config_->initial_window()),
      min_cwnd_(kMinWindowPackets * current_mtu),
      cwnd_(config_->initial_window()),
      rng_(std::move(rng)) {}

std::uint64_t Bbr::target_cwnd(float gain) const noexcept {
    // Microseconds times bytes per second, divided by a million, gives bytes: 50,000 us at
    // 1,200,000 B/s is a BDP of 60,000, so gain 2 yields 120,000. Doubles keep the product from
    // wrapping.
    const double bdp = static_cast<double>(min_rtt_.as_micros()) * static_cast<double>(bandwidth_estimate());
    const std::uint64_t target = util::saturating_cast<std::uint64_t>(bdp * static_cast<double>(gain) / 1'000'000.0);
    // The fallback is not scaled by the gain, so until both factors are non-zero every comparison
    // with a target uses the whole initial window.
    if (target == 0) return init_cwnd_;  // no sample yet
    return std::max(target, min_cwnd_);
}

std::uint64_t Bbr::probe_rtt_cwnd() const noexcept { return target_cwnd(kProbeRttGain); }

bool Bbr::is_min_rtt_expired(util::Instant now, bool app_limited) const noexcept {
    // The age counts from the last entry into ProbeRtt, not from the last time the minimum fell.
    return !app_limited && (!probe_rtt_started_at_ || now - *probe_rtt_started_at_ > kMinRttExpiry);
}

void Bbr::on_sent(util::Instant now, std::uint64_t bytes, std::uint64_t last_packet_number) {
    max_sent_packet_ = last_packet_number;
    max_bandwidth_.on_sent(now, bytes);
}

void Bbr::on_ack(util::Instant now, util::Instant sent, std::uint64_t bytes, bool app_limited,
                 const connection::RttEstimator& rtt) {
    max_bandwidth_.on_ack(now, sent, bytes, round_count_, app_limited);
    total_acked_bytes_ = util::saturating_add(total_acked_bytes_, bytes);
    // On expiry the estimator's minimum is taken even if it is higher; otherwise min_rtt_ can only
    // fall.
    if (is_min_rtt_expired(now, app_limited) || min_rtt_ > rtt.min_rtt()) min_rtt_ = rtt.min_rtt();
}

void Bbr::on_end_acks(util::Instant now, std::uint64_t in_flight, bool app_limited,
                      std::optional<std::uint64_t> largest_packet_number_acked) {
    // Bytes acknowledged in this batch: a total of 10,000 with the mark at 7,600 gives 2,400. The
    // mark moves up below, so no byte is counted twice.
    const std::uint64_t bytes_acked = max_bandwidth_.acked_total() - max_bandwidth_.acked_at_window_end();
    const std::uint64_t excess = update_ack_aggregation(now, bytes_acked);
    max_bandwidth_.set_acked_at_window_end(max_bandwidth_.acked_total());
    if (largest_packet_number_acked) max_acked_packet_ = *largest_packet_number_acked;

    // A round ends when a packet sent after its start is acknowledged. If packet 40 was the newest
    // sent when the round began, acknowledging 41 starts the next one.
    const bool round_start = bytes_acked > 0 && max_acked_packet_ > round_end_packet_;
    if (round_start) {
        round_end_packet_ = max_sent_packet_;
        ++round_count_;
    }

    // Recovery goes first because check_full_bandwidth reads in_recovery(). The gain cycle runs
    // before check_drain, so a ProbeBw entered in this call is not advanced at once, while a pipe
    // found full can move on to Drain in the same call.
    update_recovery_state(round_start);
    if (mode_ == Mode::ProbeBw) update_gain_cycle(now, in_flight);
    check_full_bandwidth(round_start, app_limited);
    check_drain(now, in_flight);
    update_probe_rtt(now, in_flight, app_limited, round_start);
    // cwnd_ is left alone during ProbeRtt, so the earlier window is there again when the mode
    // ends.
    if (mode_ != Mode::ProbeRtt) update_cwnd(bytes_acked, excess);
    if (in_recovery()) update_recovery_window(in_flight, bytes_acked);

    // Kept for the next call's probe test in update_gain_cycle. The losses are cleared last
    // because the recovery and gain steps above read them.
    prior_in_flight_ = in_flight;
    lost_bytes_ = 0;
}

std::uint64_t Bbr::update_ack_aggregation(util::Instant now, std::uint64_t bytes_acked) {
    AckAggregation& agg = ack_aggregation_;
    const util::Duration epoch = agg.epoch_start ? now - *agg.epoch_start : util::Duration::zero();
    const std::uint64_t expected = bandwidth_estimation::bytes_delivered(bandwidth_estimate(), epoch);
    // The test uses the bytes from before this batch. At 1,200,000 B/s, 10 ms explain 12,000
    // bytes: an epoch holding 12,000 restarts, while one holding 15,000 takes a batch of 3,000 and
    // reports an excess of 6,000. On the first call both sides are 0, which opens the first epoch.
    if (agg.epoch_bytes <= expected) {
        // The acknowledgements kept pace with the estimate: a new epoch starts here.
        agg.epoch_bytes = bytes_acked;
        agg.epoch_start = now;
        return 0;
    }
    agg.epoch_bytes = util::saturating_add(agg.epoch_bytes, bytes_acked);
    const std::uint64_t excess = agg.epoch_bytes - expected;
    agg.extra_acked_filter.update_max(round_count_, excess);
    return excess;
}

void Bbr::update_recovery_state(bool round_start) {
    // Each batch with a loss moves the end of recovery out to the newest packet sent so far.
    if (lost_bytes_ > 0) end_recovery_at_packet_ = max_sent_packet_;
    switch (recovery_state_) {
        case RecoveryState::NotInRecovery:
            if (lost_bytes_ > 0) {
                recovery_state_ = RecoveryState::Conservation;
                recovery_window_ = 0;
                round_end_packet_ = max_sent_packet_;  // the round restarts with the recovery
            }
            break;
        case RecoveryState::Conservation:
        case RecoveryState::Growth:
            // Without further losses the round and the recovery end at the same packet, so this
            // step and the exit below happen in one call. Growth lasts only when a later loss has
            // moved the end.
            if (recovery_state_ == RecoveryState::Conservation && round_start) recovery_state_ = RecoveryState::Growth;
            if (lost_bytes_ == 0 && max_acked_packet_ > end_recovery_at_packet_) {
                recovery_state_ = RecoveryState::NotInRecovery;
            }
            break;
    }
}

void Bbr::update_gain_cycle(util::Instant now, std::uint64_t in_flight) {
    // The tests below override this timer in order. With a BDP of 60,000, a 1.25 phase is held
    // until the previous batch's in-flight count reaches 75,000, and a 0.75 phase ends at 60,000
    // or less even before one minimum RTT has passed.
    bool advance = cycle_stamp_ && now - *cycle_stamp_ > min_rtt_;
    // A probe lasts until it has put its extra bytes in flight (or met a loss)...
    if (pacing_gain_ > 1.0F && lost_bytes_ == 0 && prior_in_flight_ < target_cwnd(pacing_gain_)) advance = false;
    // ...and a drain phase ends as soon as the queue is gone.
    if (pacing_gain_ < 1.0F && in_flight <= target_cwnd(1.0F)) advance = true;
    if (!advance) return;

    cycle_index_ = static_cast<std::uint8_t>((cycle_index_ + 1) % std::size(kPacingGainCycle));
    cycle_stamp_ = now;
    const float next = kPacingGainCycle[cycle_index_];
    // Still above one BDP after the drain phase: keep draining.
    if (pacing_gain_ < 1.0F && is_one(next) && in_flight > target_cwnd(1.0F)) return;
    pacing_gain_ = next;
}

void Bbr::check_full_bandwidth(bool round_start, bool app_limited) {
    if (!round_start || filled_pipe_ || app_limited) return;
    // Growth is measured from the last recorded full_bw_, not from the previous round. From
    // 1,000,000 the target is 1,250,000: rounds at 1,100,000 and 1,200,000 count as flat, then
    // 1,300,000 resets the count. The first round always passes, as full_bw_ is 0.
    const auto target = util::saturating_cast<std::uint64_t>(static_cast<double>(full_bw_) * kStartupGrowthTarget);
    if (bandwidth_estimate() >= target) {
        full_bw_ = bandwidth_estimate();
        full_bw_count_ = 0;
        ack_aggregation_.extra_acked_filter.reset();
        return;
    }
    ++full_bw_count_;
    // In recovery a single round without growth is enough. Nothing clears filled_pipe_ afterwards,
    // so Startup is not entered again once it is set.
    if (full_bw_count_ >= kRoundsWithoutGrowthBeforeFilled || in_recovery()) filled_pipe_ = true;
}

void Bbr::check_drain(util::Instant now, std::uint64_t in_flight) {
    if (mode_ == Mode::Startup && filled_pipe_) {
        mode_ = Mode::Drain;
        pacing_gain_ = drain_gain_;
        cwnd_gain_ = high_cwnd_gain_;
    }
    // Can follow the switch above directly when no more than one BDP is in flight.
    if (mode_ == Mode::Drain && in_flight <= target_cwnd(1.0F)) enter_probe_bw(now);
}

void Bbr::update_probe_rtt(util::Instant now, std::uint64_t in_flight, bool app_limited, bool round_start) {
    if (is_min_rtt_expired(now, app_limited) && mode_ != Mode::ProbeRtt) {
        mode_ = Mode::ProbeRtt;
        pacing_gain_ = 1.0F;
        probe_rtt_done_stamp_.reset();
        // Restarts the ten-second expiry from this entry.
        probe_rtt_started_at_ = now;
    }
    if (mode_ != Mode::ProbeRtt) return;
    if (!probe_rtt_done_stamp_) {
        // The 200 ms start once the window has drained to the ProbeRtt size.
        if (in_flight < util::saturating_add(probe_rtt_cwnd(), current_mtu_)) {
            probe_rtt_done_stamp_ = now + kProbeRttDuration;
        }
    } else if (round_start && now >= *probe_rtt_done_stamp_) {
        if (filled_pipe_) {
            enter_probe_bw(now);
        } else {
            enter_startup();
        }
    }
}

void Bbr::update_cwnd(std::uint64_t bytes_acked, std::uint64_t excess) {
    // Once the pipe is full the allowance is the windowed maximum excess; before that it is this
    // batch's excess alone.
    const std::uint64_t allowance = filled_pipe_ ? ack_aggregation_.extra_acked_filter.get() : excess;
    const std::uint64_t target = util::saturating_add(target_cwnd(cwnd_gain_), allowance);
    if (filled_pipe_) {
        // Grows by the acknowledged bytes up to the target, but drops to a lower target at once:
        // 118,000 plus 2,400 against 120,000 gives 120,000, against 90,000 gives 90,000.
        cwnd_ = std::min(util::saturating_add(cwnd_, bytes_acked), target);
    } else if (static_cast<float>(target) > cwnd_gain_ || total_acked_bytes_ < init_cwnd_) {
        // Startup never shrinks the window.
        cwnd_ = util::saturating_add(cwnd_, bytes_acked);
    }
    cwnd_ = std::max(cwnd_, min_cwnd_);
}

void Bbr::update_recovery_window(std::uint64_t in_flight, std::uint64_t bytes_acked) {
    const std::uint64_t in_flight_after = util::saturating_add(in_flight, bytes_acked);
    if (recovery_window_ == 0) {
        recovery_window_ = std::max(min_cwnd_, in_flight_after);
        return;
    }
    // Losses come off first, with one MTU as the result if they exceed the window. From 60,000, a
    // loss of 2,400 leaves 57,600; in Growth, 3,600 acknowledged bytes raise it to 61,200, while
    // Conservation adds nothing. The final maximum still lifts it to what was in flight.
    recovery_window_ = recovery_window_ >= lost_bytes_ ? recovery_window_ - lost_bytes_ : current_mtu_;
    if (recovery_state_ == RecoveryState::Growth)
        recovery_window_ = util::saturating_add(recovery_window_, bytes_acked);
    recovery_window_ = std::max({recovery_window_, in_flight_after, min_cwnd_});
}

void Bbr::enter_startup() {
    mode_ = Mode::Startup;
    pacing_gain_ = high_gain_;
    cwnd_gain_ = high_cwnd_gain_;
}

void Bbr::enter_probe_bw(util::Instant now) {
    mode_ = Mode::ProbeBw;
    cwnd_gain_ = kProbeBwCwndGain;
    cycle_stamp_ = now;
    // The draw indexes kStartPhases, not the gain table: 0 starts with the 1.25 probe, and 1 to 6
    // give phases 2 to 7, all at gain 1.
    cycle_index_ = kStartPhases[static_cast<std::size_t>(rng_.below(kStartPhases.size()))];
    pacing_gain_ = kPacingGainCycle[cycle_index_];
}

void Bbr::on_congestion_event(util::Instant, util::Instant, bool, std::uint64_t lost_bytes) {
    // Taken into account at the next end of acknowledgements; persistent congestion has no
    // effect of its own.
    lost_bytes_ = util::saturating_add(lost_bytes_, lost_bytes);
}

void Bbr::on_mtu_update(std::uint16_t new_mtu) {
    current_mtu_ = new_mtu;
    min_cwnd_ = kMinWindowPackets * current_mtu_;
    // Computed from the configured value rather than the old init_cwnd_, so a smaller MTU can undo
    // an earlier raise. cwnd_ below is only ever raised.
    init_cwnd_ = std::max(config_->initial_window(), min_cwnd_);
    cwnd_ = std::max(cwnd_, min_cwnd_);
}

std::uint64_t Bbr::window() const {
    if (mode_ == Mode::ProbeRtt) return probe_rtt_cwnd();
    // Startup ignores the recovery window. The 0 marker is never seen here, because the
    // on_end_acks call that enters recovery also sets the window up.
    if (in_recovery() && mode_ != Mode::Startup) return std::min(cwnd_, recovery_window_);
    return cwnd_;
}

std::unique_ptr<Controller> Bbr::clone_box() const { return std::make_unique<Bbr>(*this); }

}  // namespace hallet_proto::congestion::bbr

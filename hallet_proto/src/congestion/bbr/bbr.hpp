#pragma once

// BBR (version 1): a model-based controller. It estimates the bottleneck bandwidth (a
// windowed maximum of delivery rates) and the path's minimum RTT, and sizes the window from
// their product, the bandwidth-delay product (BDP):
// - Startup doubles the delivery rate each round (gain 2.885) until three rounds in a row
//   grow it by less than 25 %, or a loss comes;
// - Drain lets the queue that Startup built empty out, down to one BDP in flight;
// - ProbeBw cycles through eight phases of at least one minimum RTT each: 1.25 (probe for
//   more bandwidth), 0.75 (drain what the probe queued), then six at 1;
// - ProbeRtt holds the window at 0.75 BDP for 200 ms and a round whenever ten seconds pass
//   without an application-limited period, then goes back to Startup or ProbeBw.
// Alongside, losses put it in recovery (packet conservation for a round, then growth), and
// the window gets an allowance for ACK aggregation. Only the window reaches the connection;
// pacing stays with the pacer.
//
// Two quirks are kept as they are specified: the minimum RTT counts as stale before ProbeRtt
// has ever run, so the first acknowledgement that is not application-limited enters
// ProbeRtt; and the filters only take a sample that beats their current maximum.

#include <cstdint>
#include <memory>
#include <optional>

#include "hallet_proto/congestion/bbr/bandwidth_estimation.hpp"
#include "hallet_proto/congestion/bbr/min_max.hpp"
#include "hallet_proto/congestion/controller.hpp"
#include "hallet_proto/util/rng.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::congestion::bbr {

class BbrConfig final : public ControllerFactory {
public:
    // 200 packets of 1200 bytes: what the gateway configures.
    static constexpr std::uint64_t kDefaultInitialWindow = 240'000;

    BbrConfig() = default;

    [[nodiscard]] std::uint64_t initial_window() const noexcept { return initial_window_; }
    BbrConfig& initial_window(std::uint64_t bytes) noexcept {
        initial_window_ = bytes;
        return *this;
    }

    // The controller's delivery-rate estimator starts at `now`; its random generator is
    // seeded from the operating system (a generator that fails stops the process).
    [[nodiscard]] std::unique_ptr<Controller> build(std::shared_ptr<const ControllerFactory> self, util::Instant now,
                                                    std::uint16_t current_mtu) const override;

private:
    std::uint64_t initial_window_ = kDefaultInitialWindow;
};

enum class Mode : std::uint8_t { Startup, Drain, ProbeBw, ProbeRtt };
enum class RecoveryState : std::uint8_t { NotInRecovery, Conservation, Growth };

class Bbr final : public Controller {
public:
    // The gains of ProbeBw's eight phases.
    static constexpr float kPacingGainCycle[8] = {1.25F, 0.75F, 1.0F, 1.0F, 1.0F, 1.0F, 1.0F, 1.0F};

    // `rng` picks the phase ProbeBw starts in.
    Bbr(std::shared_ptr<const BbrConfig> config, util::Instant now, std::uint16_t current_mtu, util::ConnectionRng rng);

    void on_sent(util::Instant now, std::uint64_t bytes, std::uint64_t last_packet_number) override;
    void on_ack(util::Instant now, util::Instant sent, std::uint64_t bytes, bool app_limited,
                const connection::RttEstimator& rtt) override;
    void on_end_acks(util::Instant now, std::uint64_t in_flight, bool app_limited,
                     std::optional<std::uint64_t> largest_packet_number_acked) override;
    void on_congestion_event(util::Instant now, util::Instant sent, bool is_persistent_congestion,
                             std::uint64_t lost_bytes) override;
    void on_mtu_update(std::uint16_t new_mtu) override;
    [[nodiscard]] std::uint64_t window() const override;
    [[nodiscard]] std::unique_ptr<Controller> clone_box() const override;
    [[nodiscard]] std::uint64_t initial_window() const override { return config_->initial_window(); }

    // The model, for statistics and tests.
    [[nodiscard]] Mode mode() const noexcept { return mode_; }
    [[nodiscard]] RecoveryState recovery_state() const noexcept { return recovery_state_; }
    [[nodiscard]] std::uint64_t bandwidth_estimate() const noexcept { return max_bandwidth_.get_estimate(); }
    [[nodiscard]] util::Duration min_rtt() const noexcept { return min_rtt_; }
    [[nodiscard]] std::uint64_t cwnd() const noexcept { return cwnd_; }
    [[nodiscard]] std::uint64_t recovery_window() const noexcept { return recovery_window_; }
    [[nodiscard]] float pacing_gain() const noexcept { return pacing_gain_; }
    [[nodiscard]] float cwnd_gain() const noexcept { return cwnd_gain_; }
    [[nodiscard]] std::uint8_t cycle_index() const noexcept { return cycle_index_; }
    [[nodiscard]] std::uint64_t round_count() const noexcept { return round_count_; }
    [[nodiscard]] bool filled_pipe() const noexcept { return filled_pipe_; }
    [[nodiscard]] std::uint64_t full_bw() const noexcept { return full_bw_; }
    [[nodiscard]] std::uint64_t full_bw_count() const noexcept { return full_bw_count_; }
    [[nodiscard]] std::uint64_t min_cwnd() const noexcept { return min_cwnd_; }
    [[nodiscard]] std::uint64_t extra_acked() const noexcept { return ack_aggregation_.extra_acked_filter.get(); }
    [[nodiscard]] std::optional<util::Instant> probe_rtt_done_stamp() const noexcept { return probe_rtt_done_stamp_; }
    // The BDP times `gain`: the initial window before any bandwidth sample, else at least
    // the minimum window.
    [[nodiscard]] std::uint64_t target_cwnd(float gain) const noexcept;

private:
    struct AckAggregation {
        min_max::MinMax extra_acked_filter;
        std::optional<util::Instant> epoch_start;
        std::uint64_t epoch_bytes = 0;
    };

    [[nodiscard]] bool in_recovery() const noexcept { return recovery_state_ != RecoveryState::NotInRecovery; }
    [[nodiscard]] bool is_min_rtt_expired(util::Instant now, bool app_limited) const noexcept;
    [[nodiscard]] std::uint64_t probe_rtt_cwnd() const noexcept;
    // The bytes acknowledged beyond what the estimate explains since the aggregation epoch began.
    std::uint64_t update_ack_aggregation(util::Instant now, std::uint64_t bytes_acked);
    void update_recovery_state(bool round_start);
    void update_gain_cycle(util::Instant now, std::uint64_t in_flight);
    void check_full_bandwidth(bool round_start, bool app_limited);
    void check_drain(util::Instant now, std::uint64_t in_flight);
    void update_probe_rtt(util::Instant now, std::uint64_t in_flight, bool app_limited, bool round_start);
    void update_cwnd(std::uint64_t bytes_acked, std::uint64_t excess);
    void update_recovery_window(std::uint64_t in_flight, std::uint64_t bytes_acked);
    void enter_startup();
    void enter_probe_bw(util::Instant now);

    std::shared_ptr<const BbrConfig> config_;
    std::uint64_t current_mtu_;
    bandwidth_estimation::BandwidthEstimation max_bandwidth_;
    std::uint64_t total_acked_bytes_ = 0;
    Mode mode_ = Mode::Startup;
    std::uint64_t lost_bytes_ = 0;
    RecoveryState recovery_state_ = RecoveryState::NotInRecovery;
    std::uint64_t recovery_window_ = 0;  // 0: not set up yet in this recovery
    bool filled_pipe_ = false;
    float pacing_gain_;
    float high_gain_;
    float drain_gain_;
    float cwnd_gain_;
    float high_cwnd_gain_;
    std::optional<util::Instant> cycle_stamp_;
    std::uint8_t cycle_index_ = 0;
    std::uint64_t init_cwnd_;
    std::uint64_t min_cwnd_;
    std::uint64_t prior_in_flight_ = 0;
    std::optional<util::Instant> probe_rtt_done_stamp_;
    std::optional<util::Instant> probe_rtt_started_at_;
    util::Duration min_rtt_;
    std::uint64_t max_acked_packet_ = 0;
    std::uint64_t max_sent_packet_ = 0;
    std::uint64_t end_recovery_at_packet_ = 0;
    std::uint64_t cwnd_;
    std::uint64_t round_end_packet_ = 0;
    std::uint64_t round_count_ = 0;
    std::uint64_t full_bw_ = 0;
    std::uint64_t full_bw_count_ = 0;
    AckAggregation ack_aggregation_;
    util::ConnectionRng rng_;
};

}  // namespace hallet_proto::congestion::bbr

#pragma once

// NewReno (RFC 9002 section 7) in bytes: slow start, then one MTU of growth per window
// of acknowledged bytes (byte counting, RFC 3465), and a multiplicative reduction once
// per recovery period.

#include <cstdint>
#include <memory>

#include "hallet_proto/congestion/controller.hpp"

namespace hallet_proto::congestion::new_reno {

class NewRenoConfig final : public ControllerFactory {
public:
    static constexpr std::uint64_t kDefaultInitialWindow = 12000;
    static constexpr float kDefaultLossReductionFactor = 0.5F;

    NewRenoConfig() = default;

    [[nodiscard]] std::uint64_t initial_window() const noexcept { return initial_window_; }
    NewRenoConfig& initial_window(std::uint64_t bytes) noexcept {
        initial_window_ = bytes;
        return *this;
    }
    // The share of the window kept after a congestion event.
    [[nodiscard]] float loss_reduction_factor() const noexcept { return loss_reduction_factor_; }
    NewRenoConfig& loss_reduction_factor(float factor) noexcept {
        loss_reduction_factor_ = factor;
        return *this;
    }

    [[nodiscard]] std::unique_ptr<Controller> build(std::shared_ptr<const ControllerFactory> self, util::Instant now,
                                                    std::uint16_t current_mtu) const override;

private:
    std::uint64_t initial_window_ = kDefaultInitialWindow;
    float loss_reduction_factor_ = kDefaultLossReductionFactor;
};

class NewReno final : public Controller {
public:
    // Packets sent at or before `now` count as sent before the controller existed: their
    // acknowledgements do not grow the window.
    NewReno(std::shared_ptr<const NewRenoConfig> config, util::Instant now, std::uint16_t current_mtu);

    void on_ack(util::Instant now, util::Instant sent, std::uint64_t bytes, bool app_limited,
                const connection::RttEstimator& rtt) override;
    void on_congestion_event(util::Instant now, util::Instant sent, bool is_persistent_congestion,
                             std::uint64_t lost_bytes) override;
    void on_mtu_update(std::uint16_t new_mtu) override;
    [[nodiscard]] std::uint64_t window() const override { return window_; }
    [[nodiscard]] std::unique_ptr<Controller> clone_box() const override;
    [[nodiscard]] std::uint64_t initial_window() const override { return config_->initial_window(); }

    [[nodiscard]] std::uint64_t ssthresh() const noexcept { return ssthresh_; }
    [[nodiscard]] std::uint64_t bytes_acked() const noexcept { return bytes_acked_; }

private:
    std::shared_ptr<const NewRenoConfig> config_;
    std::uint64_t current_mtu_;
    std::uint64_t window_;
    std::uint64_t ssthresh_;
    std::uint64_t bytes_acked_ = 0;
    util::Instant recovery_start_;
};

}  // namespace hallet_proto::congestion::new_reno

#pragma once

// CUBIC (RFC 9438) in bytes: the default controller of every path. Slow start until the
// first congestion event; then the window follows the cubic curve around the window
// before the last reduction, never below the Reno-friendly estimate, and grows by at
// most one MTU per acknowledgement. Every figure is computed in double precision in a
// fixed order, so windows are the same to the byte on every machine.

#include <cstdint>
#include <memory>
#include <optional>

#include "hallet_proto/congestion/controller.hpp"

namespace hallet_proto::congestion::cubic {

class CubicConfig final : public ControllerFactory {
public:
    static constexpr std::uint64_t kDefaultInitialWindow = 12000;

    CubicConfig() = default;

    [[nodiscard]] std::uint64_t initial_window() const noexcept { return initial_window_; }
    CubicConfig& initial_window(std::uint64_t bytes) noexcept {
        initial_window_ = bytes;
        return *this;
    }

    [[nodiscard]] std::unique_ptr<Controller> build(std::shared_ptr<const ControllerFactory> self, util::Instant now,
                                                    std::uint16_t current_mtu) const override;

private:
    std::uint64_t initial_window_ = kDefaultInitialWindow;
};

class Cubic final : public Controller {
public:
    Cubic(std::shared_ptr<const CubicConfig> config, std::uint16_t current_mtu);

    void on_ack(util::Instant now, util::Instant sent, std::uint64_t bytes, bool app_limited,
                const connection::RttEstimator& rtt) override;
    void on_congestion_event(util::Instant now, util::Instant sent, bool is_persistent_congestion,
                             std::uint64_t lost_bytes) override;
    void on_mtu_update(std::uint16_t new_mtu) override;
    [[nodiscard]] std::uint64_t window() const override { return window_; }
    [[nodiscard]] std::unique_ptr<Controller> clone_box() const override;
    [[nodiscard]] std::uint64_t initial_window() const override { return config_->initial_window(); }

    // The state behind the window, for statistics and tests.
    [[nodiscard]] std::uint64_t ssthresh() const noexcept { return ssthresh_; }
    [[nodiscard]] std::optional<util::Instant> recovery_start() const noexcept { return recovery_start_; }
    [[nodiscard]] double k() const noexcept { return k_; }
    [[nodiscard]] double w_max() const noexcept { return w_max_; }
    [[nodiscard]] std::uint64_t cwnd_inc() const noexcept { return cwnd_inc_; }

private:
    // Packets sent at or before the start of the current recovery period neither grow the
    // window nor reduce it again.
    [[nodiscard]] bool in_recovery(util::Instant sent) const noexcept;

    std::shared_ptr<const CubicConfig> config_;
    std::uint64_t window_;
    std::uint64_t ssthresh_;
    std::optional<util::Instant> recovery_start_;
    double k_ = 0.0;      // seconds from the last reduction until the curve is back at w_max
    double w_max_ = 0.0;  // bytes: the window before the last reduction
    std::uint64_t cwnd_inc_ = 0;
    std::uint64_t current_mtu_;
};

}  // namespace hallet_proto::congestion::cubic

#pragma once

// The congestion controller of each leg, as the configuration names it. The gateway installs
// its own factory in the transport settings of a leg unless the configuration keeps the QUIC
// layer's default (CUBIC): the factory picks BBR, CUBIC or NewReno from the QUIC layer, or
// the fixed window below, once per connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/config/config.hpp"
#include "hallet_proto/congestion/controller.hpp"

namespace kestrune::quic::hallet_binding {

// The least fixed window that lets a connection send anything: one full-sized packet and
// a little more. A smaller configured window is raised to it.
inline constexpr std::uint64_t kMinFixedWindow = 2400;

struct CongestionControlConfig {
    enum class Algorithm : std::uint8_t { Bbr, Cubic, FixedCwnd, NewReno };
    Algorithm algorithm = Algorithm::Cubic;
    std::uint64_t window = 0;  // FixedCwnd only: bytes, at least kMinFixedWindow

    // None for ImplementationDefault: no factory is installed then. `fixed_window` is read
    // for FixedCwnd only.
    [[nodiscard]] static std::optional<CongestionControlConfig> from_config(
        common::config::QuicCongestionControl choice, std::uint64_t fixed_window);

    friend bool operator==(const CongestionControlConfig&, const CongestionControlConfig&) = default;
};

// "Bbr", "Cubic", "FixedCwnd(14720)", "NewReno".
[[nodiscard]] std::string debug_string(const CongestionControlConfig& config);

// Shared by the transport settings and every connection made with them; immutable.
class ControllerFactory final : public hallet_proto::congestion::ControllerFactory {
public:
    explicit ControllerFactory(CongestionControlConfig config);

    [[nodiscard]] const CongestionControlConfig& config() const { return config_; }

    // Logs DEBUG "Congestion Control Factory: <config>" and builds the chosen controller.
    [[nodiscard]] std::unique_ptr<hallet_proto::congestion::Controller> build(
        std::shared_ptr<const hallet_proto::congestion::ControllerFactory> self, hallet_proto::util::Instant now,
        std::uint16_t current_mtu) const override;

private:
    CongestionControlConfig config_;
    // The QUIC layer's own factory for BBR, CUBIC and NewReno; none for FixedCwnd.
    std::shared_ptr<const hallet_proto::congestion::ControllerFactory> inner_;
};

// A factory for the configured choice; none for ImplementationDefault.
[[nodiscard]] std::shared_ptr<const ControllerFactory> make_controller_factory(
    common::config::QuicCongestionControl choice, std::uint64_t fixed_window);

// A constant window: losses and acknowledgements change nothing; each congestion event is
// only logged at TRACE ("Congestion event detected: {} ms (persistent: {} | bytes lost: {})").
class FixedWindowsController final : public hallet_proto::congestion::Controller {
public:
    explicit FixedWindowsController(std::uint64_t window) : window_(window) {}

    void on_congestion_event(hallet_proto::util::Instant now, hallet_proto::util::Instant sent,
                             bool is_persistent_congestion, std::uint64_t lost_bytes) override;
    void on_mtu_update(std::uint16_t /*new_mtu*/) override {}
    [[nodiscard]] std::uint64_t window() const override { return window_; }
    [[nodiscard]] std::unique_ptr<hallet_proto::congestion::Controller> clone_box() const override;
    [[nodiscard]] std::uint64_t initial_window() const override { return window_; }

private:
    std::uint64_t window_;
};

}  // namespace kestrune::quic::hallet_binding

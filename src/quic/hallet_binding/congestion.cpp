/*
 * Turns a configured congestion control choice into a factory that gives each connection its
 * controller. The choice passes through CongestionControlConfig::from_config, where an empty
 * result means that no factory is made. A ControllerFactory then holds one of the QUIC layer's own
 * factories, or a null pointer for the fixed window, and build decides between the two by that
 * pointer alone. The fixed window controller keeps a single number that no event changes.
 */
#include "quic/hallet_binding/congestion.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "common/logging/log.hpp"
#include "hallet_proto/congestion/bbr/bbr.hpp"
#include "hallet_proto/congestion/cubic.hpp"
#include "hallet_proto/congestion/new_reno.hpp"
#include "quic/hallet_binding/log_target.hpp"

namespace kestrune::quic::hallet_binding {

using common::config::QuicCongestionControl;
using Algorithm = CongestionControlConfig::Algorithm;

// The minimum is applied only here: a configured window of 1000 becomes 2400, while 14720 stays as
// it is. A config put together by hand skips this step. For the other algorithms the window stays
// 0 and is not used.
std::optional<CongestionControlConfig> CongestionControlConfig::from_config(QuicCongestionControl choice,
                                                                            std::uint64_t fixed_window) {
    switch (choice) {
        case QuicCongestionControl::ImplementationDefault: return std::nullopt;
        case QuicCongestionControl::Bbr: return CongestionControlConfig{Algorithm::Bbr};
        case QuicCongestionControl::Cubic: return CongestionControlConfig{Algorithm::Cubic};
        case QuicCongestionControl::NewReno: return CongestionControlConfig{Algorithm::NewReno};
        case QuicCongestionControl::FixedCwnd:
            // A window below one packet never lets anything out.
            return CongestionControlConfig{Algorithm::FixedCwnd, std::max(fixed_window, kMinFixedWindow)};
    }
    // Reached by a value that no case names, which then counts as ImplementationDefault.
    return std::nullopt;
}

std::string debug_string(const CongestionControlConfig& config) {
    switch (config.algorithm) {
        case Algorithm::Bbr: return "Bbr";
        case Algorithm::Cubic: return "Cubic";
        case Algorithm::FixedCwnd: return fmt::format("FixedCwnd({})", config.window);
        case Algorithm::NewReno: return "NewReno";
    }
    return "Cubic";
}

namespace {
// A null result is how the fixed window is signalled to ControllerFactory::build, so an algorithm
// added without a case here would silently run with a fixed window.
std::shared_ptr<const hallet_proto::congestion::ControllerFactory> layer_factory(
    const CongestionControlConfig& config) {
    namespace congestion = hallet_proto::congestion;
    switch (config.algorithm) {
        case Algorithm::Bbr: {
            auto bbr = std::make_shared<congestion::bbr::BbrConfig>();
            bbr->initial_window(congestion::bbr::BbrConfig::kDefaultInitialWindow);
            return bbr;
        }
        case Algorithm::Cubic: return std::make_shared<congestion::cubic::CubicConfig>();
        case Algorithm::NewReno: return std::make_shared<congestion::new_reno::NewRenoConfig>();
        case Algorithm::FixedCwnd: break;
    }
    return nullptr;
}
}  // namespace

// inner_ is built from config_, so config_ must stay declared before it in the class.
ControllerFactory::ControllerFactory(CongestionControlConfig config)
    : config_(config), inner_(layer_factory(config_)) {}

std::unique_ptr<hallet_proto::congestion::Controller> ControllerFactory::build(
    std::shared_ptr<const hallet_proto::congestion::ControllerFactory> self, hallet_proto::util::Instant now,
    std::uint16_t current_mtu) const {
    KLOG_DEBUG("Congestion Control Factory: {}", debug_string(config_));
    // This call's reference to the factory goes when it returns; the QUIC layer's
    // controllers keep their own configuration's.
    self.reset();
    // The fixed window needs neither the time nor the MTU, so both are passed on only to the QUIC
    // layer's controllers.
    if (!inner_) return std::make_unique<FixedWindowsController>(config_.window);
    return hallet_proto::congestion::build_controller(inner_, now, current_mtu);
}

std::shared_ptr<const ControllerFactory> make_controller_factory(QuicCongestionControl choice,
                                                                 std::uint64_t fixed_window) {
    auto config = CongestionControlConfig::from_config(choice, fixed_window);
    if (!config) return nullptr;
    return std::make_shared<const ControllerFactory>(*config);
}

// Leaves window_ untouched, even under persistent congestion; the elapsed time is worked out for
// the log line alone.
void FixedWindowsController::on_congestion_event(hallet_proto::util::Instant now, hallet_proto::util::Instant sent,
                                                 bool is_persistent_congestion, std::uint64_t lost_bytes) {
    const auto elapsed_ms = now.saturating_duration_since(sent).as_millis();
    KLOG_TRACE("Congestion event detected: {} ms (persistent: {} | bytes lost: {})", elapsed_ms,
               is_persistent_congestion, lost_bytes);
}

// The window is the controller's whole state, so a new controller with the same window is a full
// and independent copy.
std::unique_ptr<hallet_proto::congestion::Controller> FixedWindowsController::clone_box() const {
    return std::make_unique<FixedWindowsController>(window_);
}

}  // namespace kestrune::quic::hallet_binding

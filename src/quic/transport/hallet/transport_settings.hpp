#pragma once

// The transport settings both legs derive from their configuration section the same way:
// the QUIC layer's defaults with the section's congestion controller, idle time-out and
// keep-alive, no unidirectional streams for the peer, and a loss-detection reordering
// threshold of 20 packets (paths through load balancers reorder more than 3).

#include <cstdint>
#include <memory>
#include <optional>

#include "common/config/config.hpp"
#include "hallet_proto/config.hpp"
#include "quic/transport/interfaces.hpp"

namespace kestrune::quic::transport::hallet {

inline constexpr std::uint32_t kPacketReorderingThreshold = 20;

struct TransportChoices {
    common::config::QuicCongestionControl congestion_control =
        common::config::QuicCongestionControl::ImplementationDefault;
    std::uint64_t fixed_window = 0;
    common::config::Seconds idle_timeout{};
    std::optional<common::config::Seconds> keep_alive_interval;  // none or zero: off
};

// Internal "Cannot set the idle timeout" when the idle time-out does not fit a QUIC
// variable-length integer of milliseconds.
[[nodiscard]] Outcome<std::shared_ptr<hallet_proto::config::TransportConfig>> transport_settings(
    const TransportChoices& choices);

}  // namespace kestrune::quic::transport::hallet

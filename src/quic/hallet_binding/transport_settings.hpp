#pragma once

// The transport settings both legs derive from their configuration section the same way:
// the QUIC layer's defaults with the section's congestion controller, idle time-out and
// keep-alive, no unidirectional streams for the peer, and a loss-detection reordering
// threshold of 20 packets (paths through load balancers reorder more than 3).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "hallet_proto/config.hpp"
#include "quic/transport/interfaces.hpp"

namespace kestrune::quic::hallet_binding {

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
[[nodiscard]] transport::Outcome<std::shared_ptr<hallet_proto::config::TransportConfig>> transport_settings(
    const TransportChoices& choices);

// The same from a configuration section with the QUIC keys (the gateway's or the orbel one).
template <class Section>
[[nodiscard]] transport::Outcome<std::shared_ptr<hallet_proto::config::TransportConfig>> transport_settings(
    const Section& section) {
    return transport_settings(TransportChoices{.congestion_control = section.quic_congestion_control,
                                               .fixed_window = section.quic_fixed_congestion_window_size,
                                               .idle_timeout = section.quic_idle_timeout,
                                               .keep_alive_interval = section.quic_keep_alive_interval});
}

// The QUIC crypto configuration (the server's or the client's, `Crypto`) over the TLS
// settings a builder made: Internal with `build_context` when the settings could not be
// built, with `wrap_context` when they hold no suite that Initial packets can use.
template <class Crypto, class Settings>
[[nodiscard]] transport::Outcome<std::shared_ptr<const Crypto>> quic_crypto(common::errors::Result<Settings> settings,
                                                                            std::string build_context,
                                                                            std::string wrap_context) {
    namespace gw = common::gateway_errors;
    if (!settings) {
        return std::unexpected(
            gw::GatewayError(gw::Internal{}, std::nullopt, false, std::move(settings.error())).context(build_context));
    }
    auto crypto = Crypto::try_from(*settings);
    if (!crypto) {
        return std::unexpected(gw::GatewayError(gw::Internal{}, std::nullopt, false,
                                                common::errors::Error(fmt::format("{}", crypto.error())))
                                   .context(wrap_context));
    }
    return std::move(*crypto);
}

}  // namespace kestrune::quic::hallet_binding

/*
 * Builds one leg's QUIC transport configuration from the choices of its section. It starts from
 * the library defaults, overrides them one by one and shares the result with the caller; a bad
 * idle time-out is the one failure reported here, and the half-built object is then dropped.
 */
#include "quic/hallet_binding/transport_settings.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/errors/error.hpp"
#include "quic/hallet_binding/congestion.hpp"

namespace kestrune::quic::hallet_binding {

namespace gw = common::gateway_errors;

transport::Outcome<std::shared_ptr<hallet_proto::config::TransportConfig>> transport_settings(
    const TransportChoices& choices) {
    auto transport = std::make_shared<hallet_proto::config::TransportConfig>();
    // A null factory leaves the default controller in place.
    if (auto factory = make_controller_factory(choices.congestion_control, choices.fixed_window)) {
        transport->congestion_controller_factory(std::move(factory));
    }
    // Whole seconds as milliseconds; a count too large for the QUIC integer is refused
    // before it is multiplied.
    const auto seconds = choices.idle_timeout.count();
    // VarInt's maximum is 2^62 - 1, so the largest accepted value is 4611686018427387 s; one
    // second more would pass the maximum once multiplied by 1000.
    const auto limit = hallet_proto::VarInt::max().into_inner() / 1000;
    // The sign is tested first, since a negative count cast to unsigned would become a huge
    // number.
    if (seconds < 0 || static_cast<std::uint64_t>(seconds) > limit) {
        return std::unexpected(
            gw::GatewayError(gw::Internal{}, std::nullopt, false,
                             common::errors::Error(fmt::format("{} s exceeds the QUIC integer range", seconds)))
                .context("Cannot set the idle timeout"));
    }
    const auto idle = hallet_proto::VarInt::from_u64_checked(static_cast<std::uint64_t>(seconds) * 1000);
    transport->max_idle_timeout(idle);
    transport->max_concurrent_uni_streams(hallet_proto::VarInt(0));
    if (choices.keep_alive_interval && choices.keep_alive_interval->count() > 0) {
        transport->keep_alive_interval(
            hallet_proto::util::Duration::from_secs(static_cast<std::uint64_t>(choices.keep_alive_interval->count())));
    } else {
        // Zero, negative and absent intervals all end here, so keep-alive is switched off
        // explicitly.
        transport->keep_alive_interval(std::nullopt);
    }
    transport->packet_threshold(kPacketReorderingThreshold);
    return transport;
}

}  // namespace kestrune::quic::hallet_binding

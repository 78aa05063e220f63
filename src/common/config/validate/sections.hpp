#pragma once

// One step per section of raw::ConfigRaw::validate. Each returns its member of Config or
// the section's error chain without the section context, which the entry adds.

#include <optional>

#include "common/config/config.hpp"
#include "common/config/raw/config_raw.hpp"
#include "common/errors/error.hpp"

namespace kestrune::common::config::validate {

[[nodiscard]] errors::Result<GatewayConfig> validate_gateway(const raw::GatewayConfigRaw& raw, ConfigHints& hints);
[[nodiscard]] errors::Result<LogConfig> validate_log(const raw::LogConfigRaw& raw);
[[nodiscard]] errors::Result<std::optional<SocketAddress>> validate_health_check(const raw::HealthCheckConfigRaw& raw);
[[nodiscard]] errors::Result<OrbelConfig> validate_orbel(const raw::OrbelConfigRaw& raw, ConfigHints& hints);
[[nodiscard]] errors::Result<ControlConduitConfig> validate_control_conduit(const raw::ControlConduitConfigRaw& raw);
[[nodiscard]] errors::Result<ResolverConfig> validate_resolver(const raw::ResolverConfigRaw& raw);
[[nodiscard]] ExperimentalsConfig validate_experimentals(const raw::ExperimentalsConfigRaw& raw);

// 60 seconds when a statistics switch is true or absent, none when false.
[[nodiscard]] std::optional<Seconds> statistics_period(const std::optional<bool>& enabled);
[[nodiscard]] QuicCongestionControl quic_congestion_control_from(
    const std::optional<raw::QuicCongestionControlRaw>& value);

// The client certificate pair of the resolver and the disconnection API: both or neither.
[[nodiscard]] errors::Result<std::optional<IdentityCertificatePath>> client_identity(
    const std::optional<std::string>& cert_file, const std::optional<std::string>& cert_key_file);

}  // namespace kestrune::common::config::validate

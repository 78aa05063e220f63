/*
 * Gathers the gateway's TCP throttling fields into one ThrottlerConfig and wraps such settings in
 * a shared Throttler.
 */
#include "common/throttler/throttler.hpp"

namespace kestrune::common::throttler {

// The throttler gets its own copy, so it does not depend on the lifetime of `settings`. No path
// here returns an error.
errors::Result<std::shared_ptr<Throttler>> ThrottlerBuilder::build(const config::ThrottlerConfig& settings) {
    return std::make_shared<Throttler>(settings);
}

config::ThrottlerConfig tcp_throttler_config(const config::GatewayConfig& gateway) {
    // Designated initialisers must keep the order in which ThrottlerConfig declares its members.
    return config::ThrottlerConfig{
        .max_connections = gateway.tcp_max_connections,
        .max_cpu_load_avg = gateway.tcp_max_cpu_load_avg,
        .throttler_limiter_config = gateway.tcp_throttler_limiter_config,
        .default_ip_throttler_limiter_config = gateway.tcp_default_ip_throttler_limiter_config,
        .ip_throttlers_config = gateway.tcp_ip_throttlers_config,
        .always_throttle = gateway.tcp_always_throttle,
        .skip_cpu_throttle_startup_secs = gateway.tcp_skip_cpu_throttle_startup_secs,
    };
}

}  // namespace kestrune::common::throttler

/*
 * Assembles an address-keyed throttler from configuration and holds the compiled instances of its
 * templates. The gateway's TCP and QUIC fields are first gathered into one common settings record,
 * so a single build path serves both transports. Building turns that record into the optional CPU
 * stage, the optional per-address buckets and the shared connection limit, then hands their
 * ownership to the composite. The clock of the environment passed in goes to the stages and to the
 * composite, which keeps their instants comparable.
 */
#include "common/admission/throttler/throttler.hpp"

#include "common/admission/throttler/cpu_load_avg_throttler.hpp"
#include "common/admission/throttler/global_key_throttler.hpp"
#include "common/observability/metrics/emit.hpp"

namespace kestrune::common::throttler {

using boost::asio::ip::address;

// These two definitions match the extern template declarations in the header: other sources refer
// to the code generated here instead of generating their own, and linking needs them to stay.
template class GlobalKeyThrottler<address>;
template class LruKeyTokenBucketLimiter<address>;

// Defined out of line so that the header template can count a refusal without including the
// metrics header.
void count_always_throttled() { metrics::increment_counter(metrics::Metric::ConnectionThrottledAlwaysCount); }

errors::Result<std::unique_ptr<IpThrottler>> ThrottlerBuilder::build(const config::ThrottlerConfig& settings,
                                                                     const ThrottlerEnvironment& environment) {
    // Stays null when no maximum is set, which the composite reads as having no CPU stage.
    std::unique_ptr<IpThrottler> cpu_throttler;
    if (settings.max_cpu_load_avg) {
        auto cpu = throttler_cpu::CpuLoadAvgThrottler<address>::create(
            *settings.max_cpu_load_avg, settings.skip_cpu_throttle_startup_secs, environment);
        // An unreadable processor count ends the build here, before the other stages are made.
        KESTRUNE_TRY(cpu);
        cpu_throttler = std::move(*cpu);
    }
    std::unique_ptr<LruKeyTokenBucketLimiter<address>> key_limiter;
    // Without a default bucket there is no per-address stage at all, and the entries of
    // ip_throttlers_config then have no effect.
    if (settings.default_ip_throttler_limiter_config) {
        // In list order, so that a later entry for an address replaces an earlier one.
        std::unordered_map<address, config::TokenBucketLimiterConfig> overrides;
        for (const auto& entry : settings.ip_throttlers_config) overrides[entry.ip] = entry.throttler_config;
        // The number of addresses remembered follows the global bucket size: a size of 100 keeps
        // 200 addresses, and a size of 0 still keeps one.
        key_limiter = std::make_unique<LruKeyTokenBucketLimiter<address>>(
            std::move(overrides), *settings.default_ip_throttler_limiter_config,
            key_bucket_capacity(settings.throttler_limiter_config.token_bucket_size), environment.clock);
    }
    MaxConnectionThrottler connection_limiter(settings.max_connections,
                                              TokenBucketLimiter(settings.throttler_limiter_config, environment.clock));
    // The connection limit and both owning pointers are moved, so the locals are spent after this
    // call.
    return std::make_unique<GlobalKeyThrottler<address>>(settings.always_throttle, std::move(cpu_throttler),
                                                         std::move(connection_limiter), std::move(key_limiter),
                                                         environment.clock);
}

// Only the tcp_ fields are read. A new throttling setting has to be added here and in the QUIC
// counterpart, or it keeps its default for that transport.
config::ThrottlerConfig tcp_throttler_config(const config::GatewayConfig& gateway) {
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

config::ThrottlerConfig quic_throttler_config(const config::GatewayConfig& gateway) {
    // Designated initialisers must follow the declaration order of ThrottlerConfig, so reordering
    // its members means reordering both lists.
    return config::ThrottlerConfig{
        .max_connections = gateway.quic_max_connections,
        .max_cpu_load_avg = gateway.quic_max_cpu_load_avg,
        .throttler_limiter_config = gateway.quic_throttler_limiter_config,
        .default_ip_throttler_limiter_config = gateway.quic_default_ip_throttler_limiter_config,
        .ip_throttlers_config = gateway.quic_ip_throttlers_config,
        .always_throttle = gateway.quic_always_throttle,
        .skip_cpu_throttle_startup_secs = gateway.quic_skip_cpu_throttle_startup_secs,
    };
}

}  // namespace kestrune::common::throttler

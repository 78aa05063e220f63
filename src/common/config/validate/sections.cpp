// The [log], [health-check], [orbel], [control-conduit], [resolver] and [experimentals]
// sections.

#include <string>

#include "common/config/validate/helpers.hpp"
#include "common/config/validate/sections.hpp"

namespace kestrune::common::config::validate {

using errors::Error;
using errors::Result;

Result<LogConfig> validate_log(const raw::LogConfigRaw& raw) {
    LogConfig out;
    out.directory = raw.directory.value_or("/var/log/kestrune");
    // The level is the one field of this section that can fail; the others are taken as given or
    // replaced by a default when absent.
    KESTRUNE_TRY_ASSIGN(out.level, parse_log_level(raw.level.value_or("info")));
    out.include_event_source = raw.include_event_source.value_or(false);
    out.max_file_size = raw.max_file_size.value_or(10485760);
    // There is no default case, so a frequency added to the raw enum needs its own case here, or
    // the output keeps whatever LogConfig starts with.
    switch (raw.rolling_frequency.value_or(raw::RollingFrequencyRaw::EveryDay)) {
        case raw::RollingFrequencyRaw::EveryMinute: out.rolling_frequency = RollingFrequency::EveryMinute; break;
        case raw::RollingFrequencyRaw::EveryHour: out.rolling_frequency = RollingFrequency::EveryHour; break;
        case raw::RollingFrequencyRaw::EveryDay: out.rolling_frequency = RollingFrequency::EveryDay; break;
    }
    out.rotate = raw.rotate.value_or(9);
    out.enable_json_log = raw.enable_json_log.value_or(false);
    out.root_tags = raw.root_tags;
    out.file_name = raw.file_name.value_or("gateway.log");
    out.json_log_file_name = raw.json_log_file_name.value_or("gateway-json.log");
    return out;
}

Result<std::optional<SocketAddress>> validate_health_check(const raw::HealthCheckConfigRaw& raw) {
    // The Result carries errors and the inner optional says whether an address was configured.
    // Without 'bind_addr' the call succeeds with no address, even if a port is set.
    if (!raw.bind_addr) return std::optional<SocketAddress>();
    const auto ip = parse_ip_address(*raw.bind_addr);
    if (!ip) return std::unexpected(Error("invalid IP address syntax").context("'bind_addr' invalid value"));
    return std::optional<SocketAddress>(SocketAddress{*ip, raw.port.value_or(8888)});
}

Result<OrbelConfig> validate_orbel(const raw::OrbelConfigRaw& raw, ConfigHints& hints) {
    OrbelConfig out;
    // Fills the TLS fields of out in place. Each check returns at the first failure, so the order
    // of the steps decides which error is reported when several values are bad.
    KESTRUNE_TRY(validate_tls_client(out, raw, "'http-establish-timeout' invalid value"));
    // An absent key means 3 seconds; a written 0 leaves the interval empty, which is its off
    // state.
    out.zuk_ctrl_datagram_interval = zero_is_off_seconds(raw.zuk_ctrl_datagram_interval, 3);
    out.quic_congestion_control = quic_congestion_control_from(raw.quic_congestion_control);
    // BBR is accepted with a hint, not refused. The test reads the converted value, so it covers
    // whatever quic_congestion_control_from returns for an absent key as well.
    if (out.quic_congestion_control == QuicCongestionControl::Bbr) {
        hints.add_hint("BBR congestion control support is experimental");
    }
    KESTRUNE_TRY_ASSIGN(out.quic_establish_timeout,
                        not_zero_seconds(raw.quic_establish_timeout, 5, "'quic-establish-timeout' invalid value"));
    // Unlike the timeouts around it, this size is copied without a zero check.
    out.quic_fixed_congestion_window_size = raw.quic_fixed_congestion_window_size.value_or(14720);
    out.quic_connections_stats_period = statistics_period(raw.enable_quic_connections_stats);
    out.tcp_connections_stats_period = statistics_period(raw.enable_tcp_connections_stats);
    KESTRUNE_TRY_ASSIGN(out.quic_idle_timeout,
                        not_zero_seconds(raw.quic_idle_timeout, 10, "'quic-idle-timeout' invalid value"));
    // The default of 5 seconds is half the default idle timeout of 10, so keep-alives go out
    // before a quiet connection expires. Each value is checked on its own, so changing one default
    // means looking at the other.
    out.quic_keep_alive_interval = zero_is_off_seconds(raw.quic_keep_alive_interval, 5);
    KESTRUNE_TRY_ASSIGN(out.tcp_idle_timeout,
                        not_zero_seconds(raw.tcp_idle_timeout, 60, "'tcp-idle-timeout' invalid value"));
    KESTRUNE_TRY_ASSIGN(
        out.websocket_establish_timeout,
        not_zero_seconds(raw.websocket_establish_timeout, 5, "'websocket-connection-timeout' invalid value"));
    KESTRUNE_TRY_ASSIGN(out.websocket_ping_interval,
                        not_zero_seconds(raw.websocket_ping_interval, 10, "'websocket-ping-interval' invalid value"));
    // The fallback is 0, so this timeout stays off until a nonzero value is configured.
    out.websocket_message_reception_timeout = zero_is_off_seconds(raw.websocket_message_reception_timeout, 0);
    return out;
}

Result<ControlConduitConfig> validate_control_conduit(const raw::ControlConduitConfigRaw& raw) {
    ControlConduitConfig out;
    // The TLS settings are checked whatever 'enabled' says, so a bad cipher list fails the section
    // even when the conduit is switched off.
    KESTRUNE_TRY(validate_tls_client(out, raw, "'http-establish-timeout' invalid value"));
    out.enabled = raw.enabled.value_or(false);
    return out;
}

// Certificate and key come as a pair or not at all. Giving neither is a success without an
// identity, and the files themselves are not opened here.
Result<std::optional<IdentityCertificatePath>> client_identity(const std::optional<std::string>& cert_file,
                                                               const std::optional<std::string>& cert_key_file) {
    if (cert_file && cert_key_file) {
        return std::optional<IdentityCertificatePath>(IdentityCertificatePath{*cert_file, *cert_key_file});
    }
    // Both being set was handled above, so whichever one is present here tells which one is
    // missing.
    if (cert_key_file) return errors::fail("Missing 'cert-file' parameter while 'key-file' is present");
    if (cert_file) return errors::fail("Missing 'key-file' parameter while 'cert-file' is present");
    return std::optional<IdentityCertificatePath>();
}

Result<ResolverConfig> validate_resolver(const raw::ResolverConfigRaw& raw) {
    ResolverConfig out;
    // The timeout check is shared between sections, so this section passes its own key name for
    // the error text.
    KESTRUNE_TRY(validate_tls_client(out, raw, "'connection-timeout' invalid value"));
    KESTRUNE_TRY_ASSIGN(out.identity_certificate_path, client_identity(raw.cert_file, raw.cert_key_file));
    KESTRUNE_TRY_ASSIGN(out.max_request_duration,
                        not_zero_seconds(raw.max_request_duration, 30, "'max-request-duration' invalid value"));
    KESTRUNE_TRY_ASSIGN(out.url, with_context(require_http_scheme(parse_base_url(raw.url)), "'url' invalid value"));
    out.send_is_mainchannel = raw.send_is_mainchannel.value_or(false);
    out.send_login_notifications = raw.send_login_notifications.value_or(false);
    out.extension_data_required = raw.extension_data_required.value_or(false);
    return out;
}

// Returns the plain struct and not a Result because no value here can be invalid; both switches
// are off unless configured.
ExperimentalsConfig validate_experimentals(const raw::ExperimentalsConfigRaw& raw) {
    return ExperimentalsConfig{
        .enable_ip_heavy_hitters = raw.enable_ip_heavy_hitters.value_or(false),
        .throttle_after_connect = raw.throttle_after_connect.value_or(false),
    };
}

}  // namespace kestrune::common::config::validate

// The [gateway] section: listeners, server TLS, QUIC and TCP behaviour and throttling.

#include <string>

#include <fmt/format.h>

#include "common/config/validate/helpers.hpp"
#include "common/config/validate/sections.hpp"

namespace kestrune::common::config {

namespace validate {

namespace {

using errors::Error;
using errors::Result;

// Turns the raw gateway settings into a GatewayConfig, filling in defaults and returning errors
// for values it refuses. validate_gateway drives the pass and fills one local config step by step;
// a deprecated key, BBR or a missing web endpoint adds a hint and does not fail by itself. QUIC,
// TCP and the throttler tables share build_throttler_settings, with ThrottlerInputs mapping their
// differently named keys onto the same slots. The QUIC and TCP results are then spread over flat
// fields, while a table's result is stored whole.
constexpr std::uint32_t kDefaultMaxConnections = 1000;
constexpr std::uint32_t kDefaultTokenBucketSize = 500;
constexpr std::uint32_t kDefaultTokenGenerationRate = 500;
// Shared by the QUIC and the web endpoints, so with neither port key set both fall back to 8443.
constexpr std::uint16_t kDefaultPort = 8443;
constexpr std::uint64_t kStatsPeriodSecs = 60;

// The nine throttler values of one front door, whichever keys they came from.
struct ThrottlerInputs {
    // The fields are references, so the raw config must outlive this object; the callers here
    // build it as a temporary inside the call. They also fill it by position, and neighbouring
    // fields share a type: swapping two token values would still compile and silently exchange the
    // limits, so keep the order in step with every caller.
    const std::optional<std::uint32_t>& max_connections;
    const std::optional<float>& max_cpu_load_avg;
    const std::optional<std::uint32_t>& token_bucket_size;
    const std::optional<std::uint32_t>& token_generation_rate;
    const std::optional<std::uint32_t>& default_ip_token_bucket_size;
    const std::optional<std::uint32_t>& default_ip_token_generation_rate;
    const std::optional<std::vector<raw::IpThrottlerConfigRaw>>& ip_throttlers;
    const std::optional<bool>& always_throttle;
    const std::optional<std::uint32_t>& skip_cpu_throttle_startup_secs;
};

// `prefix` is "quic-", "tcp-" or "" (a throttler table); the messages name the keys with it.
Result<ThrottlerConfig> build_throttler_settings(const ThrottlerInputs& in, std::string_view prefix) {
    // Some messages spell keys with underscores: "quic-" becomes "quic_", which gives
    // 'quic_max_cpu_load_avg'. The empty prefix of a throttler table has to skip the replacement,
    // because back() on an empty string is undefined.
    std::string snake(prefix);
    if (!snake.empty()) snake.back() = '_';

    ThrottlerConfig out;
    out.max_connections = in.max_connections.value_or(kDefaultMaxConnections);

    // Zero is accepted and so is an absent value, which is passed on as absent without a default.
    if (in.max_cpu_load_avg && *in.max_cpu_load_avg < 0.0F) {
        return std::unexpected(Error(std::string(kValueCannotBeNegative))
                                   .context(fmt::format("'{}max_cpu_load_avg' invalid value", snake)));
    }
    out.max_cpu_load_avg = in.max_cpu_load_avg;

    out.throttler_limiter_config = TokenBucketLimiterConfig{
        .token_generation_rate = in.token_generation_rate.value_or(kDefaultTokenGenerationRate),
        .token_bucket_size = in.token_bucket_size.value_or(kDefaultTokenBucketSize),
    };

    // The two per-IP defaults come as a pair. Setting only
    // quic-default-ip-throttler-token-bucket-size makes the has_value() results differ and fails
    // with a message naming both keys; setting both or neither passes.
    if (in.default_ip_token_bucket_size.has_value() != in.default_ip_token_generation_rate.has_value()) {
        return std::unexpected(
            Error("Cannot parse throttler config")
                .context(fmt::format("{0}default-ip-throttler-token-bucket-size and "
                                     "{0}default-ip-throttler-token-generation-rate must be both set",
                                     prefix)));
    }
    // Testing one half is enough to dereference both, since the check above has already returned
    // for a lone value. With neither set, the per-IP default limiter stays empty.
    if (in.default_ip_token_bucket_size) {
        out.default_ip_throttler_limiter_config = TokenBucketLimiterConfig{
            .token_generation_rate = *in.default_ip_token_generation_rate,
            .token_bucket_size = *in.default_ip_token_bucket_size,
        };
    }

    // An absent list and an empty one both come back as an empty vector, so neither triggers the
    // error below. A single entry without the default pair does. This has to run after the default
    // limiter is filled in, because the check reads it.
    out.ip_throttlers_config = raw::GatewayConfigRaw::build_ip_throttlers(in.ip_throttlers);
    if (!out.ip_throttlers_config.empty() && !out.default_ip_throttler_limiter_config) {
        return errors::fail(fmt::format(
            "{0}ip-throttler has no effect, ip throttling is disabled. Define both "
            "{0}default-ip-throttler-token-bucket-size and {0}default-ip-throttler-token-generation-rate in "
            "order to activate ip throttling",
            prefix));
    }

    out.always_throttle = in.always_throttle.value_or(false);

    // An empty optional never compares equal to 0U, so leaving the key out passes and only an
    // explicit zero is refused.
    if (in.skip_cpu_throttle_startup_secs == 0U) {
        return errors::fail(fmt::format("'{}skip_cpu_throttle_startup_secs' invalid value", snake));
    }
    out.skip_cpu_throttle_startup_secs = in.skip_cpu_throttle_startup_secs;
    return out;
}

// `bind-addr` first, then the protocol's own list.
std::vector<std::string> endpoint_texts(const raw::GatewayConfigRaw& raw, const std::optional<raw::StringList>& list) {
    // The result feeds both the QUIC and the web endpoints, so one `bind-addr` opens the list for
    // each protocol. Nothing is deduplicated here: an address given in `bind-addr` and again in
    // the list appears twice. With neither key set the result is empty.
    std::vector<std::string> texts;
    if (raw.bind_addr) texts.push_back(*raw.bind_addr);
    if (list) texts.insert(texts.end(), list->begin(), list->end());
    return texts;
}

QuicCongestionControl congestion_control_from(const std::optional<raw::QuicCongestionControlRaw>& value) {
    // An absent key takes the same path as an explicit ImplementationDefault: out of the switch
    // and on to the final return.
    switch (value.value_or(raw::QuicCongestionControlRaw::ImplementationDefault)) {
        case raw::QuicCongestionControlRaw::Bbr: return QuicCongestionControl::Bbr;
        case raw::QuicCongestionControlRaw::Cubic: return QuicCongestionControl::Cubic;
        case raw::QuicCongestionControlRaw::FixedCwnd: return QuicCongestionControl::FixedCwnd;
        case raw::QuicCongestionControlRaw::NewReno: return QuicCongestionControl::NewReno;
        case raw::QuicCongestionControlRaw::ImplementationDefault: break;
    }
    return QuicCongestionControl::ImplementationDefault;
}

QuicZukAlpn alpn_from(raw::QuicZukAlpnRaw value) {
    switch (value) {
        case raw::QuicZukAlpnRaw::Zuk10: return QuicZukAlpn::Zuk10;
        case raw::QuicZukAlpnRaw::Zuk02Draft: return QuicZukAlpn::Zuk02Draft;
        case raw::QuicZukAlpnRaw::Zuk01Draft: return QuicZukAlpn::Zuk01Draft;
        case raw::QuicZukAlpnRaw::Orbel20Basic: return QuicZukAlpn::Orbel20Basic;
    }
    // All four listed enumerators return inside the switch, so this is reached only by a value
    // outside them; it also keeps control from running off the end of a non-void function.
    return QuicZukAlpn::Zuk10;
}

// Statistics are on unless switched off: absent or true gives a period of 60 seconds, and only an
// explicit false gives nullopt. The setting is thus a switch, and the period itself cannot be
// configured here.
std::optional<Seconds> stats_period(const std::optional<bool>& enabled) {
    if (enabled.value_or(true)) return Seconds(kStatsPeriodSecs);
    return std::nullopt;
}

}  // namespace

// stats_period has internal linkage, so this forwarder is what makes the same on-by-default rule
// callable from other source files.
std::optional<Seconds> statistics_period(const std::optional<bool>& enabled) { return stats_period(enabled); }
QuicCongestionControl quic_congestion_control_from(const std::optional<raw::QuicCongestionControlRaw>& value) {
    return congestion_control_from(value);
}

// The order of the steps decides which error is reported when several settings are bad. Hints go
// straight into the caller's `hints`, so those added before a failing step remain there even
// though no config is returned.
Result<GatewayConfig> validate_gateway(const raw::GatewayConfigRaw& raw, ConfigHints& hints) {
    GatewayConfig out;

    if (raw.bind_addr) {
        hints.add_hint(
            "'bind-addr' setting is deprecated. Use 'web-listen-endpoints' and 'quic-listen-endpoints' instead");
    }

    KESTRUNE_TRY_ASSIGN(out.ciphers_tls, parse_ciphers_or_default(raw.ciphers_tls));

    out.enable_quic_cc = raw.enable_quic_cc.value_or(true);
    out.quic_connections_stats_period = stats_period(raw.enable_quic_connections_stats);
    out.tcp_connections_stats_period = stats_period(raw.enable_tcp_connections_stats);
    if (raw.force_basic_alpn) out.force_basic_alpn.insert(raw.force_basic_alpn->begin(), raw.force_basic_alpn->end());
    if (raw.force_basic_alpn_workspaceids) {
        out.force_basic_alpn_workspaceids.insert(raw.force_basic_alpn_workspaceids->begin(),
                                                 raw.force_basic_alpn_workspaceids->end());
    }
    out.enable_quic_connection_migration = raw.enable_quic_connection_migration.value_or(true);
    // Defaults to 10 and is converted without an error message of its own, unlike the timeouts
    // below that go through not_zero_seconds.
    out.graceful_shutdown_timeout = seconds_from(raw.graceful_shutdown_timeout.value_or(10));
    out.enable_detailed_metrics = raw.enable_detailed_metrics.value_or(false);

    // The server certificate: both files, neither (the self-signed one), never one alone.
    if (raw.cert_file && raw.cert_key_file) {
        // The path pair and generate_self_signed_cert are set together in each successful branch:
        // configured files go with false, the default path with true. Keep them in step, since the
        // flag is what tells the two origins apart.
        out.identity_certificate_path = IdentityCertificatePath{*raw.cert_file, *raw.cert_key_file};
        out.generate_self_signed_cert = false;
    } else if (raw.cert_file) {
        return errors::fail("Missing 'identity-key-file' parameter while 'identity-cert-file' is present");
    } else if (raw.cert_key_file) {
        return errors::fail("Missing 'identity-cert-file' parameter while 'identity-key-file' is present");
    } else {
        KESTRUNE_TRY_ASSIGN(out.identity_certificate_path, default_identity_certificate_path());
        out.generate_self_signed_cert = true;
    }

    // The table is optional, and without it out.http_throttler keeps its initial value.
    // build_throttler works with an empty prefix, so its messages don't say which table they
    // concern; the added context does.
    if (raw.http_throttler) {
        KESTRUNE_TRY_ASSIGN(out.http_throttler,
                            with_context(raw::GatewayConfigRaw::build_throttler(*raw.http_throttler),
                                         "'http_throttler' invalid value"));
    }

    KESTRUNE_TRY_ASSIGN(out.http_tls_acceptor_timeout,
                        not_zero_seconds(raw.http_tls_acceptor_timeout, 10, "'tls-acceptor-timeout' invalid value"));
    // The guard leaves out.process_stats_period at its initial value when the key is absent, so no
    // default period is imposed.
    if (raw.process_stats_period) {
        KESTRUNE_TRY_ASSIGN(out.process_stats_period,
                            not_zero_seconds(raw.process_stats_period, 0, "'process_stats_period' invalid value"));
    }

    out.quic_congestion_control = congestion_control_from(raw.quic_congestion_control);
    // Tests the converted value, so the hint appears only when BBR was asked for explicitly; an
    // absent key has become ImplementationDefault by now.
    if (out.quic_congestion_control == QuicCongestionControl::Bbr) {
        hints.add_hint("BBR congestion control support is experimental");
    }
    // A configured list replaces the default set instead of extending it, and its order and
    // repeats are kept. An empty list counts as configured: it adds nothing and does not bring the
    // four defaults back.
    if (raw.quic_zuk_alpn) {
        for (const auto value : *raw.quic_zuk_alpn) out.quic_zuk_alpn.push_back(alpn_from(value));
    } else {
        out.quic_zuk_alpn = {QuicZukAlpn::Zuk10, QuicZukAlpn::Zuk02Draft, QuicZukAlpn::Zuk01Draft,
                             QuicZukAlpn::Orbel20Basic};
    }
    out.quic_fixed_congestion_window_size = raw.quic_fixed_congestion_window_size.value_or(14720);
    out.quic_forward_buffer_size = static_cast<std::size_t>(raw.quic_forward_buffer_size.value_or(2048));

    KESTRUNE_TRY_ASSIGN(out.quic_idle_timeout,
                        not_zero_seconds(raw.quic_idle_timeout, 10, "'quic-idle-timeout' invalid value"));
    out.quic_keep_alive_interval = zero_is_off_seconds(raw.quic_keep_alive_interval, 5);

    // `bind-addr` is placed ahead of the QUIC list, and the port passed along is `quic_port` or
    // 8443. An empty result gets no hint here, in contrast to the web endpoints further down.
    KESTRUNE_TRY_ASSIGN(out.quic_listen_endpoints, parse_endpoints(endpoint_texts(raw, raw.quic_listen_endpoints),
                                                                   raw.quic_port.value_or(kDefaultPort)));

    ThrottlerConfig quic;
    // The nine arguments follow the field order of ThrottlerInputs, and the prefix must match the
    // keys they came from, because the error texts are built from it.
    KESTRUNE_TRY_ASSIGN(quic, build_throttler_settings(
                                  ThrottlerInputs{
                                      raw.quic_max_connections,
                                      raw.quic_max_cpu_load_avg,
                                      raw.quic_throttler_token_bucket_size,
                                      raw.quic_throttler_token_generation_rate,
                                      raw.quic_default_ip_throttler_token_bucket_size,
                                      raw.quic_default_ip_throttler_token_generation_rate,
                                      raw.quic_ip_throttlers,
                                      raw.quic_always_throttle,
                                      raw.quic_skip_cpu_throttle_startup_secs,
                                  },
                                  "quic-"));
    // GatewayConfig holds these as separate quic_ fields, so each one is copied over by hand; a
    // field newly added to ThrottlerConfig also needs a line here and in the TCP block. The IP
    // list is moved, so `quic.ip_throttlers_config` must not be relied on afterwards.
    out.quic_max_connections = quic.max_connections;
    out.quic_max_cpu_load_avg = quic.max_cpu_load_avg;
    out.quic_throttler_limiter_config = quic.throttler_limiter_config;
    out.quic_default_ip_throttler_limiter_config = quic.default_ip_throttler_limiter_config;
    out.quic_ip_throttlers_config = std::move(quic.ip_throttlers_config);
    out.quic_always_throttle = quic.always_throttle;
    out.quic_skip_cpu_throttle_startup_secs = quic.skip_cpu_throttle_startup_secs;
    out.quic_use_retry = raw.quic_use_retry.value_or(true);

    // This key is in milliseconds, unlike the settings given in seconds around it, so the default
    // of 1000 means one second.
    KESTRUNE_TRY_ASSIGN(out.request_reception_timeout,
                        with_context(not_zero_duration_from_millis(raw.request_reception_timeout_ms.value_or(1000)),
                                     "`request-reception-timeout-ms` invalid value"));
    out.quic_enable_ppv2 = raw.quic_enable_ppv2.value_or(false);
    out.supported_tls_versions = tls_versions_from(raw.minimum_tls_version);

    KESTRUNE_TRY_ASSIGN(out.tcp_idle_timeout,
                        not_zero_seconds(raw.tcp_idle_timeout, 60, "'tcp-idle-timeout' invalid value"));

    ThrottlerConfig tcp;
    // Same rules and defaults as for QUIC, but judged separately: the per-IP default pair set for
    // QUIC does not satisfy the check for TCP entries.
    KESTRUNE_TRY_ASSIGN(tcp, build_throttler_settings(
                                 ThrottlerInputs{
                                     raw.tcp_max_connections,
                                     raw.tcp_max_cpu_load_avg,
                                     raw.tcp_throttler_token_bucket_size,
                                     raw.tcp_throttler_token_generation_rate,
                                     raw.tcp_default_ip_throttler_token_bucket_size,
                                     raw.tcp_default_ip_throttler_token_generation_rate,
                                     raw.tcp_ip_throttlers,
                                     raw.tcp_always_throttle,
                                     raw.tcp_skip_cpu_throttle_startup_secs,
                                 },
                                 "tcp-"));
    out.tcp_max_connections = tcp.max_connections;
    out.tcp_max_cpu_load_avg = tcp.max_cpu_load_avg;
    out.tcp_throttler_limiter_config = tcp.throttler_limiter_config;
    out.tcp_default_ip_throttler_limiter_config = tcp.default_ip_throttler_limiter_config;
    out.tcp_ip_throttlers_config = std::move(tcp.ip_throttlers_config);
    out.tcp_always_throttle = tcp.always_throttle;
    out.tcp_skip_cpu_throttle_startup_secs = tcp.skip_cpu_throttle_startup_secs;
    out.tcp_enable_ppv2 = raw.tcp_enable_ppv2.value_or(false);

    KESTRUNE_TRY_ASSIGN(out.web_listen_endpoints, parse_endpoints(endpoint_texts(raw, raw.web_listen_endpoints),
                                                                  raw.web_port.value_or(kDefaultPort)));
    // The check looks at the combined list, so `bind-addr` alone is enough to avoid the hint.
    // Having no web endpoint is not an error, and validation carries on.
    if (out.web_listen_endpoints.empty()) {
        hints.add_hint(
            "No valid listen endpoint specified for HTTP gateway. HTTP gateway will be disabled, this might cause "
            "some ORBEL functionalities in QUIC connections to not work properly");
    }

    // The default "/" goes through the same compile step as a configured pattern, so
    // out.web_url_path_regex is set from a compiled regex either way.
    KESTRUNE_TRY_ASSIGN(out.web_url_path_regex, with_context(Regex::compile(raw.web_url_path_regex.value_or("/")),
                                                             "'web-url-path-regex' invalid data"));

    KESTRUNE_TRY_ASSIGN(out.websocket_ping_interval,
                        not_zero_seconds(raw.websocket_ping_interval, 10, "'websocket-ping-interval' invalid value"));

    // Handled like the HTTP table, but independently of it: limits set for one are not inherited
    // by the other.
    if (raw.websocket_throttler) {
        KESTRUNE_TRY_ASSIGN(out.websocket_throttler,
                            with_context(raw::GatewayConfigRaw::build_throttler(*raw.websocket_throttler),
                                         "'websocket_throttler' invalid value"));
    }

    out.websocket_message_reception_timeout = zero_is_off_seconds(raw.websocket_message_reception_timeout, 0);
    return out;
}

}  // namespace validate

namespace raw {

// Runs a throttler table through the same rules as the QUIC and TCP settings. The empty prefix
// leaves key names bare in messages, as in 'max_cpu_load_avg'. The references handed over point
// into `raw`, which stays alive for the whole call.
errors::Result<ThrottlerConfig> GatewayConfigRaw::build_throttler(const ThrottlerConfigRaw& raw) {
    return validate::build_throttler_settings(
        validate::ThrottlerInputs{
            raw.max_connections,
            raw.max_cpu_load_avg,
            raw.throttler_token_bucket_size,
            raw.throttler_token_generation_rate,
            raw.default_ip_throttler_token_bucket_size,
            raw.default_ip_throttler_token_generation_rate,
            raw.ip_throttlers,
            raw.always_throttle,
            raw.skip_cpu_throttle_startup_secs,
        },
        "");
}

// Copies the entries one for one, keeping their order and any repeated address, and checks nothing
// itself; whether entries are allowed without a default limiter is decided in
// build_throttler_settings.
std::vector<IpThrottlerConfig> GatewayConfigRaw::build_ip_throttlers(
    const std::optional<std::vector<IpThrottlerConfigRaw>>& raw) {
    std::vector<IpThrottlerConfig> out;
    // An absent list must return before the size and the entries are read, since dereferencing an
    // empty optional is undefined.
    if (!raw) return out;
    out.reserve(raw->size());
    for (const auto& entry : *raw) {
        out.push_back(IpThrottlerConfig{
            .ip = entry.ip,
            .throttler_config =
                TokenBucketLimiterConfig{
                    .token_generation_rate = entry.token_generation_rate,
                    .token_bucket_size = entry.token_bucket_size,
                },
        });
    }
    return out;
}

}  // namespace raw

}  // namespace kestrune::common::config

// Whole-document validation from raw records built in C++: defaults, the first failure
// and its chain, hints, derived values and the TLS views.

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "support/source_tree.hpp"
#include "support/temp_files.hpp"

namespace kestrune::common::config::validation_test {
namespace {

using kestrune::testing::read_file;
using kestrune::testing::TempDir;
using kestrune::testing::write_file;
using raw::ConfigRaw;
using Strings = std::vector<std::string>;

errors::Result<Config> validate_raw(ConfigRaw raw) { return ConfigRaw::validate(std::move(raw), fake_metric_name); }

// For documents that must pass. The function returns a value, so it cannot use ASSERT; ADD_FAILURE
// marks the test as failed and lets it go on.
Config validated(ConfigRaw raw) {
    auto config = validate_raw(std::move(raw));
    if (!config) ADD_FAILURE() << config.error().debug();
    // After a failure the caller gets a default Config. Its own checks may then fail as well, so
    // the first message in the output is the one to read.
    return config ? std::move(*config) : Config{};
}

// This test's folder, which holds its golden files.
std::filesystem::path here() { return kestrune::testing::source_path("tests/common/config/validate"); }

// The whole dump is compared with the golden file, so a changed default or a new field in the dump
// needs that file updated too.
TEST(Validate, GatewayAndResolverAloneGiveEveryDefault) {
    // The default certificate path appears in the configuration and depends on the environment. A
    // fixed base directory keeps the dump the same for every user and machine.
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    const Config config = validated(minimal_raw());
    EXPECT_EQ(debug_dump(config), read_file(here() / "golden" / "minimal_config.txt"));
}

// Each optional table is made present with nothing set in it. If a default were applied only when
// the table is absent, or only when it is present, the two dumps would differ.
TEST(Validate, AbsentTablesValidateLikeEmptyOnes) {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    ConfigRaw raw = minimal_raw();
    raw.log.emplace();
    raw.health_check.emplace();
    raw.orbel.emplace();
    raw.control_conduit.emplace();
    raw.close_connection.emplace();
    raw.web_resources.emplace();
    raw.metrics_reporter_statsd.emplace();
    raw.experimentals.emplace();
    EXPECT_EQ(debug_dump(validated(std::move(raw))), debug_dump(validated(minimal_raw())));
}

// Every distinct message chain of validation, each from one fault in a minimal document.
struct ChainCase {
    std::string name;
    // Applied to a fresh minimal document for each case, so one fault cannot leak into the next.
    std::function<void(ConfigRaw&)> fault;
    Strings chain;  // below "Invalid configuration", which the configuration entry adds
};

// Chains read from the outside in: the section, then the key where there is one, then the cause.
// Each fault leaves the rest of the document valid, so the chain can only come from that fault.
std::vector<ChainCase> chain_cases() {
    using raw::IpThrottlerConfigRaw;
    using raw::ThrottlerConfigRaw;
    // The lambdas that use this entry capture it by copy with [=]. They are stored in the returned
    // vector and run after this function has ended, when a reference to the local would dangle.
    const IpThrottlerConfigRaw entry{boost::asio::ip::make_address("10.0.0.1"), 5, 5};
    // The innermost text of the zero timeouts and periods. The skip_cpu_throttle_startup_secs
    // cases also refuse zero, but their chains end at the message for the key.
    const std::string zero = "Value cannot be zero";
    const std::string negative = "Value cannot be negative";
    return {
        // [gateway]
        {"GatewayCiphersEmpty",
         [](auto& r) { r.gateway.ciphers_tls = Strings{}; },
         {"Invalid 'gateway' section", "Ciphersuites list is empty"}},
        {"GatewayCipherUnknown",
         [](auto& r) { r.gateway.ciphers_tls = Strings{"X"}; },
         {"Invalid 'gateway' section", "The cipher 'X' is not supported"}},
        {"GatewayCipherNoTls13",
         [](auto& r) { r.gateway.ciphers_tls = Strings{"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"}; },
         {"Invalid 'gateway' section", "Cannot find a valid ciphersuits for TLS 1.3"}},
        {"GatewayCertWithoutKey",
         [](auto& r) { r.gateway.cert_file = "c.pem"; },
         {"Invalid 'gateway' section", "Missing 'identity-key-file' parameter while 'identity-cert-file' is present"}},
        {"GatewayKeyWithoutCert",
         [](auto& r) { r.gateway.cert_key_file = "k.pem"; },
         {"Invalid 'gateway' section", "Missing 'identity-cert-file' parameter while 'identity-key-file' is present"}},
        {"HttpThrottlerNegativeCpu",
         [](auto& r) { r.gateway.http_throttler = ThrottlerConfigRaw{.max_cpu_load_avg = -0.5F}; },
         {"Invalid 'gateway' section", "'http_throttler' invalid value", "'max_cpu_load_avg' invalid value", negative}},
        {"HttpThrottlerHalfDefaultIp",
         [](auto& r) {
             // Only the rate is given and the bucket size is missing, which counts as half a
             // limiter. Setting neither is fine, as the minimal document shows.
             r.gateway.http_throttler = ThrottlerConfigRaw{.default_ip_throttler_token_generation_rate = 3};
         },
         {"Invalid 'gateway' section", "'http_throttler' invalid value",
          "default-ip-throttler-token-bucket-size and default-ip-throttler-token-generation-rate must be both set",
          "Cannot parse throttler config"}},
        {"HttpThrottlerIpListWithoutDefault",
         [=](auto& r) { r.gateway.http_throttler = ThrottlerConfigRaw{.ip_throttlers = std::vector{entry}}; },
         {"Invalid 'gateway' section", "'http_throttler' invalid value",
          "ip-throttler has no effect, ip throttling is disabled. Define both default-ip-throttler-token-bucket-size "
          "and default-ip-throttler-token-generation-rate in order to activate ip throttling"}},
        {"HttpThrottlerSkipZero",
         [](auto& r) { r.gateway.http_throttler = ThrottlerConfigRaw{.skip_cpu_throttle_startup_secs = 0U}; },
         {"Invalid 'gateway' section", "'http_throttler' invalid value",
          "'skip_cpu_throttle_startup_secs' invalid value"}},
        {"TlsAcceptorTimeoutZero",
         [](auto& r) { r.gateway.http_tls_acceptor_timeout = 0U; },
         {"Invalid 'gateway' section", "'tls-acceptor-timeout' invalid value", zero}},
        {"ProcessStatsPeriodZero",
         [](auto& r) { r.gateway.process_stats_period = 0U; },
         {"Invalid 'gateway' section", "'process_stats_period' invalid value", zero}},
        {"GatewayQuicIdleTimeoutZero",
         [](auto& r) { r.gateway.quic_idle_timeout = 0U; },
         {"Invalid 'gateway' section", "'quic-idle-timeout' invalid value", zero}},
        {"BindAddrHostName",
         [](auto& r) { r.gateway.bind_addr = "edge-host"; },
         {"Invalid 'gateway' section", "endpoint 'edge-host' is not a socket address nor an IP address"}},
        {"QuicEndpointHostName",
         [](auto& r) { r.gateway.quic_listen_endpoints = Strings{"edge-host:443"}; },
         {"Invalid 'gateway' section", "endpoint 'edge-host:443' is not a socket address nor an IP address"}},
        {"QuicNegativeCpu",
         [](auto& r) { r.gateway.quic_max_cpu_load_avg = -0.5F; },
         {"Invalid 'gateway' section", "'quic_max_cpu_load_avg' invalid value", negative}},
        {"QuicHalfDefaultIp",
         [](auto& r) { r.gateway.quic_default_ip_throttler_token_bucket_size = 1U; },
         {"Invalid 'gateway' section",
          "quic-default-ip-throttler-token-bucket-size and quic-default-ip-throttler-token-generation-rate must be both set",
          "Cannot parse throttler config"}},
        {"QuicIpListWithoutDefault",
         [=](auto& r) { r.gateway.quic_ip_throttlers = std::vector{entry}; },
         {"Invalid 'gateway' section",
          "quic-ip-throttler has no effect, ip throttling is disabled. Define both "
          "quic-default-ip-throttler-token-bucket-size and quic-default-ip-throttler-token-generation-rate in order "
          "to activate ip throttling"}},
        {"QuicSkipZero",
         [](auto& r) { r.gateway.quic_skip_cpu_throttle_startup_secs = 0U; },
         {"Invalid 'gateway' section", "'quic_skip_cpu_throttle_startup_secs' invalid value"}},
        {"RequestReceptionTimeoutZero",
         [](auto& r) { r.gateway.request_reception_timeout_ms = 0U; },
         {"Invalid 'gateway' section", "`request-reception-timeout-ms` invalid value", zero}},
        {"GatewayTcpIdleTimeoutZero",
         [](auto& r) { r.gateway.tcp_idle_timeout = 0U; },
         {"Invalid 'gateway' section", "'tcp-idle-timeout' invalid value", zero}},
        {"TcpNegativeCpu",
         [](auto& r) { r.gateway.tcp_max_cpu_load_avg = -1.0F; },
         {"Invalid 'gateway' section", "'tcp_max_cpu_load_avg' invalid value", negative}},
        {"TcpHalfDefaultIp",
         [](auto& r) { r.gateway.tcp_default_ip_throttler_token_generation_rate = 1U; },
         {"Invalid 'gateway' section",
          "tcp-default-ip-throttler-token-bucket-size and tcp-default-ip-throttler-token-generation-rate must be both set",
          "Cannot parse throttler config"}},
        {"TcpIpListWithoutDefault",
         [=](auto& r) { r.gateway.tcp_ip_throttlers = std::vector{entry}; },
         {"Invalid 'gateway' section",
          "tcp-ip-throttler has no effect, ip throttling is disabled. Define both "
          "tcp-default-ip-throttler-token-bucket-size and tcp-default-ip-throttler-token-generation-rate in order to "
          "activate ip throttling"}},
        {"TcpSkipZero",
         [](auto& r) { r.gateway.tcp_skip_cpu_throttle_startup_secs = 0U; },
         {"Invalid 'gateway' section", "'tcp_skip_cpu_throttle_startup_secs' invalid value"}},
        {"WebEndpointBad",
         [](auto& r) {
             // The first address is valid, so the error has to come from the second one and name
             // it.
             r.gateway.web_listen_endpoints = Strings{"10.0.0.1", "x"};
         },
         {"Invalid 'gateway' section", "endpoint 'x' is not a socket address nor an IP address"}},
        {"WebUrlPathRegexBad",
         [](auto& r) { r.gateway.web_url_path_regex = "(unclosed"; },
         {"Invalid 'gateway' section", "'web-url-path-regex' invalid data", "missing ): (unclosed"}},
        {"GatewayWebsocketPingZero",
         [](auto& r) { r.gateway.websocket_ping_interval = 0U; },
         {"Invalid 'gateway' section", "'websocket-ping-interval' invalid value", zero}},
        {"WebsocketThrottlerNegativeCpu",
         [](auto& r) { r.gateway.websocket_throttler = ThrottlerConfigRaw{.max_cpu_load_avg = -2.0F}; },
         {"Invalid 'gateway' section", "'websocket_throttler' invalid value", "'max_cpu_load_avg' invalid value",
          negative}},
        // [log], [health-check]
        {"LogLevelBad",
         [](auto& r) { r.log = raw::LogConfigRaw{.level = "loud"}; },
         {"Invalid 'log' section", "Cannot parse level",
          "\"loud\" is not a log level (error, warn, info, debug, trace or 1 to 5)"}},
        {"HealthCheckAddressWithPort",
         [](auto& r) { r.health_check = raw::HealthCheckConfigRaw{.bind_addr = "127.0.0.1:9000"}; },
         {"Invalid 'health-check' section", "'bind_addr' invalid value", "invalid IP address syntax"}},
        // [orbel]
        {"OrbelCiphersEmpty",
         [](auto& r) { r.orbel = raw::OrbelConfigRaw{.ciphers_tls = Strings{}}; },
         {"Invalid 'orbel' section", "Ciphersuites list is empty"}},
        {"OrbelHttpEstablishZero",
         [](auto& r) { r.orbel = raw::OrbelConfigRaw{.http_establish_timeout = 0U}; },
         {"Invalid 'orbel' section", "'http-establish-timeout' invalid value", zero}},
        {"OrbelQuicEstablishZero",
         [](auto& r) { r.orbel = raw::OrbelConfigRaw{.quic_establish_timeout = 0U}; },
         {"Invalid 'orbel' section", "'quic-establish-timeout' invalid value", zero}},
        {"OrbelQuicIdleZero",
         [](auto& r) { r.orbel = raw::OrbelConfigRaw{.quic_idle_timeout = 0U}; },
         {"Invalid 'orbel' section", "'quic-idle-timeout' invalid value", zero}},
        {"OrbelTcpIdleZero",
         [](auto& r) { r.orbel = raw::OrbelConfigRaw{.tcp_idle_timeout = 0U}; },
         {"Invalid 'orbel' section", "'tcp-idle-timeout' invalid value", zero}},
        {"OrbelWebsocketEstablishZero",
         [](auto& r) { r.orbel = raw::OrbelConfigRaw{.websocket_establish_timeout = 0U}; },
         {"Invalid 'orbel' section", "'websocket-connection-timeout' invalid value", zero}},
        {"OrbelWebsocketPingZero",
         [](auto& r) { r.orbel = raw::OrbelConfigRaw{.websocket_ping_interval = 0U}; },
         {"Invalid 'orbel' section", "'websocket-ping-interval' invalid value", zero}},
        // [control-conduit]
        {"ControlConduitCipherUnknown",
         [](auto& r) { r.control_conduit = raw::ControlConduitConfigRaw{.ciphers_tls = Strings{"Y"}}; },
         {"Invalid 'control-conduit' section", "The cipher 'Y' is not supported"}},
        {"ControlConduitHttpEstablishZero",
         [](auto& r) { r.control_conduit = raw::ControlConduitConfigRaw{.http_establish_timeout = 0U}; },
         {"Invalid 'control-conduit' section", "'http-establish-timeout' invalid value", zero}},
        // [resolver]
        {"ResolverCiphersEmpty",
         [](auto& r) { r.resolver.ciphers_tls = Strings{}; },
         {"Invalid 'resolver' section", "Ciphersuites list is empty"}},
        {"ResolverHttpEstablishZero",
         [](auto& r) { r.resolver.http_establish_timeout = 0U; },
         {"Invalid 'resolver' section", "'connection-timeout' invalid value", zero}},
        {"ResolverKeyWithoutCert",
         [](auto& r) { r.resolver.cert_key_file = "k"; },
         {"Invalid 'resolver' section", "Missing 'cert-file' parameter while 'key-file' is present"}},
        {"ResolverCertWithoutKey",
         [](auto& r) { r.resolver.cert_file = "c"; },
         {"Invalid 'resolver' section", "Missing 'key-file' parameter while 'cert-file' is present"}},
        {"ResolverMaxRequestDurationZero",
         [](auto& r) { r.resolver.max_request_duration = 0U; },
         {"Invalid 'resolver' section", "'max-request-duration' invalid value", zero}},
        // [close-connection]
        {"CloseConnectionCiphersEmpty",
         [](auto& r) { r.close_connection = raw::CloseConnectionRaw{.ciphers_tls = Strings{}}; },
         {"Invalid 'session-disconnection' section", "Ciphersuites list is empty"}},
        {"CloseConnectionHttpEstablishZero",
         [](auto& r) { r.close_connection = raw::CloseConnectionRaw{.http_establish_timeout = 0U}; },
         {"Invalid 'session-disconnection' section", "'connection-timeout' invalid value", zero}},
        {"CloseConnectionCertWithoutKey",
         [](auto& r) { r.close_connection = raw::CloseConnectionRaw{.cert_file = "c"}; },
         {"Invalid 'session-disconnection' section", "Missing 'key-file' parameter while 'cert-file' is present"}},
        {"CloseConnectionKeyWithoutCert",
         [](auto& r) { r.close_connection = raw::CloseConnectionRaw{.cert_key_file = "k"}; },
         {"Invalid 'session-disconnection' section", "Missing 'cert-file' parameter while 'key-file' is present"}},
        {"CloseConnectionMaxRequestDurationZero",
         [](auto& r) { r.close_connection = raw::CloseConnectionRaw{.max_request_duration = 0U}; },
         {"Invalid 'session-disconnection' section", "'max-request-duration' invalid value", zero}},
        {"CloseConnectionPollingZero",
         [](auto& r) { r.close_connection = raw::CloseConnectionRaw{.polling_period = 0U}; },
         {"Invalid 'session-disconnection' section", "'polling-period' invalid value", zero}},
        // [web-resources]
        {"WebResourcesCiphersEmpty",
         [](auto& r) { r.web_resources = raw::WebResourcesConfigRaw{.ciphers_tls = Strings{}}; },
         {"Invalid 'web-resources' section", "Ciphersuites list is empty"}},
        {"WebResourcesHttpEstablishZero",
         [](auto& r) { r.web_resources = raw::WebResourcesConfigRaw{.http_establish_timeout = 0U}; },
         {"Invalid 'web-resources' section", "'http-establish-timeout' invalid value", zero}},
        {"WebResourcesMethodBad",
         [](auto& r) {
             // GET passes, so the refusal comes from the second entry, where the space is not
             // allowed in a method.
             r.web_resources = raw::WebResourcesConfigRaw{.allowed_methods = Strings{"GET", "BAD METHOD"}};
         },
         {"Invalid 'web-resources' section", "'allowed_methods' invalid value", "invalid HTTP method"}},
        {"WebResourcesAllowedHeaderBad",
         [](auto& r) {
             // The same pattern as for methods: the good name comes first, which shows that the
             // check goes on past the first element.
             r.web_resources = raw::WebResourcesConfigRaw{.allowed_headers = Strings{"x-ok", "x bad"}};
         },
         {"Invalid 'web-resources' section", "'allowed_headers' invalid value", "invalid HTTP header name"}},
        {"WebResourcesLocalPathMissing",
         [](auto& r) {
             // A path that does not exist gets the same text as a dangling link. The next case
             // differs because the lookup itself fails: a component in the middle of the path is a
             // file and not a directory.
             r.web_resources = raw::WebResourcesConfigRaw{.local_resources_path = "/nonexistent/kestrune/www"};
         },
         {"Invalid 'web-resources' section", "'local_resources_path' invalid value: broken symbolic link"}},
        {"WebResourcesLocalPathThroughAFile",
         [](auto& r) { r.web_resources = raw::WebResourcesConfigRaw{.local_resources_path = "/proc/self/status/x"}; },
         {"Invalid 'web-resources' section", "'local_resources_path' does not exist or permission denied",
          "Not a directory"}},
        {"WebResourcesHeaderNameBad",
         [](auto& r) {
             // The value is valid, so only the space in the name can cause the refusal.
             r.web_resources = raw::WebResourcesConfigRaw{
                 .local_resources_http_headers = raw::StringMap{{"bad name", "v"}}};
         },
         {"Invalid 'web-resources' section", "invalid HTTP header name"}},
        {"WebResourcesHeaderValueBad",
         [](auto& r) {
             // The newline would split this into two header lines when sent, so the value is
             // refused as a whole and not cut at the break.
             r.web_resources = raw::WebResourcesConfigRaw{
                 .local_resources_http_headers = raw::StringMap{{"x-a", "v\nInjected: 1"}}};
         },
         {"Invalid 'web-resources' section", "invalid HTTP header value"}},
        {"WebResourcesUrlAndLocalPath",
         [](auto& r) {
             // The root directory exists, so the path check passes and the rule against setting
             // both is the one that reports.
             r.web_resources = raw::WebResourcesConfigRaw{.url = "https://web/", .local_resources_path = "/"};
         },
         {"Invalid 'web-resources' section", "Parameters 'url' and 'local_resources_path' cannot be both present"}},
        // [metrics-reporter-statsd]
        {"StatsdEndpointHostName",
         [](auto& r) { r.metrics_reporter_statsd = raw::MetricsReporterStatsdConfigRaw{.host = "statsd.local"}; },
         {"Invalid 'metric-reporter-statsd' section",
          "endpoint 'statsd.local' is not a socket address nor an IP address"}},
        {"StatsdDimensionNoComma",
         [](auto& r) {
             // The separator is a comma, so a colon does not make a name and value pair.
             r.metrics_reporter_statsd = raw::MetricsReporterStatsdConfigRaw{.additional_dimensions = Strings{"a:b"}};
         },
         {"Invalid 'metric-reporter-statsd' section", "'additional_dimensions' invalid value", "Not a valid tuple"}},
        {"StatsdFilteredEndpointOverlap",
         [](auto& r) {
             // The raw texts differ, yet they clash: "::1" takes the section's port 9 and becomes
             // [::1]:9, the same address as in the endpoints list. The overlap is therefore judged
             // after parsing, and the message shows the parsed form. A valid metric is listed so
             // that the rule pairing the two filter lists is met.
             r.metrics_reporter_statsd = raw::MetricsReporterStatsdConfigRaw{
                 .endpoints = Strings{"10.0.0.1", "[::1]:9"},
                 .port = 9,
                 .metrics_filtered_endpoints = Strings{"10.0.0.2", "::1"},
                 .metrics_filtered_allowed_metrics = Strings{"bytes_sent"}};
         },
         {"Invalid 'metric-reporter-statsd' section",
          "[::1]:9 in both metrics-filter-endpoints and endpoints parameters"}},
        {"StatsdUnknownMetric",
         [](auto& r) {
             // Two names are unknown. The error names zz_unknown, the first in the file, though
             // aa_unknown would come first in a sorted set; names must be checked in list order.
             r.metrics_reporter_statsd = raw::MetricsReporterStatsdConfigRaw{
                 .metrics_filtered_endpoints = Strings{"10.0.0.2"},
                 .metrics_filtered_allowed_metrics = Strings{"bytes_sent", "zz_unknown", "aa_unknown"}};
         },
         {"Invalid 'metric-reporter-statsd' section",
          "zz_unknown is not a valid metric in metrics-filter-allowed-metrics parameter"}},
        {"StatsdFilterWithoutMetrics",
         [](auto& r) {
             // Endpoints without metrics are one half of the pairing rule. The other half, metrics
             // without endpoints, is checked in the StatsD test further down.
             r.metrics_reporter_statsd = raw::MetricsReporterStatsdConfigRaw{
                 .metrics_filtered_endpoints = Strings{"10.0.0.2"}};
         },
         {"Invalid 'metric-reporter-statsd' section",
          "metrics-filter-endpoints and metrics-filter-allowed-metrics must be both either empty or not empty"}},
    };
}

// Runs each row of chain_cases() on its own document and compares the full chain, so a missing,
// extra or reordered context fails as well as a changed text.
TEST(Validate, EachFaultGivesItsMessageChain) {
    for (const auto& c : chain_cases()) {
        SCOPED_TRACE(c.name);
        // The minimal document has no certificate, so validation has to work out a default path. A
        // fixed base directory keeps the tester's environment from adding a failure of its own.
        ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
        ConfigRaw raw = minimal_raw();
        c.fault(raw);
        const auto result = validate_raw(std::move(raw));
        // Stops the test before error() is read on a success. The remaining rows are then skipped,
        // and the case name tells where it stopped.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(chain_of(result.error()), c.chain);
    }
}

// Each document holds two faults, and only the one checked earlier may be reported. Moving a check
// inside validation can change the reported message without breaking any case with a single fault,
// and this table catches that.
TEST(Validate, OnlyTheFirstFaultIsReported) {
    struct PairCase {
        std::string name;
        std::function<void(ConfigRaw&)> faults;
        std::string reported;  // the message under the section context
    };
    const std::vector<PairCase> cases = {
        {"CiphersBeforeQuicIdle",
         [](auto& r) {
             // Both faults are in the gateway section, so this fixes the order of checks inside
             // one section.
             r.gateway.ciphers_tls = Strings{};
             r.gateway.quic_idle_timeout = 0U;
         },
         "Ciphersuites list is empty"},
        {"GatewayBeforeLog",
         [](auto& r) {
             // The faults are in different sections, so this fixes the order of the sections:
             // gateway before log.
             r.gateway.tcp_idle_timeout = 0U;
             r.log = raw::LogConfigRaw{.level = "0"};
         },
         "'tcp-idle-timeout' invalid value"},
        {"QuicEndpointsBeforeWebEndpoints",
         [](auto& r) {
             // The bind address is parsed as part of the QUIC endpoints, which come before the web
             // endpoints. The message must therefore quote 'bad' and not 'worse'.
             r.gateway.bind_addr = "bad";
             r.gateway.web_listen_endpoints = Strings{"worse"};
         },
         "endpoint 'bad' is not a socket address nor an IP address"},
        {"QuicThrottlerBeforeTcpThrottler",
         [](auto& r) {
             // The TCP fault is set first but the QUIC one is reported, so the order of checks
             // counts and not the order of assignment.
             r.gateway.tcp_skip_cpu_throttle_startup_secs = 0U;
             r.gateway.quic_skip_cpu_throttle_startup_secs = 0U;
         },
         "'quic_skip_cpu_throttle_startup_secs' invalid value"},
        {"HttpEstablishBeforePolling",
         [](auto& r) {
             // Both keys refuse zero, and the connection timeout is looked at before the polling
             // period.
             r.close_connection = raw::CloseConnectionRaw{.http_establish_timeout = 0U, .polling_period = 0U};
         },
         "'connection-timeout' invalid value"},
        {"CipherBeforeLoneCertFile",
         [](auto& r) { r.close_connection = raw::CloseConnectionRaw{.cert_file = "c", .ciphers_tls = Strings{"?"}}; },
         "The cipher '?' is not supported"},
        {"MissingPathBeforeExclusion",
         [](auto& r) {
             // This breaks two rules at once: the path is missing, and a URL is given together
             // with a path. The path is checked first, so the rule against setting both is never
             // reached.
             r.web_resources = raw::WebResourcesConfigRaw{.url = "https://w/",
                                                          .local_resources_path = "/nonexistent/x"};
         },
         "'local_resources_path' invalid value: broken symbolic link"},
        {"ResolverBeforeCloseConnection",
         [](auto& r) {
             // The resolver URL has no scheme. It is reported ahead of the zero polling period in
             // the later section.
             r.resolver.url = "relative";
             r.close_connection = raw::CloseConnectionRaw{.polling_period = 0U};
         },
         "'url' invalid value"},
        {"HalfDefaultIpBeforeIpList",
         [](auto& r) {
             // A bucket size without a rate is half a limiter, and the address list also lacks a
             // complete default. The half-set limiter is the one reported.
             r.gateway.quic_default_ip_throttler_token_bucket_size = 5U;
             r.gateway.quic_ip_throttlers = std::vector{
                 raw::IpThrottlerConfigRaw{boost::asio::ip::make_address("::1"), 1, 1}};
         },
         "quic-default-ip-throttler-token-bucket-size and quic-default-ip-throttler-token-generation-rate must be both set"},
        {"StatsdEndpointsBeforeDimensions",
         [](auto& r) {
             // "h" is no address and "x" has no comma. Endpoints are parsed before dimensions.
             r.metrics_reporter_statsd = raw::MetricsReporterStatsdConfigRaw{.endpoints = Strings{"h"},
                                                                             .additional_dimensions = Strings{"x"}};
         },
         "endpoint 'h' is not a socket address nor an IP address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
        ConfigRaw raw = minimal_raw();
        c.faults(raw);
        const auto result = validate_raw(std::move(raw));
        ASSERT_FALSE(result);
        // The next line reads entry 1, so there must be at least two: the section context and the
        // message below it.
        ASSERT_GE(result.error().entries().size(), 2U);
        EXPECT_EQ(result.error().entries()[1].text, c.reported);
    }
}

TEST(Validate, NoHomeDirectoryFailsOnlyWhenTheSelfSignedPathIsNeeded) {
    // The password database cannot be emptied here; XDG wins over it, a configured
    // certificate needs no base directory at all.
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    // With no XDG directory the default base is .config under this HOME, which the last check of
    // the test relies on.
    ScopedEnv home("HOME", "/home/gw");
    ConfigRaw raw = minimal_raw();
    // The certificate and key must be given together, since either one alone is refused. The paths
    // are taken as written and no self-signed certificate is asked for.
    raw.gateway.cert_file = "/etc/gw/cert.pem";
    raw.gateway.cert_key_file = "/etc/gw/key.pem";
    const Config config = validated(std::move(raw));
    EXPECT_FALSE(config.gateway.generate_self_signed_cert);
    EXPECT_EQ(config.gateway.identity_certificate_path.cert_path, "/etc/gw/cert.pem");
    // A second document without a certificate does need the base directory and gets its key path
    // under HOME.
    EXPECT_EQ(validated(minimal_raw()).gateway.identity_certificate_path.key_path,
              "/home/gw/.config/Tarvel/kestrune/key.pem");
}

// Hints do not fail validation; they are collected in the result. Their order follows the checks:
// bind address, gateway congestion control, missing web endpoint, then the orbel and StatsD
// sections.
TEST(Validate, HintsComeInTheOrderFound) {
    const std::string bind =
        "'bind-addr' setting is deprecated. Use 'web-listen-endpoints' and 'quic-listen-endpoints' instead";
    const std::string bbr = "BBR congestion control support is experimental";
    const std::string no_web =
        "No valid listen endpoint specified for HTTP gateway. HTTP gateway will be disabled, this might cause some "
        "ORBEL functionalities in QUIC connections to not work properly";
    const std::string host = "'host' setting is deprecated in '[metrics-reporter-statsd]'. Use 'endpoints' instead";
    // Checks the level of each hint and returns the texts for comparison.
    const auto texts = [](const Config& config) {
        Strings out;
        for (const auto& hint : config.hints) {
            // EXPECT is used because the lambda returns a value, and ASSERT compiles only in
            // functions returning void.
            EXPECT_EQ(hint.level, logging::Level::Warn);
            out.push_back(hint.text);
        }
        return out;
    };
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    {
        // The bind address also serves the web listener, so the hint about a disabled HTTP gateway
        // is absent. The BBR hint comes twice, once for the gateway and once for orbel.
        ConfigRaw raw = minimal_raw();
        raw.gateway.bind_addr = "10.0.0.1";
        raw.gateway.quic_congestion_control = raw::QuicCongestionControlRaw::Bbr;
        raw.orbel = raw::OrbelConfigRaw{.quic_congestion_control = raw::QuicCongestionControlRaw::Bbr};
        raw.metrics_reporter_statsd = raw::MetricsReporterStatsdConfigRaw{.host = "10.0.0.9"};
        EXPECT_EQ(texts(validated(std::move(raw))), (Strings{bind, bbr, bbr, host}));
    }
    {
        // With neither a bind address nor web endpoints, the HTTP gateway hint appears. It sits
        // between the two BBR hints because the gateway section is finished before orbel starts.
        ConfigRaw raw = minimal_raw();
        raw.gateway.quic_congestion_control = raw::QuicCongestionControlRaw::Bbr;
        raw.orbel = raw::OrbelConfigRaw{.quic_congestion_control = raw::QuicCongestionControlRaw::Bbr};
        EXPECT_EQ(texts(validated(std::move(raw))), (Strings{bbr, no_web, bbr}));
    }
    {
        // A web endpoint alone is enough for a document without hints.
        ConfigRaw raw = minimal_raw();
        raw.gateway.web_listen_endpoints = Strings{"127.0.0.1"};
        EXPECT_EQ(texts(validated(std::move(raw))), Strings{});
    }
}

TEST(Validate, ListenEndpointsPutBindAddrFirstWithEachProtocolsPort) {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    // Turns the addresses into text, so that a failure prints readable endpoints and the port is
    // part of the comparison.
    const auto endpoints = [](const std::vector<SocketAddress>& list) {
        Strings out;
        for (const auto& address : list) out.push_back(to_string(address));
        return out;
    };
    {
        // The bind address has no port, so each list fills in its own: 9443 as set for QUIC, and
        // the default 8443 for the web.
        ConfigRaw raw = minimal_raw();
        raw.gateway.bind_addr = "10.0.0.1";
        raw.gateway.quic_port = 9443;
        const Config config = validated(std::move(raw));
        EXPECT_EQ(endpoints(config.gateway.quic_listen_endpoints), Strings{"10.0.0.1:9443"});
        EXPECT_EQ(endpoints(config.gateway.web_listen_endpoints), Strings{"10.0.0.1:8443"});
    }
    {
        // A port in the bind address wins over both port settings, so 7000 appears in both lists.
        // "::" has none and takes the QUIC port 1. The web port 2 shows up nowhere, because no
        // address without a port reaches the web list.
        ConfigRaw raw = minimal_raw();
        raw.gateway.bind_addr = "10.0.0.1:7000";
        raw.gateway.quic_port = 1;
        raw.gateway.web_port = 2;
        raw.gateway.quic_listen_endpoints = Strings{"::"};
        const Config config = validated(std::move(raw));
        EXPECT_EQ(endpoints(config.gateway.quic_listen_endpoints), (Strings{"10.0.0.1:7000", "[::]:1"}));
        EXPECT_EQ(endpoints(config.gateway.web_listen_endpoints), Strings{"10.0.0.1:7000"});
    }
    {
        // Without a bind address the list is kept as written, repeats included, and the default
        // port goes only to the entries that lack one.
        ConfigRaw raw = minimal_raw();
        raw.gateway.web_listen_endpoints = Strings{"[::1]:8080", "127.0.0.1", "127.0.0.1"};
        EXPECT_EQ(endpoints(validated(std::move(raw)).gateway.web_listen_endpoints),
                  (Strings{"[::1]:8080", "127.0.0.1:8443", "127.0.0.1:8443"}));
    }
}

// Uses unusual but valid values and checks that they are neither refused nor replaced by defaults.
TEST(Validate, GatewayKeepsWhatTheFileSays) {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    ConfigRaw raw = minimal_raw();
    auto& g = raw.gateway;
    // Zero means different things here. A shutdown timeout of zero stays a real duration of 0
    // seconds, while for the keep-alive interval and the websocket reception timeout it switches
    // the feature off.
    g.graceful_shutdown_timeout = 0U;
    g.quic_keep_alive_interval = 0U;
    g.websocket_message_reception_timeout = 0U;
    // Comparisons with NaN are false, so a check for values below zero lets it through. It has to
    // arrive unchanged.
    g.quic_max_cpu_load_avg = std::numeric_limits<float>::quiet_NaN();
    // Negative zero is not less than zero, so it must not trigger the refusal of negative loads.
    g.tcp_max_cpu_load_avg = -0.0F;
    // This list keeps its order and its repeats, unlike force_basic_alpn, which becomes a sorted
    // set where "b", "a", "b" ends as a and b.
    g.quic_zuk_alpn = std::vector{raw::QuicZukAlpnRaw::Orbel20Basic, raw::QuicZukAlpnRaw::Zuk10,
                                  raw::QuicZukAlpnRaw::Zuk10};
    g.force_basic_alpn = Strings{"b", "a", "b"};
    // Switching the statistics off removes the QUIC period. The TCP period is a separate setting
    // and keeps its 60 seconds.
    g.enable_quic_connections_stats = false;
    g.minimum_tls_version = raw::MinimumTLSVersionRaw::Tls13;
    g.request_reception_timeout_ms = 1500U;
    // The bucket size and the rate are both given, which is what allows the address list below;
    // without a complete default that list would be refused.
    g.quic_default_ip_throttler_token_bucket_size = 7U;
    g.quic_default_ip_throttler_token_generation_rate = 3U;
    // After the address comes the bucket size and then the rate, so {4, 2} must give a size of 4
    // and a rate of 2. The two entries are the same, and both are kept.
    g.quic_ip_throttlers = std::vector{raw::IpThrottlerConfigRaw{boost::asio::ip::make_address("10.0.0.1"), 4, 2},
                                       raw::IpThrottlerConfigRaw{boost::asio::ip::make_address("10.0.0.1"), 4, 2}};
    // A table that is present but empty yields a throttler with default limits. The websocket
    // table is left out, and its throttler must stay unset.
    g.http_throttler = raw::ThrottlerConfigRaw{};
    g.websocket_message_reception_timeout = 0U;
    g.process_stats_period = UINT64_MAX;
    const Config config = validated(std::move(raw));
    const GatewayConfig& out = config.gateway;
    EXPECT_EQ(out.graceful_shutdown_timeout, Seconds(0));
    EXPECT_EQ(out.quic_keep_alive_interval, std::nullopt);
    EXPECT_EQ(out.websocket_message_reception_timeout, std::nullopt);
    // NaN is not equal to itself, so EXPECT_EQ could not confirm it.
    EXPECT_TRUE(std::isnan(*out.quic_max_cpu_load_avg));
    EXPECT_EQ(out.quic_zuk_alpn, (std::vector{QuicZukAlpn::Orbel20Basic, QuicZukAlpn::Zuk10, QuicZukAlpn::Zuk10}));
    EXPECT_EQ(out.force_basic_alpn, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(out.quic_connections_stats_period, std::nullopt);
    EXPECT_EQ(out.tcp_connections_stats_period, Seconds(60));
    EXPECT_EQ(out.supported_tls_versions, std::vector{TlsVersion::Tls13});
    EXPECT_EQ(out.request_reception_timeout, Milliseconds(1500));
    // Two entries are required before the second one is read by index.
    ASSERT_EQ(out.quic_ip_throttlers_config.size(), 2U);
    EXPECT_EQ(out.quic_ip_throttlers_config[1].throttler_config,
              (TokenBucketLimiterConfig{.token_generation_rate = 2, .token_bucket_size = 4}));
    EXPECT_EQ(out.quic_default_ip_throttler_limiter_config,
              (TokenBucketLimiterConfig{.token_generation_rate = 3, .token_bucket_size = 7}));
    // Comparing the dump checks every default it shows at once. It lists no value for the CPU load
    // and the startup skip, so an empty table sets neither limit.
    EXPECT_EQ(debug_string(*out.http_throttler),
              "ThrottlerConfig { max_connections: 1000, max_cpu_load_avg: none, throttler_limiter_config: "
              "TokenBucketLimiterConfig { token_generation_rate: 500, token_bucket_size: 500 }, "
              "default_ip_throttler_limiter_config: none, ip_throttlers_config: [], always_throttle: false, "
              "skip_cpu_throttle_startup_secs: none }");
    // An absent table gives no throttler at all, in contrast to the empty one above.
    EXPECT_EQ(out.websocket_throttler, std::nullopt);
    // 2^64-1 seconds cannot be held; it saturates and then means "never" on the clock.
    EXPECT_EQ(out.process_stats_period, Seconds::max());
    EXPECT_EQ(to_steady(*out.process_stats_period), std::chrono::steady_clock::duration::max());
}

// The same idea as the gateway test for the other sections: zeros, unusual spellings and files
// that need not exist are passed on.
TEST(Validate, SectionsKeepWhatTheFileSays) {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    ConfigRaw raw = minimal_raw();
    // The level is matched in any letter case, and a rotate of 0 is kept as a number and not read
    // as "unset".
    raw.log = raw::LogConfigRaw{.level = "Warn",
                                .max_file_size = 0U,
                                .rolling_frequency = raw::RollingFrequencyRaw::EveryHour,
                                .rotate = 0U,
                                .root_tags = "t"};
    // No port is given, so the health check listens on its default, 8888.
    raw.health_check = raw::HealthCheckConfigRaw{.bind_addr = "::1"};
    raw.orbel = raw::OrbelConfigRaw{.accept_time_invalid_certificate = true,
                                    .ca_file = "/ca.pem",
                                    .zuk_ctrl_datagram_interval = 0U,
                                    .websocket_message_reception_timeout = 0U};
    // The resolver URL gets a slash at the end of its path, before the query. The close-connection
    // URL below is treated the same way.
    raw.resolver.url = "https://r/api?k=v";
    // Validation does not open the certificate and key files, so paths to missing files pass. Only
    // one of them without the other would be refused.
    raw.resolver.cert_file = "/missing/c.pem";
    raw.resolver.cert_key_file = "/missing/k.pem";
    raw.close_connection = raw::CloseConnectionRaw{.url = "https://c/x?y"};
    raw.experimentals = raw::ExperimentalsConfigRaw{.throttle_after_connect = true};
    const Config config = validated(std::move(raw));
    EXPECT_EQ(config.log.level, logging::Level::Warn);
    EXPECT_EQ(config.log.rolling_frequency, RollingFrequency::EveryHour);
    EXPECT_EQ(config.log.rotate, 0U);
    EXPECT_EQ(config.log.root_tags, "t");
    ASSERT_TRUE(config.health_check);
    EXPECT_EQ(to_string(*config.health_check), "[::1]:8888");
    EXPECT_EQ(config.orbel.zuk_ctrl_datagram_interval, std::nullopt);
    EXPECT_EQ(config.orbel.websocket_message_reception_timeout, std::nullopt);
    EXPECT_EQ(config.orbel.ca_file, std::filesystem::path("/ca.pem"));
    EXPECT_EQ(config.resolver.url.buffer(), "https://r/api/?k=v");
    EXPECT_EQ(config.resolver.identity_certificate_path, (IdentityCertificatePath{"/missing/c.pem", "/missing/k.pem"}));
    ASSERT_TRUE(config.close_connection.url);
    EXPECT_EQ(config.close_connection.url->buffer(), "https://c/x/?y");
    EXPECT_TRUE(config.experimentals.throttle_after_connect);
    EXPECT_FALSE(config.experimentals.enable_ip_heavy_hitters);
    // The second document leaves out the time-invalid certificate setting and the zero websocket
    // reception timeout. Equal dumps show that setting them this way leaves the text the same as
    // their defaults do.
    EXPECT_EQ(debug_string(config.orbel), debug_string(validated([] {
                                                           // This inner scope ends when the lambda returns and
                                                           // puts back the "/xdg" of the outer one, so
                                                           // validation still runs with the fixed directory.
                                                           ScopedEnv inner("XDG_CONFIG_HOME", "/xdg");
                                                           ConfigRaw other = minimal_raw();
                                                           other.orbel = raw::OrbelConfigRaw{
                                                               .ca_file = "/ca.pem", .zuk_ctrl_datagram_interval = 0U};
                                                           return other;
                                                       }())
                                                           .orbel));

    // A port without an address does not turn the health check on, and it is not an error either.
    ConfigRaw port_only = minimal_raw();
    port_only.health_check = raw::HealthCheckConfigRaw{.port = 1};
    EXPECT_EQ(validated(std::move(port_only)).health_check, std::nullopt);
}

// Covers which lists keep their order, which become sets, and how names are folded to lower case.
TEST(Validate, WebResourcesHeadersFollowTheFileOrder) {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    // The local resources path must exist, so a real temporary directory is used. It lives until
    // the test ends, past the validation.
    TempDir dir;
    // Copies the headers in the map's own order, so the comparison covers position as well as
    // content.
    const auto headers = [](const HttpHeaderMap& map) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& header : map) out.emplace_back(header.name, header.value);
        return out;
    };
    ConfigRaw raw = minimal_raw();
    raw.web_resources = raw::WebResourcesConfigRaw{
        .allowed_paths = Strings{"/b", "/a", "/b"},
        .allowed_origins = Strings{"https://one.example", "https://two.example:8443"},
        .allowed_methods = Strings{"GET", "PURGE"},
        .allowed_headers = Strings{"X-Custom", "content-type"},
        .local_resources_path = dir.path().string(),
        .local_resources_http_headers = raw::StringMap{{"Z-Last", "1"}, {"A-First", "2\t\xc3\xa9"}, {"z-last", "3"}},
    };
    const Config config = validated(std::move(raw));
    const auto& web = config.web_resources;
    // Allowed paths become a set: "/b", "/a", "/b" ends as two sorted entries.
    EXPECT_EQ(web.allowed_paths, (std::set<std::string>{"/a", "/b"}));
    ASSERT_TRUE(web.allowed_origins);
    ASSERT_EQ(web.allowed_origins->size(), 2U);
    // Origins are kept as written: no slash is appended, unlike the resolver URL.
    EXPECT_EQ((*web.allowed_origins)[1].buffer(), "https://two.example:8443");
    EXPECT_EQ(web.allowed_methods, (Strings{"GET", "PURGE"}));
    // Header names are lowered but keep the order of the file.
    EXPECT_EQ(web.allowed_headers, (Strings{"x-custom", "content-type"}));
    // A later name equal but for case replaces the earlier value in its place.
    EXPECT_EQ(headers(web.local_resources_http_headers),
              (std::vector<std::pair<std::string, std::string>>{{"z-last", "3"}, {"a-first", "2\t\xc3\xa9"}}));

    // Lists that are present but empty are valid and must not be mistaken for absent ones.
    ConfigRaw empty = minimal_raw();
    empty.web_resources = raw::WebResourcesConfigRaw{
        .allowed_paths = Strings{}, .allowed_origins = Strings{}, .local_resources_http_headers = raw::StringMap{}};
    const Config empty_config = validated(std::move(empty));
    EXPECT_EQ(empty_config.web_resources.allowed_paths, std::set<std::string>{});
    // Comparing with an empty vector fails if the optional holds nothing, so this tells "no origin
    // listed" from "not configured".
    EXPECT_EQ(empty_config.web_resources.allowed_origins, std::vector<Url>{});
    EXPECT_TRUE(empty_config.web_resources.local_resources_http_headers.empty());
}

TEST(Validate, WebResourcesUrlAndLocalPathRules) {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    TempDir dir;
    // The link's target is never created, so following the link fails although the link itself
    // exists.
    const auto link = dir.path() / "dangling";
    std::filesystem::create_symlink(dir.path() / "missing-target", link);
    // Returns the chain of a refusal, or an empty list when the section is accepted. Comparing
    // with an empty Strings below therefore means "must pass".
    const auto web_chain = [](raw::WebResourcesConfigRaw web) {
        ConfigRaw raw = minimal_raw();
        raw.web_resources = std::move(web);
        const auto result = ConfigRaw::validate(std::move(raw), fake_metric_name);
        return result ? Strings{} : chain_of(result.error());
    };
    // The link exists but its target does not, so the path must be followed for the check to
    // notice.
    EXPECT_EQ(
        web_chain({.local_resources_path = link.string()}),
        (Strings{"Invalid 'web-resources' section", "'local_resources_path' invalid value: broken symbolic link"}));
    // A plain file passes: the path need not be a directory here.
    write_file(dir / "file", "x");
    EXPECT_EQ(web_chain({.local_resources_path = (dir.path() / "file").string()}), Strings{});
    // No slash is appended to the web server's URL.
    ConfigRaw raw = minimal_raw();
    raw.web_resources = raw::WebResourcesConfigRaw{.url = "https://web.example/static"};
    EXPECT_EQ(validated(std::move(raw)).web_resources.url->buffer(), "https://web.example/static");
    // "static" has no scheme, so it is refused with three entries: section, key and cause. The
    // size is asserted because the key's message is then read by index.
    const Strings bad_url = web_chain({.url = "static"});
    ASSERT_EQ(bad_url.size(), 3U);
    EXPECT_EQ(bad_url[1], "'url' invalid value");
    // The first origin is valid, so the refusal comes from the second and is reported under the
    // key of the list.
    const Strings bad_origin = web_chain({.allowed_origins = Strings{"https://ok", "not a url"}});
    ASSERT_EQ(bad_origin.size(), 3U);
    EXPECT_EQ(bad_origin[1], "'allowed_origins' invalid value");
}

TEST(Validate, StatsdEndpointsDimensionsAndFilters) {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    // Returns the result itself and not a Config, so the same helper serves the sections that must
    // pass and those that must fail.
    const auto statsd = [](raw::MetricsReporterStatsdConfigRaw section) {
        ConfigRaw raw = minimal_raw();
        raw.metrics_reporter_statsd = std::move(section);
        return ConfigRaw::validate(std::move(raw), fake_metric_name);
    };
    {
        const auto config = statsd({.host = "10.0.0.1",
                                    .endpoints = Strings{"10.0.0.2:99", "::1", "10.0.0.2:99"},
                                    .port = 9125,
                                    .additional_dimensions = Strings{"env,prod", "k,"},
                                    .metrics_filtered_endpoints = Strings{"10.0.0.1:1"},
                                    .metrics_filtered_allowed_metrics = Strings{"Latency", "bytes_sent", "Latency"},
                                    .include_tenant_dimension = true});
        ASSERT_TRUE(config) << config.error().debug();
        const auto& out = config->metrics_reporter_statsd;
        Strings endpoints;
        for (const auto& e : out.endpoints) endpoints.push_back(to_string(e));
        EXPECT_EQ(endpoints, (Strings{"10.0.0.1:9125", "10.0.0.2:99", "[::1]:9125", "10.0.0.2:99"}));
        // "k," is a valid pair with an empty value. An empty name, as in ",v", is refused further
        // down.
        EXPECT_EQ(out.additional_dimensions,
                  (std::vector<std::pair<std::string, std::string>>{{"env", "prod"}, {"k", ""}}));
        EXPECT_EQ(out.metrics_filtered_allowed_metrics, (std::set<std::string>{"Latency", "bytes_sent"}));
        EXPECT_TRUE(out.include_tenant_dimension);
    }
    // Brackets need a port after them, and the section's port is not used to complete such a text.
    EXPECT_FALSE(statsd({.endpoints = Strings{"[::1]"}}));
    EXPECT_TRUE(statsd({.additional_dimensions = Strings{}}));
    // The filter lists must both be filled or both be empty. Here there are metrics but no
    // endpoints, the reverse of the StatsdFilterWithoutMetrics case.
    EXPECT_FALSE(statsd({.metrics_filtered_allowed_metrics = Strings{"bytes_sent"}}));
    // Metric names match exactly: the catalogue has "Latency", so "latency" is unknown.
    EXPECT_FALSE(statsd(
        {.metrics_filtered_endpoints = Strings{"10.0.0.5"}, .metrics_filtered_allowed_metrics = Strings{"latency"}}));

    // A label reaches every StatsD line as written: nothing that ends or splits a line or a
    // field may pass, nor an empty name.
    for (const std::string& bad :
         std::vector<std::string>{"a,b,c", "nocomma", ",v", ",", "a\n,b", "a,b\n", "a|x,b", "a,b|c", "a#,b", "a,b#",
                                  "a@,b", "a,@b", "a:b,c", "a,b\x7f", std::string("a,b\0", 4)}) {
        SCOPED_TRACE(bad);
        // A valid pair goes first, so each bad text must be found even when it is not the first
        // element.
        const auto result = statsd({.additional_dimensions = Strings{"ok,1", bad}});
        ASSERT_FALSE(result);
        EXPECT_EQ(chain_of(result.error()), (Strings{"Invalid 'metric-reporter-statsd' section",
                                                     "'additional_dimensions' invalid value", "Not a valid tuple"}));
    }
    // A colon is refused in a name, as in "a:b,c" above, but allowed in a value, and so are
    // spaces.
    EXPECT_TRUE(statsd({.additional_dimensions = Strings{"name,value:with:colons and spaces"}}));
}

// Gives the sections different TLS settings and reads them back through the common client
// interface, so a view that took a setting from elsewhere or dropped one would show in its row.
TEST(TlsViews, ClientSectionsPresentTheirOwnSettings) {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    ConfigRaw raw = minimal_raw();
    raw.orbel = raw::OrbelConfigRaw{.ca_file = "/orbel-ca.pem", .tls_strict = false};
    raw.control_conduit = raw::ControlConduitConfigRaw{.minimum_tls_version = raw::MinimumTLSVersionRaw::Tls13};
    // The resolver is the only client section here with a certificate and key, so it is the only
    // row that expects an identity.
    raw.resolver.cert_file = "/c.pem";
    raw.resolver.cert_key_file = "/k.pem";
    // One suite is enough as long as it belongs to TLS 1.3. It makes this section's count 1, where
    // the others have the default 6.
    raw.close_connection = raw::CloseConnectionRaw{.ciphers_tls = Strings{"TLS13_AES_128_GCM_SHA256"}};
    raw.web_resources = raw::WebResourcesConfigRaw{.ca_file = "/web-ca.pem"};
    const Config config = validated(std::move(raw));

    struct Row {
        std::string name;
        // The views are different template instances, so they are held through their common base.
        // The pointer makes a row movable but not copyable, which is why rows are pushed one at a
        // time and not listed in an initializer, whose elements would have to be copied.
        std::unique_ptr<TlsClientConfig> view;
        std::optional<std::filesystem::path> ca_file;
        std::optional<IdentityCertificatePath> identity;
        std::vector<TlsVersion> versions;
        bool strict;
        std::size_t suites;
    };
    const std::vector<TlsVersion> both{TlsVersion::Tls12, TlsVersion::Tls13};
    // Declared after config and therefore destroyed before it, so the sections outlive the views
    // made from them.
    std::vector<Row> rows;
    rows.push_back({"orbel", std::make_unique<SectionTlsClientConfig<OrbelConfig>>(config.orbel), "/orbel-ca.pem",
                    std::nullopt, both, false, 6});
    rows.push_back({"control_conduit",
                    std::make_unique<SectionTlsClientConfig<ControlConduitConfig>>(config.control_conduit),
                    std::nullopt,
                    std::nullopt,
                    {TlsVersion::Tls13},
                    true,
                    6});
    rows.push_back({"resolver", std::make_unique<SectionTlsClientConfig<ResolverConfig>>(config.resolver), std::nullopt,
                    IdentityCertificatePath{"/c.pem", "/k.pem"}, both, true, 6});
    rows.push_back({"close_connection",
                    std::make_unique<SectionTlsClientConfig<CloseConnectionConfig>>(config.close_connection),
                    std::nullopt, std::nullopt, both, true, 1});
    rows.push_back({"web_resources", std::make_unique<SectionTlsClientConfig<WebResourcesConfig>>(config.web_resources),
                    "/web-ca.pem", std::nullopt, both, true, 6});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const TlsClientConfig& view = *row.view;
        // The accessor's result may be empty, so it is tested before it is dereferenced. Copying
        // into an optional compares the paths by value.
        EXPECT_EQ(view.ca_file() ? std::optional(*view.ca_file()) : std::nullopt, row.ca_file);
        EXPECT_EQ(view.identity_certificate_path() ? std::optional(*view.identity_certificate_path()) : std::nullopt,
                  row.identity);
        // begin() and end() come from two separate calls, so both calls must give access to the
        // same stored elements for the range to be valid.
        EXPECT_EQ(std::vector(view.supported_tls_versions().begin(), view.supported_tls_versions().end()),
                  row.versions);
        EXPECT_EQ(view.tls_strict(), row.strict);
        EXPECT_EQ(view.ciphersuites().size(), row.suites);
    }
    // The dump starts with the name of the section's type, which shows in the output which section
    // a view belongs to.
    EXPECT_THAT(tls_client_config(config.resolver).debug(), ::testing::StartsWith("ResolverConfig { ca_file: none, "));
    EXPECT_THAT(tls_client_config(config.resolver).debug(),
                ::testing::HasSubstr("identity_certificate_path: IdentityCertificatePath { cert_path: \"/c.pem\", "
                                     "key_path: \"/k.pem\" }"));

    // The server side reads the gateway section. No certificate was configured, so its identity is
    // the default path under the XDG directory.
    const auto server = tls_server_config(config.gateway);
    EXPECT_EQ(server.identity_certificate_path().cert_path, "/xdg/Tarvel/kestrune/cert.pem");
    EXPECT_EQ(server.ciphersuites().size(), 6U);
    EXPECT_EQ(server.supported_tls_versions().size(), 2U);
    // The dump also fixes which suite comes first in the default list, which the count of 6 above
    // does not.
    EXPECT_THAT(server.debug(),
                ::testing::StartsWith("GatewayConfig { ciphers_tls: [TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, "));
}

}  // namespace
}  // namespace kestrune::common::config::validation_test

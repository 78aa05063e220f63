#pragma once

// The configuration file as written: one plain record per table, one member per key, in
// the order of the table's keys. A member is none exactly when its key is absent; nothing
// here holds a default, a range check beyond the member's type or a derived value.
// Validation (validate/) turns a ConfigRaw into the Config of config.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/errors/error.hpp"

namespace kestrune::common::config {
struct Config;
class ConfigHints;
struct CloseConnectionConfig;
struct WebResourcesConfig;
struct MetricsReporterStatsdConfig;
struct ThrottlerConfig;
struct IpThrottlerConfig;
struct HttpHeader;
}  // namespace kestrune::common::config

namespace kestrune::common::config::toml {
class Document;
}
namespace kestrune::common::config::reader {
struct ReaderError;
}

namespace kestrune::common::config::raw {

// The enumerations of the file, values in declaration order (the order of the lists in
// messages).
enum class RollingFrequencyRaw : std::uint8_t { EveryMinute, EveryHour, EveryDay };
enum class MinimumTLSVersionRaw : std::uint8_t { Tls12, Tls13 };
enum class QuicCongestionControlRaw : std::uint8_t { Bbr, Cubic, FixedCwnd, ImplementationDefault, NewReno };
enum class QuicZukAlpnRaw : std::uint8_t { Zuk10, Zuk02Draft, Zuk01Draft, Orbel20Basic };

using StringList = std::vector<std::string>;
// A table of free names to texts, entries in document order (the TOML reader has already
// refused a name written twice).
using StringMap = std::vector<std::pair<std::string, std::string>>;
// Tells whether a text names a metric of the catalogue.
using MetricNameCheck = bool (*)(std::string_view name);

// One element of `quic-ip-throttlers`, `tcp-ip-throttlers` or `ip-throttlers`; every key required.
struct IpThrottlerConfigRaw {
    boost::asio::ip::address ip{};          // ip
    std::uint32_t token_bucket_size{};      // token-bucket-size
    std::uint32_t token_generation_rate{};  // token-generation-rate (never 0 from the reader)

    friend bool operator==(const IpThrottlerConfigRaw&, const IpThrottlerConfigRaw&) = default;
};

// `http-throttler` or `websocket-throttler` inside `gateway`.
struct ThrottlerConfigRaw {
    std::optional<std::uint32_t> max_connections{};                         // max-connections
    std::optional<float> max_cpu_load_avg{};                                // max-cpu-load-avg
    std::optional<std::uint32_t> throttler_token_bucket_size{};             // throttler-token-bucket-size
    std::optional<std::uint32_t> throttler_token_generation_rate{};         // throttler-token-generation-rate (nonzero)
    std::optional<std::uint32_t> default_ip_throttler_token_bucket_size{};  // default-ip-throttler-token-bucket-size
    std::optional<std::uint32_t> default_ip_throttler_token_generation_rate{};  // ...-generation-rate (nonzero)
    std::optional<std::vector<IpThrottlerConfigRaw>> ip_throttlers{};           // ip-throttlers
    std::optional<bool> always_throttle{};                                      // always-throttle
    std::optional<std::uint32_t> skip_cpu_throttle_startup_secs{};              // skip-cpu-throttle-startup-secs
};

// The required `gateway` table.
struct GatewayConfigRaw {
    std::optional<std::string> bind_addr{};                                      // 1 bind-addr
    std::optional<std::string> cert_file{};                                      // 2 cert-file
    std::optional<std::string> cert_key_file{};                                  // 3 cert-key-file
    std::optional<StringList> ciphers_tls{};                                     // 4 ciphers-tls
    std::optional<bool> enable_quic_cc{};                                        // 5 enable-quic-cc
    std::optional<bool> enable_quic_connections_stats{};                         // 6 enable-quic-connections-stats
    std::optional<bool> enable_tcp_connections_stats{};                          // 7 enable-tcp-connections-stats
    std::optional<StringList> force_basic_alpn{};                                // 8 force-basic-alpn
    std::optional<StringList> force_basic_alpn_workspaceids{};                   // 9 force-basic-alpn-workspaceids
    std::optional<bool> enable_detailed_metrics{};                               // 10 enable-detailed-metrics
    std::optional<bool> enable_quic_connection_migration{};                      // 11 enable-quic-connection-migration
    std::optional<std::uint64_t> graceful_shutdown_timeout{};                    // 12 graceful-shutdown-timeout
    std::optional<ThrottlerConfigRaw> http_throttler{};                          // 13 http-throttler
    std::optional<std::uint64_t> http_tls_acceptor_timeout{};                    // 14 http-tls-acceptor-timeout
    std::optional<MinimumTLSVersionRaw> minimum_tls_version{};                   // 15 minimum-tls-version
    std::optional<std::uint64_t> process_stats_period{};                         // 16 process-stats-period
    std::optional<QuicCongestionControlRaw> quic_congestion_control{};           // 17 quic-congestion-control
    std::optional<std::vector<QuicZukAlpnRaw>> quic_zuk_alpn{};                  // 18 quic-zuk-alpn
    std::optional<bool> quic_enable_ppv2{};                                      // 19 quic-enable-ppv2
    std::optional<std::uint64_t> quic_fixed_congestion_window_size{};            // 20 quic-fixed-congestion-window-size
    std::optional<std::uint64_t> quic_forward_buffer_size{};                     // 21 quic-forward-buffer-size
    std::optional<std::uint64_t> quic_idle_timeout{};                            // 22 quic-idle-timeout
    std::optional<std::uint64_t> quic_keep_alive_interval{};                     // 23 quic-keep-alive-interval
    std::optional<StringList> quic_listen_endpoints{};                           // 24 quic-listen-endpoints
    std::optional<std::uint32_t> quic_max_connections{};                         // 25 quic-max-connections
    std::optional<float> quic_max_cpu_load_avg{};                                // 26 quic-max-cpu-load-avg
    std::optional<std::uint16_t> quic_port{};                                    // 27 quic-port
    std::optional<std::uint32_t> quic_throttler_token_bucket_size{};             // 28
    std::optional<std::uint32_t> quic_throttler_token_generation_rate{};         // 29 (nonzero)
    std::optional<std::uint32_t> quic_default_ip_throttler_token_bucket_size{};  // 30
    std::optional<std::uint32_t> quic_default_ip_throttler_token_generation_rate{};  // 31 (nonzero)
    std::optional<std::vector<IpThrottlerConfigRaw>> quic_ip_throttlers{};           // 32 quic-ip-throttlers
    std::optional<bool> quic_always_throttle{};                                      // 33 quic-always-throttle
    std::optional<std::uint32_t> quic_skip_cpu_throttle_startup_secs{};              // 34
    std::optional<bool> quic_use_retry{};                                            // 35 quic-use-retry
    std::optional<std::uint64_t> request_reception_timeout_ms{};                     // 36 request-reception-timeout-ms
    std::optional<std::uint64_t> tcp_idle_timeout{};                                 // 37 tcp-idle-timeout
    std::optional<std::uint32_t> tcp_max_connections{};                              // 38 tcp-max-connections
    std::optional<float> tcp_max_cpu_load_avg{};                                     // 39 tcp-max-cpu-load-avg
    std::optional<std::uint32_t> tcp_throttler_token_bucket_size{};                  // 40
    std::optional<std::uint32_t> tcp_throttler_token_generation_rate{};              // 41 (nonzero)
    std::optional<std::uint32_t> tcp_default_ip_throttler_token_bucket_size{};       // 42
    std::optional<std::uint32_t> tcp_default_ip_throttler_token_generation_rate{};   // 43 (nonzero)
    std::optional<bool> tcp_enable_ppv2{};                                           // 44 tcp-enable-ppv2
    std::optional<std::vector<IpThrottlerConfigRaw>> tcp_ip_throttlers{};            // 45 tcp-ip-throttlers
    std::optional<bool> tcp_always_throttle{};                                       // 46 tcp-always-throttle
    std::optional<std::uint32_t> tcp_skip_cpu_throttle_startup_secs{};               // 47
    std::optional<StringList> web_listen_endpoints{};                                // 48 web-listen-endpoints
    std::optional<std::uint16_t> web_port{};                                         // 49 web-port
    std::optional<std::string> web_url_path_regex{};                                 // 50 web-url-path-regex
    std::optional<std::uint64_t> websocket_ping_interval{};                          // 51 websocket-ping-interval
    std::optional<ThrottlerConfigRaw> websocket_throttler{};                         // 52 websocket-throttler
    std::optional<std::uint64_t> websocket_message_reception_timeout{};              // 53

    // One throttler table into its validated record.
    [[nodiscard]] static errors::Result<ThrottlerConfig> build_throttler(const ThrottlerConfigRaw& raw);
    // The entries of an ip-throttler list, in order; none gives an empty list.
    [[nodiscard]] static std::vector<IpThrottlerConfig> build_ip_throttlers(
        const std::optional<std::vector<IpThrottlerConfigRaw>>& raw);
};

// `log`.
struct LogConfigRaw {
    std::optional<std::string> directory{};                  // directory
    std::optional<bool> include_event_source{};              // include-event-source
    std::optional<std::string> level{};                      // level
    std::optional<std::uint64_t> max_file_size{};            // max-file-size
    std::optional<RollingFrequencyRaw> rolling_frequency{};  // rolling-frequency
    std::optional<std::uint32_t> rotate{};                   // rotate
    std::optional<bool> enable_json_log{};                   // enable-json-log
    std::optional<std::string> root_tags{};                  // root-tags
    std::optional<std::string> file_name{};                  // file-name
    std::optional<std::string> json_log_file_name{};         // json-log-file-name
};

// `health-check`.
struct HealthCheckConfigRaw {
    std::optional<std::string> bind_addr{};  // bind-addr
    std::optional<std::uint16_t> port{};     // port
};

// `orbel`: the gateway's connections to the remote-display servers.
struct OrbelConfigRaw {
    std::optional<bool> accept_time_invalid_certificate{};               // 1
    std::optional<std::string> ca_file{};                                // 2
    std::optional<StringList> ciphers_tls{};                             // 3
    std::optional<std::uint64_t> zuk_ctrl_datagram_interval{};           // 4
    std::optional<bool> enable_quic_connections_stats{};                 // 5
    std::optional<bool> enable_tcp_connections_stats{};                  // 6
    std::optional<std::uint64_t> http_establish_timeout{};               // 7
    std::optional<MinimumTLSVersionRaw> minimum_tls_version{};           // 8
    std::optional<QuicCongestionControlRaw> quic_congestion_control{};   // 9
    std::optional<std::uint64_t> quic_establish_timeout{};               // 10
    std::optional<std::uint64_t> quic_fixed_congestion_window_size{};    // 11
    std::optional<std::uint64_t> quic_idle_timeout{};                    // 12
    std::optional<std::uint64_t> quic_keep_alive_interval{};             // 13
    std::optional<std::uint64_t> tcp_idle_timeout{};                     // 14
    std::optional<bool> tls_strict{};                                    // 15
    std::optional<std::uint64_t> websocket_establish_timeout{};          // 16
    std::optional<std::uint64_t> websocket_ping_interval{};              // 17
    std::optional<std::uint64_t> websocket_message_reception_timeout{};  // 18
};

// `control-conduit`.
struct ControlConduitConfigRaw {
    std::optional<bool> accept_time_invalid_certificate{};
    std::optional<std::string> ca_file{};
    std::optional<StringList> ciphers_tls{};
    std::optional<std::uint64_t> http_establish_timeout{};
    std::optional<MinimumTLSVersionRaw> minimum_tls_version{};
    std::optional<bool> tls_strict{};
    std::optional<bool> enabled{};
};

// The required `resolver` table; its `url` is required.
struct ResolverConfigRaw {
    std::optional<bool> accept_time_invalid_certificate{};      // 1
    std::optional<std::string> ca_file{};                       // 2
    std::optional<std::string> cert_file{};                     // 3
    std::optional<std::string> cert_key_file{};                 // 4
    std::optional<StringList> ciphers_tls{};                    // 5
    std::optional<std::uint64_t> http_establish_timeout{};      // 6
    std::optional<std::uint64_t> max_request_duration{};        // 7
    std::optional<MinimumTLSVersionRaw> minimum_tls_version{};  // 8
    std::optional<bool> send_is_mainchannel{};                  // 9
    std::optional<bool> send_login_notifications{};             // 10
    std::optional<bool> tls_strict{};                           // 11
    std::string url{};                                          // 12 (required)
    std::optional<bool> extension_data_required{};              // 13
};

// `close-connection`: the disconnection API the gateway polls.
struct CloseConnectionRaw {
    std::optional<bool> accept_time_invalid_certificate{};      // 1
    std::optional<std::string> ca_file{};                       // 2
    std::optional<std::string> cert_file{};                     // 3
    std::optional<std::string> cert_key_file{};                 // 4
    std::optional<StringList> ciphers_tls{};                    // 5
    std::optional<std::uint64_t> http_establish_timeout{};      // 6
    std::optional<std::uint64_t> max_request_duration{};        // 7
    std::optional<MinimumTLSVersionRaw> minimum_tls_version{};  // 8
    std::optional<std::uint64_t> polling_period{};              // 9
    std::optional<bool> tls_strict{};                           // 10
    std::optional<std::string> url{};                           // 11

    [[nodiscard]] static errors::Result<CloseConnectionConfig> validate(CloseConnectionRaw raw);
};

// `web-resources`.
struct WebResourcesConfigRaw {
    std::optional<bool> accept_time_invalid_certificate{};      // 1
    std::optional<std::string> ca_file{};                       // 2
    std::optional<StringList> ciphers_tls{};                    // 3
    std::optional<std::uint64_t> http_establish_timeout{};      // 4
    std::optional<MinimumTLSVersionRaw> minimum_tls_version{};  // 5
    std::optional<bool> tls_strict{};                           // 6
    std::optional<std::string> url{};                           // 7
    std::optional<StringList> allowed_paths{};                  // 8
    std::optional<StringList> allowed_origins{};                // 9
    std::optional<StringList> allowed_methods{};                // 10
    std::optional<StringList> allowed_headers{};                // 11
    std::optional<std::string> local_resources_path{};          // 12
    std::optional<StringMap> local_resources_http_headers{};    // 13

    [[nodiscard]] static errors::Result<WebResourcesConfig> validate(WebResourcesConfigRaw raw);
    // The headers of local-file responses when the file names none.
    [[nodiscard]] static std::vector<HttpHeader> default_local_resources_http_headers();
};

// `metrics-reporter-statsd`.
struct MetricsReporterStatsdConfigRaw {
    std::optional<std::string> host{};                             // 1
    std::optional<StringList> endpoints{};                         // 2
    std::optional<std::uint16_t> port{};                           // 3
    std::optional<StringList> additional_dimensions{};             // 4
    std::optional<StringList> metrics_filtered_endpoints{};        // 5
    std::optional<StringList> metrics_filtered_allowed_metrics{};  // 6
    std::optional<bool> include_tenant_dimension{};                // 7

    // `is_metric_name` answers for the metric catalogue.
    [[nodiscard]] static errors::Result<MetricsReporterStatsdConfig> validate(MetricsReporterStatsdConfigRaw raw,
                                                                              ConfigHints& hints,
                                                                              MetricNameCheck is_metric_name);
};

// `experimentals`.
struct ExperimentalsConfigRaw {
    std::optional<bool> enable_ip_heavy_hitters{};  // enable-ip-heavy-hitters
    std::optional<bool> throttle_after_connect{};   // throttle-after-connect
};

// The document root; `gateway` and `resolver` are required.
struct ConfigRaw {
    GatewayConfigRaw gateway{};                                               // gateway
    std::optional<LogConfigRaw> log{};                                        // log
    std::optional<HealthCheckConfigRaw> health_check{};                       // health-check
    std::optional<OrbelConfigRaw> orbel{};                                    // orbel
    std::optional<ControlConduitConfigRaw> control_conduit{};                 // control-conduit
    ResolverConfigRaw resolver{};                                             // resolver
    std::optional<CloseConnectionRaw> close_connection{};                     // close-connection
    std::optional<WebResourcesConfigRaw> web_resources{};                     // web-resources
    std::optional<MetricsReporterStatsdConfigRaw> metrics_reporter_statsd{};  // metrics-reporter-statsd
    std::optional<ExperimentalsConfigRaw> experimentals{};                    // experimentals

    // Binds a parsed document (reader/reader.hpp holds the error and the rules).
    [[nodiscard]] static std::expected<ConfigRaw, reader::ReaderError> deserialize(const toml::Document& document);

    // Every section in its fixed order; the first failure, under its section's context,
    // is the result. `is_metric_name` answers for the metric catalogue (the StatsD filter).
    [[nodiscard]] static errors::Result<Config> validate(ConfigRaw raw, MetricNameCheck is_metric_name);
};

}  // namespace kestrune::common::config::raw

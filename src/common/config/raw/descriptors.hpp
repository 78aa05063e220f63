/*
 * Maps the keys of the configuration file onto the raw records of config_raw.hpp at compile time.
 * Each RecordDescriptor specialisation pairs a record name with a tuple of field descriptors; the
 * templates after them derive the key count, the key array and the message texts from that tuple,
 * and expected_names_text joins the names. The tables are constexpr, so they hold no mutable state
 * and need no set-up call. A new key needs a member in the raw record and one entry here at the
 * matching place; counts and key lists then follow by themselves.
 */
#pragma once

// One descriptor table per raw record: each key of the table, in declaration order, with
// its value kind, whether it is required, and the member it fills. The reader binds
// from these tables, and the key lists, descriptions and arity texts of its messages
// come from them, so a key is written in one place only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "common/config/raw/config_raw.hpp"

namespace kestrune::common::config::raw {

// The value kinds a key can take.
enum class ValueKind : std::uint8_t {
    // Paths, bind addresses and URLs all use this kind, so the table says nothing about whether
    // such a text is well formed.
    String,
    Boolean,
    // Used for the port keys, whose members hold 0 to 65535; a value such as 70000 does not fit.
    U16,
    U32,
    // Fills the same std::uint32_t type as U32, so the member type cannot show that 0 is excluded;
    // only this kind does. The token generation rates use it, while the bucket sizes are plain
    // U32.
    NonZeroU32,
    // Timeouts, periods and sizes share this kind. It carries no unit, so a key's unit must be
    // known from elsewhere.
    U64,
    // Single precision, matching the float members for the CPU load limits; a value such as 0.1 is
    // held as the nearest float.
    F32,
    // Fills a boost::asio::ip::address, which can be IPv4 or IPv6 and has no room for a port or a
    // prefix length.
    IpAddress,
    // An empty array is a present key and gives an empty list, which differs from the none left by
    // an absent key.
    StringArray,
    // The names inside the table are free, so no descriptor lists them; the pairs go into a
    // StringMap, a vector that keeps their order.
    StringTable,
    // Does not say which enumeration is meant; that comes from the member type, for example
    // std::optional<MinimumTLSVersionRaw>.
    Enum,
    // The element enumeration again comes from the member, as in the vector of QuicZukAlpnRaw
    // behind quic-zuk-alpn.
    EnumList,
    // A nested table. Its own descriptor is reached through the member type, so http-throttler
    // leads to RecordDescriptor<ThrottlerConfigRaw>.
    Record,
    // An array of nested tables, each described by the descriptor of the vector's element type.
    RecordList,
};

// Member is the whole member type, including the optional: std::optional<std::uint32_t> for rotate
// in LogConfigRaw, but plain std::string for url in ResolverConfigRaw. Descriptors of one record
// therefore differ in type, which is why they sit in a tuple and are visited with std::apply
// instead of an indexed loop.
template <class Record, class Member>
struct FieldDescriptor {
    // A view, not a copy. The tables pass string literals, which live as long as the program; a
    // key built at run time would have to outlive its descriptor.
    std::string_view key;
    ValueKind kind;
    bool required;
    Member Record::*member;
};

// Record and Member are deduced from the member pointer, so the tables need not spell them out.
// The kind is not compared with Member here, so the two must be kept in step by hand: U64 belongs
// with std::optional<std::uint64_t>, U16 with std::optional<std::uint16_t>.
template <class Record, class Member>
constexpr FieldDescriptor<Record, Member> field(std::string_view key, ValueKind kind, Member Record::*member) {
    // The values are matched to the struct's members by position, so reordering the members of
    // FieldDescriptor means reordering this list too.
    return {key, kind, false, member};
}
// The tables use this for members that are not optional, and field() for those that are. A plain
// member has no none state, so without the required mark an absent url would look the same as an
// empty one. Making a key optional means changing both the member type and the function used here.
template <class Record, class Member>
constexpr FieldDescriptor<Record, Member> required_field(std::string_view key, ValueKind kind, Member Record::*member) {
    return {key, kind, true, member};
}

// Specialised for every raw record: `name` and `fields` (a tuple of FieldDescriptor).
template <class Record>
struct RecordDescriptor;

// Used for the elements of all three ip-throttler lists, so a key added here becomes a key of
// quic-ip-throttlers, tcp-ip-throttlers and ip-throttlers alike.
template <>
struct RecordDescriptor<IpThrottlerConfigRaw> {
    // A separate literal, not derived from the type: renaming the struct leaves the message text
    // as it is until this is changed too.
    static constexpr std::string_view name = "IpThrottlerConfigRaw";
    // All three keys are required because the members are plain values; an entry cannot leave one
    // out and fall back to a default.
    static constexpr auto fields = std::make_tuple(
        required_field("ip", ValueKind::IpAddress, &IpThrottlerConfigRaw::ip),
        required_field("token-bucket-size", ValueKind::U32, &IpThrottlerConfigRaw::token_bucket_size),
        required_field("token-generation-rate", ValueKind::NonZeroU32, &IpThrottlerConfigRaw::token_generation_rate));
};

// Serves both http-throttler and websocket-throttler of the gateway table. The QUIC and TCP limits
// do not use it; they are written flat in GatewayConfigRaw.
template <>
struct RecordDescriptor<ThrottlerConfigRaw> {
    static constexpr std::string_view name = "ThrottlerConfigRaw";
    // The same nine limits appear in GatewayConfigRaw with the prefixes quic- and tcp-, for
    // example max-connections as quic-max-connections. A limit meant for every transport has to be
    // added here and twice there.
    static constexpr auto fields = std::make_tuple(
        field("max-connections", ValueKind::U32, &ThrottlerConfigRaw::max_connections),
        field("max-cpu-load-avg", ValueKind::F32, &ThrottlerConfigRaw::max_cpu_load_avg),
        field("throttler-token-bucket-size", ValueKind::U32, &ThrottlerConfigRaw::throttler_token_bucket_size),
        field("throttler-token-generation-rate", ValueKind::NonZeroU32,
              &ThrottlerConfigRaw::throttler_token_generation_rate),
        field("default-ip-throttler-token-bucket-size", ValueKind::U32,
              &ThrottlerConfigRaw::default_ip_throttler_token_bucket_size),
        field("default-ip-throttler-token-generation-rate", ValueKind::NonZeroU32,
              &ThrottlerConfigRaw::default_ip_throttler_token_generation_rate),
        field("ip-throttlers", ValueKind::RecordList, &ThrottlerConfigRaw::ip_throttlers),
        field("always-throttle", ValueKind::Boolean, &ThrottlerConfigRaw::always_throttle),
        field("skip-cpu-throttle-startup-secs", ValueKind::U32, &ThrottlerConfigRaw::skip_cpu_throttle_startup_secs));
};

// The largest table, with 53 keys. It mixes flat keys with two nested throttler records, and none
// of its keys is required, although the gateway table itself is.
template <>
struct RecordDescriptor<GatewayConfigRaw> {
    static constexpr std::string_view name = "GatewayConfigRaw";
    // The order follows the numbered members of GatewayConfigRaw, so entry 13 is http-throttler
    // and entry 52 is websocket-throttler. Keeping both in step lets a key be checked against its
    // member by position. Several neighbours share kind and type, such as cert-file and
    // cert-key-file, so the compiler would accept swapped member pointers.
    static constexpr auto fields = std::make_tuple(
        field("bind-addr", ValueKind::String, &GatewayConfigRaw::bind_addr),
        field("cert-file", ValueKind::String, &GatewayConfigRaw::cert_file),
        field("cert-key-file", ValueKind::String, &GatewayConfigRaw::cert_key_file),
        field("ciphers-tls", ValueKind::StringArray, &GatewayConfigRaw::ciphers_tls),
        field("enable-quic-cc", ValueKind::Boolean, &GatewayConfigRaw::enable_quic_cc),
        field("enable-quic-connections-stats", ValueKind::Boolean, &GatewayConfigRaw::enable_quic_connections_stats),
        field("enable-tcp-connections-stats", ValueKind::Boolean, &GatewayConfigRaw::enable_tcp_connections_stats),
        field("force-basic-alpn", ValueKind::StringArray, &GatewayConfigRaw::force_basic_alpn),
        field("force-basic-alpn-workspaceids", ValueKind::StringArray,
              &GatewayConfigRaw::force_basic_alpn_workspaceids),
        field("enable-detailed-metrics", ValueKind::Boolean, &GatewayConfigRaw::enable_detailed_metrics),
        field("enable-quic-connection-migration", ValueKind::Boolean,
              &GatewayConfigRaw::enable_quic_connection_migration),
        field("graceful-shutdown-timeout", ValueKind::U64, &GatewayConfigRaw::graceful_shutdown_timeout),
        field("http-throttler", ValueKind::Record, &GatewayConfigRaw::http_throttler),
        field("http-tls-acceptor-timeout", ValueKind::U64, &GatewayConfigRaw::http_tls_acceptor_timeout),
        field("minimum-tls-version", ValueKind::Enum, &GatewayConfigRaw::minimum_tls_version),
        field("process-stats-period", ValueKind::U64, &GatewayConfigRaw::process_stats_period),
        field("quic-congestion-control", ValueKind::Enum, &GatewayConfigRaw::quic_congestion_control),
        field("quic-zuk-alpn", ValueKind::EnumList, &GatewayConfigRaw::quic_zuk_alpn),
        field("quic-enable-ppv2", ValueKind::Boolean, &GatewayConfigRaw::quic_enable_ppv2),
        field("quic-fixed-congestion-window-size", ValueKind::U64,
              &GatewayConfigRaw::quic_fixed_congestion_window_size),
        field("quic-forward-buffer-size", ValueKind::U64, &GatewayConfigRaw::quic_forward_buffer_size),
        field("quic-idle-timeout", ValueKind::U64, &GatewayConfigRaw::quic_idle_timeout),
        field("quic-keep-alive-interval", ValueKind::U64, &GatewayConfigRaw::quic_keep_alive_interval),
        field("quic-listen-endpoints", ValueKind::StringArray, &GatewayConfigRaw::quic_listen_endpoints),
        field("quic-max-connections", ValueKind::U32, &GatewayConfigRaw::quic_max_connections),
        field("quic-max-cpu-load-avg", ValueKind::F32, &GatewayConfigRaw::quic_max_cpu_load_avg),
        field("quic-port", ValueKind::U16, &GatewayConfigRaw::quic_port),
        field("quic-throttler-token-bucket-size", ValueKind::U32, &GatewayConfigRaw::quic_throttler_token_bucket_size),
        field("quic-throttler-token-generation-rate", ValueKind::NonZeroU32,
              &GatewayConfigRaw::quic_throttler_token_generation_rate),
        field("quic-default-ip-throttler-token-bucket-size", ValueKind::U32,
              &GatewayConfigRaw::quic_default_ip_throttler_token_bucket_size),
        field("quic-default-ip-throttler-token-generation-rate", ValueKind::NonZeroU32,
              &GatewayConfigRaw::quic_default_ip_throttler_token_generation_rate),
        field("quic-ip-throttlers", ValueKind::RecordList, &GatewayConfigRaw::quic_ip_throttlers),
        field("quic-always-throttle", ValueKind::Boolean, &GatewayConfigRaw::quic_always_throttle),
        field("quic-skip-cpu-throttle-startup-secs", ValueKind::U32,
              &GatewayConfigRaw::quic_skip_cpu_throttle_startup_secs),
        field("quic-use-retry", ValueKind::Boolean, &GatewayConfigRaw::quic_use_retry),
        field("request-reception-timeout-ms", ValueKind::U64, &GatewayConfigRaw::request_reception_timeout_ms),
        field("tcp-idle-timeout", ValueKind::U64, &GatewayConfigRaw::tcp_idle_timeout),
        field("tcp-max-connections", ValueKind::U32, &GatewayConfigRaw::tcp_max_connections),
        field("tcp-max-cpu-load-avg", ValueKind::F32, &GatewayConfigRaw::tcp_max_cpu_load_avg),
        field("tcp-throttler-token-bucket-size", ValueKind::U32, &GatewayConfigRaw::tcp_throttler_token_bucket_size),
        field("tcp-throttler-token-generation-rate", ValueKind::NonZeroU32,
              &GatewayConfigRaw::tcp_throttler_token_generation_rate),
        field("tcp-default-ip-throttler-token-bucket-size", ValueKind::U32,
              &GatewayConfigRaw::tcp_default_ip_throttler_token_bucket_size),
        field("tcp-default-ip-throttler-token-generation-rate", ValueKind::NonZeroU32,
              &GatewayConfigRaw::tcp_default_ip_throttler_token_generation_rate),
        field("tcp-enable-ppv2", ValueKind::Boolean, &GatewayConfigRaw::tcp_enable_ppv2),
        field("tcp-ip-throttlers", ValueKind::RecordList, &GatewayConfigRaw::tcp_ip_throttlers),
        field("tcp-always-throttle", ValueKind::Boolean, &GatewayConfigRaw::tcp_always_throttle),
        field("tcp-skip-cpu-throttle-startup-secs", ValueKind::U32,
              &GatewayConfigRaw::tcp_skip_cpu_throttle_startup_secs),
        field("web-listen-endpoints", ValueKind::StringArray, &GatewayConfigRaw::web_listen_endpoints),
        field("web-port", ValueKind::U16, &GatewayConfigRaw::web_port),
        field("web-url-path-regex", ValueKind::String, &GatewayConfigRaw::web_url_path_regex),
        field("websocket-ping-interval", ValueKind::U64, &GatewayConfigRaw::websocket_ping_interval),
        field("websocket-throttler", ValueKind::Record, &GatewayConfigRaw::websocket_throttler),
        field("websocket-message-reception-timeout", ValueKind::U64,
              &GatewayConfigRaw::websocket_message_reception_timeout));
};

// Every key may be left out, so an empty log table is valid at this level and yields a record
// whose members are all none.
template <>
struct RecordDescriptor<LogConfigRaw> {
    static constexpr std::string_view name = "LogConfigRaw";
    // Here level is a String while rolling-frequency is an Enum: the set of level names is not
    // part of this table, but the rolling frequencies are bound by RollingFrequencyRaw.
    static constexpr auto fields = std::make_tuple(
        field("directory", ValueKind::String, &LogConfigRaw::directory),
        field("include-event-source", ValueKind::Boolean, &LogConfigRaw::include_event_source),
        field("level", ValueKind::String, &LogConfigRaw::level),
        field("max-file-size", ValueKind::U64, &LogConfigRaw::max_file_size),
        field("rolling-frequency", ValueKind::Enum, &LogConfigRaw::rolling_frequency),
        field("rotate", ValueKind::U32, &LogConfigRaw::rotate),
        field("enable-json-log", ValueKind::Boolean, &LogConfigRaw::enable_json_log),
        field("root-tags", ValueKind::String, &LogConfigRaw::root_tags),
        field("file-name", ValueKind::String, &LogConfigRaw::file_name),
        field("json-log-file-name", ValueKind::String, &LogConfigRaw::json_log_file_name));
};

// With two keys, its key list uses the " or " form: `bind-addr` or `port`.
template <>
struct RecordDescriptor<HealthCheckConfigRaw> {
    static constexpr std::string_view name = "HealthCheckConfigRaw";
    static constexpr auto fields = std::make_tuple(
        field("bind-addr", ValueKind::String, &HealthCheckConfigRaw::bind_addr),
        field("port", ValueKind::U16, &HealthCheckConfigRaw::port));
};

// Some keys, such as quic-idle-timeout and tcp-idle-timeout, have the same spelling as gateway
// keys. They are still separate settings, because each descriptor points at a member of its own
// record.
template <>
struct RecordDescriptor<OrbelConfigRaw> {
    static constexpr std::string_view name = "OrbelConfigRaw";
    // Each pointer must name an OrbelConfigRaw member; one copied from the gateway table would
    // still compile inside the tuple, since nothing here ties the entries to the record being
    // specialised.
    static constexpr auto fields = std::make_tuple(
        field("accept-time-invalid-certificate", ValueKind::Boolean, &OrbelConfigRaw::accept_time_invalid_certificate),
        field("ca-file", ValueKind::String, &OrbelConfigRaw::ca_file),
        field("ciphers-tls", ValueKind::StringArray, &OrbelConfigRaw::ciphers_tls),
        field("zuk-ctrl-datagram-interval", ValueKind::U64, &OrbelConfigRaw::zuk_ctrl_datagram_interval),
        field("enable-quic-connections-stats", ValueKind::Boolean, &OrbelConfigRaw::enable_quic_connections_stats),
        field("enable-tcp-connections-stats", ValueKind::Boolean, &OrbelConfigRaw::enable_tcp_connections_stats),
        field("http-establish-timeout", ValueKind::U64, &OrbelConfigRaw::http_establish_timeout),
        field("minimum-tls-version", ValueKind::Enum, &OrbelConfigRaw::minimum_tls_version),
        field("quic-congestion-control", ValueKind::Enum, &OrbelConfigRaw::quic_congestion_control),
        field("quic-establish-timeout", ValueKind::U64, &OrbelConfigRaw::quic_establish_timeout),
        field("quic-fixed-congestion-window-size", ValueKind::U64, &OrbelConfigRaw::quic_fixed_congestion_window_size),
        field("quic-idle-timeout", ValueKind::U64, &OrbelConfigRaw::quic_idle_timeout),
        field("quic-keep-alive-interval", ValueKind::U64, &OrbelConfigRaw::quic_keep_alive_interval),
        field("tcp-idle-timeout", ValueKind::U64, &OrbelConfigRaw::tcp_idle_timeout),
        field("tls-strict", ValueKind::Boolean, &OrbelConfigRaw::tls_strict),
        field("websocket-establish-timeout", ValueKind::U64, &OrbelConfigRaw::websocket_establish_timeout),
        field("websocket-ping-interval", ValueKind::U64, &OrbelConfigRaw::websocket_ping_interval),
        field("websocket-message-reception-timeout", ValueKind::U64,
              &OrbelConfigRaw::websocket_message_reception_timeout));
};

// Its TLS keys repeat those of the other client-side records. There is no common base, so a change
// to a shared key has to be made in each table that has it.
template <>
struct RecordDescriptor<ControlConduitConfigRaw> {
    static constexpr std::string_view name = "ControlConduitConfigRaw";
    static constexpr auto fields = std::make_tuple(
        field("accept-time-invalid-certificate", ValueKind::Boolean,
              &ControlConduitConfigRaw::accept_time_invalid_certificate),
        field("ca-file", ValueKind::String, &ControlConduitConfigRaw::ca_file),
        field("ciphers-tls", ValueKind::StringArray, &ControlConduitConfigRaw::ciphers_tls),
        field("http-establish-timeout", ValueKind::U64, &ControlConduitConfigRaw::http_establish_timeout),
        field("minimum-tls-version", ValueKind::Enum, &ControlConduitConfigRaw::minimum_tls_version),
        field("tls-strict", ValueKind::Boolean, &ControlConduitConfigRaw::tls_strict),
        field("enabled", ValueKind::Boolean, &ControlConduitConfigRaw::enabled));
};

// The only optional-looking section with a mandatory key inside: url is required here, as its
// member is a plain std::string.
template <>
struct RecordDescriptor<ResolverConfigRaw> {
    static constexpr std::string_view name = "ResolverConfigRaw";
    // The required url stands twelfth, among optional keys, because the order follows the record
    // and not the importance of the keys.
    static constexpr auto fields = std::make_tuple(
        field("accept-time-invalid-certificate", ValueKind::Boolean,
              &ResolverConfigRaw::accept_time_invalid_certificate),
        field("ca-file", ValueKind::String, &ResolverConfigRaw::ca_file),
        field("cert-file", ValueKind::String, &ResolverConfigRaw::cert_file),
        field("cert-key-file", ValueKind::String, &ResolverConfigRaw::cert_key_file),
        field("ciphers-tls", ValueKind::StringArray, &ResolverConfigRaw::ciphers_tls),
        field("http-establish-timeout", ValueKind::U64, &ResolverConfigRaw::http_establish_timeout),
        field("max-request-duration", ValueKind::U64, &ResolverConfigRaw::max_request_duration),
        field("minimum-tls-version", ValueKind::Enum, &ResolverConfigRaw::minimum_tls_version),
        field("send-is-mainchannel", ValueKind::Boolean, &ResolverConfigRaw::send_is_mainchannel),
        field("send-login-notifications", ValueKind::Boolean, &ResolverConfigRaw::send_login_notifications),
        field("tls-strict", ValueKind::Boolean, &ResolverConfigRaw::tls_strict),
        required_field("url", ValueKind::String, &ResolverConfigRaw::url),
        field("extension-data-required", ValueKind::Boolean, &ResolverConfigRaw::extension_data_required));
};

// Differs from the resolver in that url is optional here. A missing one passes this table as none
// and reaches CloseConnectionRaw::validate in that form.
template <>
struct RecordDescriptor<CloseConnectionRaw> {
    static constexpr std::string_view name = "CloseConnectionRaw";
    static constexpr auto fields = std::make_tuple(
        field("accept-time-invalid-certificate", ValueKind::Boolean,
              &CloseConnectionRaw::accept_time_invalid_certificate),
        field("ca-file", ValueKind::String, &CloseConnectionRaw::ca_file),
        field("cert-file", ValueKind::String, &CloseConnectionRaw::cert_file),
        field("cert-key-file", ValueKind::String, &CloseConnectionRaw::cert_key_file),
        field("ciphers-tls", ValueKind::StringArray, &CloseConnectionRaw::ciphers_tls),
        field("http-establish-timeout", ValueKind::U64, &CloseConnectionRaw::http_establish_timeout),
        field("max-request-duration", ValueKind::U64, &CloseConnectionRaw::max_request_duration),
        field("minimum-tls-version", ValueKind::Enum, &CloseConnectionRaw::minimum_tls_version),
        field("polling-period", ValueKind::U64, &CloseConnectionRaw::polling_period),
        field("tls-strict", ValueKind::Boolean, &CloseConnectionRaw::tls_strict),
        field("url", ValueKind::String, &CloseConnectionRaw::url));
};

// Both ways of serving web resources, url and local-resources-path, are optional here, so the
// table accepts either, both or neither.
template <>
struct RecordDescriptor<WebResourcesConfigRaw> {
    static constexpr std::string_view name = "WebResourcesConfigRaw";
    // Ends with the one StringTable key of all the tables. When it is absent the member stays
    // none, which keeps "no headers named" apart from an empty table.
    static constexpr auto fields = std::make_tuple(
        field("accept-time-invalid-certificate", ValueKind::Boolean,
              &WebResourcesConfigRaw::accept_time_invalid_certificate),
        field("ca-file", ValueKind::String, &WebResourcesConfigRaw::ca_file),
        field("ciphers-tls", ValueKind::StringArray, &WebResourcesConfigRaw::ciphers_tls),
        field("http-establish-timeout", ValueKind::U64, &WebResourcesConfigRaw::http_establish_timeout),
        field("minimum-tls-version", ValueKind::Enum, &WebResourcesConfigRaw::minimum_tls_version),
        field("tls-strict", ValueKind::Boolean, &WebResourcesConfigRaw::tls_strict),
        field("url", ValueKind::String, &WebResourcesConfigRaw::url),
        field("allowed-paths", ValueKind::StringArray, &WebResourcesConfigRaw::allowed_paths),
        field("allowed-origins", ValueKind::StringArray, &WebResourcesConfigRaw::allowed_origins),
        field("allowed-methods", ValueKind::StringArray, &WebResourcesConfigRaw::allowed_methods),
        field("allowed-headers", ValueKind::StringArray, &WebResourcesConfigRaw::allowed_headers),
        field("local-resources-path", ValueKind::String, &WebResourcesConfigRaw::local_resources_path),
        field("local-resources-http-headers", ValueKind::StringTable,
              &WebResourcesConfigRaw::local_resources_http_headers));
};

// host with port and the endpoints list are independent optional keys here; the table does not
// relate them to each other.
template <>
struct RecordDescriptor<MetricsReporterStatsdConfigRaw> {
    static constexpr std::string_view name = "MetricsReporterStatsdConfigRaw";
    // The names in metrics-filtered-allowed-metrics are bound as plain strings; the metric
    // catalogue comes in later, through the check passed to
    // MetricsReporterStatsdConfigRaw::validate.
    static constexpr auto fields = std::make_tuple(
        field("host", ValueKind::String, &MetricsReporterStatsdConfigRaw::host),
        field("endpoints", ValueKind::StringArray, &MetricsReporterStatsdConfigRaw::endpoints),
        field("port", ValueKind::U16, &MetricsReporterStatsdConfigRaw::port),
        field("additional-dimensions", ValueKind::StringArray, &MetricsReporterStatsdConfigRaw::additional_dimensions),
        field("metrics-filtered-endpoints", ValueKind::StringArray,
              &MetricsReporterStatsdConfigRaw::metrics_filtered_endpoints),
        field("metrics-filtered-allowed-metrics", ValueKind::StringArray,
              &MetricsReporterStatsdConfigRaw::metrics_filtered_allowed_metrics),
        field("include-tenant-dimension", ValueKind::Boolean,
              &MetricsReporterStatsdConfigRaw::include_tenant_dimension));
};

// Both switches are optional booleans, so absent and false stay distinct in the raw record.
template <>
struct RecordDescriptor<ExperimentalsConfigRaw> {
    static constexpr std::string_view name = "ExperimentalsConfigRaw";
    static constexpr auto fields = std::make_tuple(
        field("enable-ip-heavy-hitters", ValueKind::Boolean, &ExperimentalsConfigRaw::enable_ip_heavy_hitters),
        field("throttle-after-connect", ValueKind::Boolean, &ExperimentalsConfigRaw::throttle_after_connect));
};

// The root from which the other records are reached. Its keys are the top-level tables, and each
// entry's member type selects the next descriptor.
template <>
struct RecordDescriptor<ConfigRaw> {
    static constexpr std::string_view name = "ConfigRaw";
    // Only gateway and resolver are plain members and hence required. The other eight are
    // optional, so a missing section stays none instead of becoming a record full of empty
    // members.
    static constexpr auto fields = std::make_tuple(
        required_field("gateway", ValueKind::Record, &ConfigRaw::gateway),
        field("log", ValueKind::Record, &ConfigRaw::log),
        field("health-check", ValueKind::Record, &ConfigRaw::health_check),
        field("orbel", ValueKind::Record, &ConfigRaw::orbel),
        field("control-conduit", ValueKind::Record, &ConfigRaw::control_conduit),
        required_field("resolver", ValueKind::Record, &ConfigRaw::resolver),
        field("close-connection", ValueKind::Record, &ConfigRaw::close_connection),
        field("web-resources", ValueKind::Record, &ConfigRaw::web_resources),
        field("metrics-reporter-statsd", ValueKind::Record, &ConfigRaw::metrics_reporter_statsd),
        field("experimentals", ValueKind::Record, &ConfigRaw::experimentals));
};

// Counts tuple entries, optional and required together: 10 for ConfigRaw, 2 for
// HealthCheckConfigRaw. For a record without a specialisation this does not compile, as the
// primary template is only declared.
template <class Record>
inline constexpr std::size_t kKeyCount = std::tuple_size_v<decltype(RecordDescriptor<Record>::fields)>;

// The keys in declaration order.
template <class Record>
constexpr std::array<std::string_view, kKeyCount<Record>> record_keys() {
    // std::apply spreads the tuple into one call and f.key... expands in tuple order, which gives
    // the array its order. Only the views are copied; they keep pointing at the literals in the
    // tables.
    return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                      RecordDescriptor<Record>::fields);
}

// "struct GatewayConfigRaw": the expected text where the record is wanted.
template <class Record>
std::string record_description() {
    // The name is copied into a std::string first because a string literal cannot be joined to a
    // std::string_view with + here.
    return "struct " + std::string(RecordDescriptor<Record>::name);
}

// "struct GatewayConfigRaw with 53 elements": shown when an array is too short.
template <class Record>
std::string record_arity_text() {
    // The number is the full key count, so it changes by itself when a table gains or loses an
    // entry; the experimentals record gives "struct ExperimentalsConfigRaw with 2 elements".
    return record_description<Record>() + " with " + std::to_string(kKeyCount<Record>) + " elements";
}

// Names between back-quotes: one alone, two joined by " or ", more after "one of ".
std::string expected_names_text(std::span<const std::string_view> names);

// The key list of the refused-key message.
template <class Record>
std::string record_key_list_text() {
    // The array must stay a named local: expected_names_text receives a span over it and copies
    // the names into the returned string before the array goes away. For IpThrottlerConfigRaw the
    // result is: one of `ip`, `token-bucket-size`, `token-generation-rate`.
    const auto keys = record_keys<Record>();
    return expected_names_text(keys);
}

}  // namespace kestrune::common::config::raw

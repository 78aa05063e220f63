#pragma once

// The validated configuration of the whole process. Only validation builds a Config
// (raw::ConfigRaw::validate); it is shared read-only as std::shared_ptr<const Config> and
// replaced whole on reload. Every section record is present, with its defaults where the
// file says nothing; the health-check address is the only section that may be absent.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/url/url.hpp>

#include "common/config/tls_settings.hpp"
#include "common/errors/error.hpp"
#include "common/logging/log.hpp"

namespace re2 {
class RE2;
}

namespace kestrune::common::config {

// ---- Values -------------------------------------------------------------------------

// Durations are whole seconds; `request_reception_timeout` alone is milliseconds.
using Seconds = std::chrono::seconds;
using Milliseconds = std::chrono::milliseconds;

// The one conversion of a configured duration to the steady clock. A configured value may
// be as large as 2^63-1 seconds, which no nanosecond clock holds: it saturates at the
// clock's largest duration, so such a value means "never" instead of wrapping to "now".
template <class Rep, class Period>
[[nodiscard]] constexpr std::chrono::steady_clock::duration to_steady(std::chrono::duration<Rep, Period> d) {
    using Steady = std::chrono::steady_clock::duration;
    using Source = std::chrono::duration<Rep, Period>;
    constexpr Source kMax = std::chrono::duration_cast<Source>(Steady::max());
    constexpr Source kMin = std::chrono::duration_cast<Source>(Steady::min());
    if (d > kMax) return Steady::max();
    if (d < kMin) return Steady::min();
    return std::chrono::duration_cast<Steady>(d);
}

// `now + d` without overflow: saturates at the clock's last time point.
[[nodiscard]] std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                                   std::chrono::steady_clock::duration d);

// An IPv4 or IPv6 address with a port (an IPv6 one with flow label 0 and scope 0).
struct SocketAddress {
    boost::asio::ip::address ip;
    std::uint16_t port = 0;

    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};
// "192.0.2.1:80", "[::1]:80".
[[nodiscard]] std::string to_string(const SocketAddress& address);

// A parsed absolute URL.
using Url = boost::urls::url;

// A compiled regular expression (RE2 dialect) that keeps the text it came from.
class Regex {
public:
    // The empty pattern.
    Regex();
    // Compiles `pattern`; the failure's text is the compiler's own.
    [[nodiscard]] static errors::Result<Regex> compile(std::string pattern);

    [[nodiscard]] const std::string& pattern() const;
    [[nodiscard]] const re2::RE2& re2() const { return *re_; }

    friend bool operator==(const Regex& a, const Regex& b) { return a.pattern() == b.pattern(); }

private:
    explicit Regex(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
    std::shared_ptr<const re2::RE2> re_;  // never null
};

// One response header; the name is a token stored in lower case.
struct HttpHeader {
    std::string name;
    std::string value;

    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};
// Headers in the order responses add them; no two names equal.
using HttpHeaderMap = std::vector<HttpHeader>;

enum class QuicCongestionControl : std::uint8_t { ImplementationDefault, Bbr, Cubic, FixedCwnd, NewReno };
[[nodiscard]] std::string_view debug_name(QuicCongestionControl value);

enum class QuicZukAlpn : std::uint8_t { Zuk10, Zuk02Draft, Zuk01Draft, Orbel20Basic };
[[nodiscard]] std::string_view debug_name(QuicZukAlpn value);
// The ALPN id: "zuk/1.0", "zuk/0.2", "zuk/0.1", "orbel/20.0".
[[nodiscard]] std::string_view alpn_id(QuicZukAlpn value);

enum class RollingFrequency : std::uint8_t { EveryDay, EveryHour, EveryMinute };
[[nodiscard]] std::string_view debug_name(RollingFrequency value);

// ---- Hints --------------------------------------------------------------------------

struct ConfigHint {
    logging::Level level;
    std::string text;

    friend bool operator==(const ConfigHint&, const ConfigHint&) = default;
};

// Advisory findings of one validation, in the order found.
class ConfigHints {
public:
    // Appends (warn, text).
    void add_hint(std::string text) { hints_.push_back({logging::Level::Warn, std::move(text)}); }

    [[nodiscard]] const std::vector<ConfigHint>& entries() const { return hints_; }
    [[nodiscard]] auto begin() const { return hints_.begin(); }
    [[nodiscard]] auto end() const { return hints_.end(); }
    [[nodiscard]] std::size_t size() const { return hints_.size(); }
    [[nodiscard]] bool empty() const { return hints_.empty(); }

private:
    std::vector<ConfigHint> hints_;
};

// ---- Throttling ---------------------------------------------------------------------

struct TokenBucketLimiterConfig {
    std::uint32_t token_generation_rate = 1;  // tokens per second, never 0
    std::uint64_t token_bucket_size = 0;      // capacity; a bucket starts full

    friend bool operator==(const TokenBucketLimiterConfig&, const TokenBucketLimiterConfig&) = default;
};

struct IpThrottlerConfig {
    boost::asio::ip::address ip;
    TokenBucketLimiterConfig throttler_config;

    friend bool operator==(const IpThrottlerConfig&, const IpThrottlerConfig&) = default;
};

// The admission policy of one protocol or listener kind.
struct ThrottlerConfig {
    std::uint32_t max_connections = 0;
    std::optional<float> max_cpu_load_avg;
    TokenBucketLimiterConfig throttler_limiter_config;
    std::optional<TokenBucketLimiterConfig> default_ip_throttler_limiter_config;
    std::vector<IpThrottlerConfig> ip_throttlers_config;
    bool always_throttle = false;
    std::optional<std::uint32_t> skip_cpu_throttle_startup_secs;  // seconds, never 0
};

// ---- Sections -----------------------------------------------------------------------

struct GatewayConfig {
    std::vector<CipherSuite> ciphers_tls;
    bool enable_quic_cc = true;
    std::set<std::string> force_basic_alpn;
    std::set<std::string> force_basic_alpn_workspaceids;
    bool enable_detailed_metrics = false;
    bool enable_quic_connection_migration = true;
    bool generate_self_signed_cert = true;
    Seconds graceful_shutdown_timeout{};
    std::optional<ThrottlerConfig> http_throttler;
    Seconds http_tls_acceptor_timeout{};
    IdentityCertificatePath identity_certificate_path;
    std::optional<Seconds> process_stats_period;
    QuicCongestionControl quic_congestion_control = QuicCongestionControl::ImplementationDefault;
    std::optional<Seconds> quic_connections_stats_period;
    std::vector<QuicZukAlpn> quic_zuk_alpn;
    bool quic_enable_ppv2 = false;
    std::uint64_t quic_fixed_congestion_window_size = 0;
    std::size_t quic_forward_buffer_size = 0;
    Seconds quic_idle_timeout{};
    std::optional<Seconds> quic_keep_alive_interval;
    std::vector<SocketAddress> quic_listen_endpoints;
    std::uint32_t quic_max_connections = 0;
    std::optional<float> quic_max_cpu_load_avg;
    TokenBucketLimiterConfig quic_throttler_limiter_config;
    std::optional<TokenBucketLimiterConfig> quic_default_ip_throttler_limiter_config;
    std::vector<IpThrottlerConfig> quic_ip_throttlers_config;
    bool quic_always_throttle = false;
    std::optional<std::uint32_t> quic_skip_cpu_throttle_startup_secs;
    bool quic_use_retry = true;
    Milliseconds request_reception_timeout{};
    std::vector<TlsVersion> supported_tls_versions;
    std::optional<Seconds> tcp_connections_stats_period;
    Seconds tcp_idle_timeout{};
    bool tcp_enable_ppv2 = false;
    std::uint32_t tcp_max_connections = 0;
    std::optional<float> tcp_max_cpu_load_avg;
    TokenBucketLimiterConfig tcp_throttler_limiter_config;
    std::optional<TokenBucketLimiterConfig> tcp_default_ip_throttler_limiter_config;
    std::vector<IpThrottlerConfig> tcp_ip_throttlers_config;
    bool tcp_always_throttle = false;
    std::optional<std::uint32_t> tcp_skip_cpu_throttle_startup_secs;
    std::vector<SocketAddress> web_listen_endpoints;
    Regex web_url_path_regex;
    Seconds websocket_ping_interval{};
    std::optional<ThrottlerConfig> websocket_throttler;
    std::optional<Seconds> websocket_message_reception_timeout;
};

struct LogConfig {
    std::filesystem::path directory;
    bool include_event_source = false;
    logging::Level level = logging::Level::Info;
    std::uint64_t max_file_size = 0;
    RollingFrequency rolling_frequency = RollingFrequency::EveryDay;
    std::size_t rotate = 0;
    bool enable_json_log = false;
    std::optional<std::string> root_tags;
    std::string file_name;
    std::string json_log_file_name;
};

struct OrbelConfig {
    std::optional<std::filesystem::path> ca_file;
    std::vector<CipherSuite> ciphers_tls;
    std::optional<Seconds> zuk_ctrl_datagram_interval;
    Seconds http_establish_timeout{};
    QuicCongestionControl quic_congestion_control = QuicCongestionControl::ImplementationDefault;
    std::optional<Seconds> quic_connections_stats_period;
    Seconds quic_establish_timeout{};
    std::uint64_t quic_fixed_congestion_window_size = 0;
    Seconds quic_idle_timeout{};
    std::optional<Seconds> quic_keep_alive_interval;
    std::vector<TlsVersion> supported_tls_versions;
    std::optional<Seconds> tcp_connections_stats_period;
    Seconds tcp_idle_timeout{};
    bool tls_strict = true;
    Seconds websocket_establish_timeout{};
    Seconds websocket_ping_interval{};
    std::optional<Seconds> websocket_message_reception_timeout;
};

struct ControlConduitConfig {
    std::optional<std::filesystem::path> ca_file;
    std::vector<CipherSuite> ciphers_tls;
    Seconds http_establish_timeout{};
    std::vector<TlsVersion> supported_tls_versions;
    bool tls_strict = true;
    bool enabled = false;
};

struct ResolverConfig {
    std::optional<std::filesystem::path> ca_file;
    std::vector<CipherSuite> ciphers_tls;
    Seconds http_establish_timeout{};
    std::optional<IdentityCertificatePath> identity_certificate_path;
    Seconds max_request_duration{};
    bool send_is_mainchannel = false;
    bool send_login_notifications = false;
    std::vector<TlsVersion> supported_tls_versions;
    bool tls_strict = true;
    Url url;  // always ends its path with "/"
    bool extension_data_required = false;
};

struct CloseConnectionConfig {
    std::optional<std::filesystem::path> ca_file;
    std::vector<CipherSuite> ciphers_tls;
    Seconds http_establish_timeout{};
    std::optional<IdentityCertificatePath> identity_certificate_path;
    Seconds max_request_duration{};
    Seconds polling_period{};
    std::vector<TlsVersion> supported_tls_versions;
    bool tls_strict = true;
    std::optional<Url> url;  // none: the close-connection service is off; path ends with "/"
};

struct WebResourcesConfig {
    std::optional<std::filesystem::path> ca_file;
    std::vector<CipherSuite> ciphers_tls;
    Seconds http_establish_timeout{};
    std::vector<TlsVersion> supported_tls_versions;
    bool tls_strict = true;
    std::optional<Url> url;
    std::optional<std::set<std::string>> allowed_paths;  // none: no restriction
    std::optional<std::vector<Url>> allowed_origins;
    std::vector<std::string> allowed_methods;  // tokens, as written
    std::vector<std::string> allowed_headers;  // tokens, lower case
    std::optional<std::filesystem::path> local_resources_path;
    HttpHeaderMap local_resources_http_headers;
};

struct MetricsReporterStatsdConfig {
    std::vector<SocketAddress> endpoints;
    std::optional<std::vector<std::pair<std::string, std::string>>> additional_dimensions;
    std::vector<SocketAddress> metrics_filtered_endpoints;
    std::set<std::string> metrics_filtered_allowed_metrics;
    bool include_tenant_dimension = false;
};

struct ExperimentalsConfig {
    bool enable_ip_heavy_hitters = false;
    bool throttle_after_connect = false;
};

struct Config {
    GatewayConfig gateway;
    LogConfig log;
    std::optional<SocketAddress> health_check;
    OrbelConfig orbel;
    ControlConduitConfig control_conduit;
    ResolverConfig resolver;
    CloseConnectionConfig close_connection;
    WebResourcesConfig web_resources;
    MetricsReporterStatsdConfig metrics_reporter_statsd;
    ExperimentalsConfig experimentals;
    ConfigHints hints;

    // The whole text of a configuration file into a Config: TOML syntax, binding to the
    // raw records (both failures under "Cannot deserialize as TOML"), then validation
    // (under "Invalid configuration"). Reads no file and logs nothing.
    [[nodiscard]] static errors::Result<std::shared_ptr<const Config>> parse_from_str(std::string_view text);

    // Reads the file at `path` (as written) on `blocking_pool`, then parses it on the
    // calling task. A read failure comes under "Cannot read the configuration file '{}'",
    // and every failure under "Error parsing the config file '{:?}'". Start-up and the
    // reload on SIGHUP both come in here.
    [[nodiscard]] static boost::asio::awaitable<errors::Result<std::shared_ptr<const Config>>> parse_from_file(
        std::string path, boost::asio::any_io_executor blocking_pool);
};

// ---- Debug text ---------------------------------------------------------------------
// "Name { field: value, ... }", fields in declaration order.

[[nodiscard]] std::string debug_string(const TokenBucketLimiterConfig& value);
[[nodiscard]] std::string debug_string(const IpThrottlerConfig& value);
[[nodiscard]] std::string debug_string(const ThrottlerConfig& value);
[[nodiscard]] std::string debug_string(const GatewayConfig& value);
[[nodiscard]] std::string debug_string(const OrbelConfig& value);
[[nodiscard]] std::string debug_string(const ControlConduitConfig& value);
[[nodiscard]] std::string debug_string(const ResolverConfig& value);
[[nodiscard]] std::string debug_string(const CloseConnectionConfig& value);
[[nodiscard]] std::string debug_string(const WebResourcesConfig& value);

// Every member of a Config, one "section.field: value" line each (tests, diagnostics).
[[nodiscard]] std::string debug_dump(const Config& config);

// ---- TLS views ----------------------------------------------------------------------
// The section records are plain data read by field; these views present them to the TLS
// builders. A view borrows its record and must not outlive it.

class GatewayTlsServerConfig final : public TlsServerConfig {
public:
    explicit GatewayTlsServerConfig(const GatewayConfig& record) : record_(&record) {}
    [[nodiscard]] std::string debug() const override { return debug_string(*record_); }
    [[nodiscard]] std::span<const CipherSuite> ciphersuites() const override { return record_->ciphers_tls; }
    [[nodiscard]] const IdentityCertificatePath& identity_certificate_path() const override {
        return record_->identity_certificate_path;
    }
    [[nodiscard]] std::span<const TlsVersion> supported_tls_versions() const override {
        return record_->supported_tls_versions;
    }

private:
    const GatewayConfig* record_;
};

// The client view of OrbelConfig, ControlConduitConfig, ResolverConfig,
// CloseConnectionConfig or WebResourcesConfig. Only the resolver and the disconnection
// API can be given a client certificate; the others always present none.
template <class Record>
class SectionTlsClientConfig final : public TlsClientConfig {
public:
    explicit SectionTlsClientConfig(const Record& record) : record_(&record) {}
    [[nodiscard]] std::string debug() const override { return debug_string(*record_); }
    [[nodiscard]] const std::filesystem::path* ca_file() const override {
        return record_->ca_file ? &*record_->ca_file : nullptr;
    }
    [[nodiscard]] std::span<const CipherSuite> ciphersuites() const override { return record_->ciphers_tls; }
    [[nodiscard]] const IdentityCertificatePath* identity_certificate_path() const override {
        if constexpr (requires { record_->identity_certificate_path; }) {
            return record_->identity_certificate_path ? &*record_->identity_certificate_path : nullptr;
        } else {
            return nullptr;
        }
    }
    [[nodiscard]] std::span<const TlsVersion> supported_tls_versions() const override {
        return record_->supported_tls_versions;
    }
    [[nodiscard]] bool tls_strict() const override { return record_->tls_strict; }

private:
    const Record* record_;
};

[[nodiscard]] inline GatewayTlsServerConfig tls_server_config(const GatewayConfig& record) {
    return GatewayTlsServerConfig(record);
}
template <class Record>
    requires std::same_as<Record, OrbelConfig> || std::same_as<Record, ControlConduitConfig> ||
             std::same_as<Record, ResolverConfig> || std::same_as<Record, CloseConnectionConfig> ||
             std::same_as<Record, WebResourcesConfig>
[[nodiscard]] SectionTlsClientConfig<Record> tls_client_config(const Record& record) {
    return SectionTlsClientConfig<Record>(record);
}

}  // namespace kestrune::common::config

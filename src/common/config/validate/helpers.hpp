#pragma once

// The value rules every configuration section shares: cipher lists, TLS versions,
// endpoints, durations, URLs, HTTP tokens and the default certificate location.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/config/config.hpp"
#include "common/config/raw/config_raw.hpp"
#include "common/errors/error.hpp"

namespace kestrune::common::config::validate {

// Root messages of a refused number, each wrapped in the key's message by the caller.
inline constexpr std::string_view kValueCannotBeZero = "Value cannot be zero";
inline constexpr std::string_view kValueCannotBeNegative = "Value cannot be negative";

// The suites of a section whose `ciphers-tls` is absent, in this order.
inline constexpr std::array<std::string_view, 6> kDefaultCipherNames{"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                                                                     "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                                                                     "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                                                                     "TLS13_CHACHA20_POLY1305_SHA256",
                                                                     "TLS13_AES_256_GCM_SHA384",
                                                                     "TLS13_AES_128_GCM_SHA256"};

// Names to suites in list order, repeats kept. Fails on an empty list, on the first
// unknown name, and on a list without a TLS 1.3 suite.
[[nodiscard]] errors::Result<std::vector<CipherSuite>> parse_ciphers_list_not_empty(
    const std::vector<std::string>& names);
// The configured names, or the defaults when the key is absent.
[[nodiscard]] errors::Result<std::vector<CipherSuite>> parse_ciphers_or_default(
    const std::optional<raw::StringList>& names);

// [TLS 1.3] when `tls13_only`, else [TLS 1.2, TLS 1.3].
[[nodiscard]] std::vector<TlsVersion> build_tls_supported_versions(bool tls13_only);
[[nodiscard]] std::vector<TlsVersion> tls_versions_from(const std::optional<raw::MinimumTLSVersionRaw>& minimum);

// An IPv4 or IPv6 address by the inet_pton rules: no port, no brackets, no zone.
[[nodiscard]] std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text);
// "a.b.c.d:port" or "[v6]:port".
[[nodiscard]] std::optional<SocketAddress> parse_socket_address(std::string_view text);
// A socket address as written, or an IP address alone with `default_port`; host names
// are never resolved.
[[nodiscard]] errors::Result<SocketAddress> parse_endpoint(std::string_view text, std::uint16_t default_port);
[[nodiscard]] errors::Result<std::vector<SocketAddress>> parse_endpoints(const std::vector<std::string>& texts,
                                                                         std::uint16_t default_port);

// A configured count of seconds; values beyond the signed range saturate.
[[nodiscard]] Seconds seconds_from(std::uint64_t count);
// `value` (or `fallback`) seconds; 0 fails with `key_message` / "Value cannot be zero".
[[nodiscard]] errors::Result<Seconds> not_zero_seconds(const std::optional<std::uint64_t>& value,
                                                       std::uint64_t fallback, std::string_view key_message);
// `value` (or `fallback`) seconds, where 0 turns the feature off.
[[nodiscard]] std::optional<Seconds> zero_is_off_seconds(const std::optional<std::uint64_t>& value,
                                                         std::uint64_t fallback);
// Milliseconds; 0 fails with "Value cannot be zero".
[[nodiscard]] errors::Result<Milliseconds> not_zero_duration_from_millis(std::uint64_t millis);

// An absolute URL (a scheme, then the rest, fragment allowed), as written.
[[nodiscard]] errors::Result<Url> parse_absolute_url(std::string_view text);
// Ends the URL's path with "/" (after the path, before any query or fragment).
void ensure_tailing_slash(Url& url);
// An absolute base URL whose path ends with "/".
[[nodiscard]] errors::Result<Url> parse_base_url(std::string_view text);
// `url` when it names a server the gateway's own HTTP client can talk to (http or https);
// any other scheme is refused naming it ("unsupported URL scheme 'ftp'"), an error passes.
[[nodiscard]] errors::Result<Url> require_http_scheme(errors::Result<Url> url);

// HTTP tokens: methods as written, header names in lower case.
[[nodiscard]] bool is_http_token(std::string_view text);
[[nodiscard]] errors::Result<std::string> parse_http_method(std::string_view text);
[[nodiscard]] errors::Result<std::string> parse_http_header_name(std::string_view text);
// No byte below 0x20 other than tab, no 0x7F.
[[nodiscard]] bool is_valid_http_header_value(std::string_view text);

// A log level: error, warn, info, debug, trace in any letter case, or 1 to 5 with an
// optional leading "+".
[[nodiscard]] errors::Result<logging::Level> parse_log_level(std::string_view text);

// The user's configuration base directory: an absolute XDG_CONFIG_HOME, else the home
// directory (HOME when set and not empty, else the password database) with ".config".
[[nodiscard]] errors::Result<std::filesystem::path> config_base_directory();
// <base>/Tarvel/kestrune/cert.pem and key.pem.
[[nodiscard]] errors::Result<IdentityCertificatePath> default_identity_certificate_path();

// The TLS client settings every client section shares: cipher suites, the connection
// timeout (10 seconds; `timeout_message` names the key in its error), TLS versions,
// strictness and the trust-anchor file.
template <class Out, class Raw>
[[nodiscard]] errors::Result<void> validate_tls_client(Out& out, const Raw& raw, std::string_view timeout_message) {
    KESTRUNE_TRY_ASSIGN(out.ciphers_tls, parse_ciphers_or_default(raw.ciphers_tls));
    KESTRUNE_TRY_ASSIGN(out.http_establish_timeout, not_zero_seconds(raw.http_establish_timeout, 10, timeout_message));
    out.supported_tls_versions = tls_versions_from(raw.minimum_tls_version);
    out.tls_strict = raw.tls_strict.value_or(true);
    if (raw.ca_file) out.ca_file = *raw.ca_file;
    return {};
}

}  // namespace kestrune::common::config::validate

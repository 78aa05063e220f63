#pragma once

// The TLS settings that several configuration sections share, and the two views the TLS
// builders read them through. No TLS library header comes in here: cipher suites and
// protocol versions are our own values, and the builders map them to their library.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::common::config {

namespace detail {
// Text between double quotes with quotes, backslashes and control characters escaped,
// as the debug forms of the configuration records show texts.
[[nodiscard]] std::string debug_quoted(std::string_view text);
}  // namespace detail

// The nine suites a `ciphers-tls` list may name, in the order of the accepted names.
enum class CipherSuite : std::uint8_t {
    Tls13Aes256GcmSha384,
    Tls13Aes128GcmSha256,
    Tls13Chacha20Poly1305Sha256,
    EcdheEcdsaWithAes256GcmSha384,
    EcdheEcdsaWithAes128GcmSha256,
    EcdheEcdsaWithChacha20Poly1305Sha256,
    EcdheRsaWithAes256GcmSha384,
    EcdheRsaWithAes128GcmSha256,
    EcdheRsaWithChacha20Poly1305Sha256,
};

inline constexpr std::size_t kCipherSuiteCount = 9;

// The name the configuration file uses ("TLS13_AES_256_GCM_SHA384", ...).
[[nodiscard]] std::string_view config_name(CipherSuite suite);
// The suite a configuration name stands for; exact, case-sensitive match.
[[nodiscard]] std::optional<CipherSuite> cipher_suite_from_config_name(std::string_view name);
[[nodiscard]] constexpr bool is_tls13(CipherSuite suite) {
    return suite == CipherSuite::Tls13Aes256GcmSha384 || suite == CipherSuite::Tls13Aes128GcmSha256 ||
           suite == CipherSuite::Tls13Chacha20Poly1305Sha256;
}

enum class TlsVersion : std::uint8_t { Tls12, Tls13 };

[[nodiscard]] std::string_view debug_name(TlsVersion version);  // "Tls12", "Tls13"

// A certificate chain and its private key, both PEM files; always present together.
struct IdentityCertificatePath {
    std::filesystem::path cert_path;
    std::filesystem::path key_path;

    friend bool operator==(const IdentityCertificatePath&, const IdentityCertificatePath&) = default;
};

[[nodiscard]] std::string debug_string(const IdentityCertificatePath& path);

// What a TLS server builder reads of a section. Results borrow from the record and live
// as long as it does; nothing here fails, allocates (but `debug`) or has an effect.
class TlsServerConfig {
public:
    virtual ~TlsServerConfig() = default;

    // The record's debug text form.
    [[nodiscard]] virtual std::string debug() const = 0;
    [[nodiscard]] virtual std::span<const CipherSuite> ciphersuites() const = 0;
    [[nodiscard]] virtual const IdentityCertificatePath& identity_certificate_path() const = 0;
    [[nodiscard]] virtual std::span<const TlsVersion> supported_tls_versions() const = 0;
};

// What a TLS client builder reads of a section. A null pointer stands for "none".
class TlsClientConfig {
public:
    virtual ~TlsClientConfig() = default;

    [[nodiscard]] virtual std::string debug() const = 0;
    // PEM file of the trust anchors to use, or null.
    [[nodiscard]] virtual const std::filesystem::path* ca_file() const = 0;
    [[nodiscard]] virtual std::span<const CipherSuite> ciphersuites() const = 0;
    // The client certificate and key to present, or null.
    [[nodiscard]] virtual const IdentityCertificatePath* identity_certificate_path() const = 0;
    [[nodiscard]] virtual std::span<const TlsVersion> supported_tls_versions() const = 0;
    [[nodiscard]] virtual bool tls_strict() const = 0;
};

}  // namespace kestrune::common::config

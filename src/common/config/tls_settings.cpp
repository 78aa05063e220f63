/*
 * Maps cipher suites to and from their configuration names and renders protocol versions and
 * certificate paths as debug text. Both name lookups scan one constant table, so the two
 * directions agree by construction, and the names handed out as views point at static text.
 */
#include "common/config/tls_settings.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace kestrune::common::config {

namespace {

// kCipherSuiteCount fixes the size: an extra row does not compile, but a missing one compiles and
// leaves a zero-valued suite with an empty name, which a lookup of an empty name would then match.
constexpr std::array<std::pair<CipherSuite, std::string_view>, kCipherSuiteCount> kSuiteNames{{
    {CipherSuite::Tls13Aes256GcmSha384, "TLS13_AES_256_GCM_SHA384"},
    {CipherSuite::Tls13Aes128GcmSha256, "TLS13_AES_128_GCM_SHA256"},
    {CipherSuite::Tls13Chacha20Poly1305Sha256, "TLS13_CHACHA20_POLY1305_SHA256"},
    {CipherSuite::EcdheEcdsaWithAes256GcmSha384, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
    {CipherSuite::EcdheEcdsaWithAes128GcmSha256, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    {CipherSuite::EcdheEcdsaWithChacha20Poly1305Sha256, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
    {CipherSuite::EcdheRsaWithAes256GcmSha384, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
    {CipherSuite::EcdheRsaWithAes128GcmSha256, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    {CipherSuite::EcdheRsaWithChacha20Poly1305Sha256, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
}};

}  // namespace

std::string detail::debug_quoted(std::string_view text) { return fmt::format("{:?}", text); }

std::string_view config_name(CipherSuite suite) {
    for (const auto& [value, name] : kSuiteNames) {
        if (value == suite) return name;
    }
    // Reached only by an enum value that has no row in the table.
    return "?";
}

std::optional<CipherSuite> cipher_suite_from_config_name(std::string_view name) {
    for (const auto& [value, text] : kSuiteNames) {
        if (text == name) return value;
    }
    return std::nullopt;
}

std::string_view debug_name(TlsVersion version) { return version == TlsVersion::Tls12 ? "Tls12" : "Tls13"; }

std::string debug_string(const IdentityCertificatePath& path) {
    return "IdentityCertificatePath { cert_path: " + detail::debug_quoted(path.cert_path.native()) +
           ", key_path: " + detail::debug_quoted(path.key_path.native()) + " }";
}

}  // namespace kestrune::common::config

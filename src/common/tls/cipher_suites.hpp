#pragma once

// What the TLS libraries know the configured cipher suites and protocol versions by: the
// code point and the TCP library's name of each of the nine suites a configuration can
// name, and the wire value of each protocol version. The suites and versions themselves,
// their configuration names and which suites are TLS 1.3 ones belong to the configuration.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/config/tls_settings.hpp"

namespace kestrune::common::tls {

// The target of the TLS layer's lines: the warning on the configured suites' order and the
// building of server and client contexts.
inline constexpr std::string_view kLogTarget = "kestrune_lib::common::tls";

// "TLS 1.2" / "TLS 1.3".
std::string_view tls_version_name(config::TlsVersion version);
// 0x0303 / 0x0304.
std::uint16_t tls_version_wire(config::TlsVersion version);

struct CipherSuiteInfo {
    config::CipherSuite suite;
    std::uint16_t code_point;
    std::string_view openssl_name;  // TLS 1.3 suite name or TLS 1.2 cipher string
};

// One entry per suite, in the order of the enumeration.
inline constexpr std::array<CipherSuiteInfo, config::kCipherSuiteCount> kCipherSuites{{
    {config::CipherSuite::Tls13Aes256GcmSha384, 0x1302, "TLS_AES_256_GCM_SHA384"},
    {config::CipherSuite::Tls13Aes128GcmSha256, 0x1301, "TLS_AES_128_GCM_SHA256"},
    {config::CipherSuite::Tls13Chacha20Poly1305Sha256, 0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
    {config::CipherSuite::EcdheEcdsaWithAes256GcmSha384, 0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {config::CipherSuite::EcdheEcdsaWithAes128GcmSha256, 0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {config::CipherSuite::EcdheEcdsaWithChacha20Poly1305Sha256, 0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {config::CipherSuite::EcdheRsaWithAes256GcmSha384, 0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {config::CipherSuite::EcdheRsaWithAes128GcmSha256, 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {config::CipherSuite::EcdheRsaWithChacha20Poly1305Sha256, 0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
}};

namespace detail {
constexpr bool table_follows_the_enumeration() {
    for (std::size_t i = 0; i < kCipherSuites.size(); ++i) {
        if (static_cast<std::size_t>(kCipherSuites[i].suite) != i) return false;
    }
    return true;
}
}  // namespace detail
static_assert(detail::table_follows_the_enumeration(), "kCipherSuites must list the suites in enumeration order");

[[nodiscard]] constexpr const CipherSuiteInfo& cipher_suite_info(config::CipherSuite suite) {
    return kCipherSuites[static_cast<std::size_t>(suite)];
}

// The code points of `suites`, in order.
std::vector<std::uint16_t> code_points(std::span<const config::CipherSuite> suites);

// The suite list of the QUIC flavour: TLS13_CHACHA20_POLY1305_SHA256 moved to the
// front (the entries before it move back one place). A non-empty list without it is
// returned unchanged with a WARN.
std::vector<config::CipherSuite> post_process_ciphersuites(std::span<const config::CipherSuite> suites);

}  // namespace kestrune::common::tls

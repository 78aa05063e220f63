#pragma once

// The nine cipher suites a configuration can name, with their code points and the
// names the TCP TLS library knows them by, and the protocol versions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestrune::common::tls {

enum class TlsVersion { Tls12, Tls13 };

// "TLS 1.2" / "TLS 1.3".
std::string_view tls_version_name(TlsVersion version);
// 0x0303 / 0x0304.
std::uint16_t tls_version_wire(TlsVersion version);

struct CipherSuiteInfo {
    std::string_view name;          // the configured name
    std::uint16_t code_point;
    std::string_view openssl_name;  // TLS 1.3 suite name or TLS 1.2 cipher string
    bool tls13;
};

inline constexpr std::uint16_t kTls13ChaCha20Poly1305Sha256 = 0x1303;

inline constexpr std::array<CipherSuiteInfo, 9> kCipherSuites{{
    {"TLS13_AES_256_GCM_SHA384", 0x1302, "TLS_AES_256_GCM_SHA384", true},
    {"TLS13_AES_128_GCM_SHA256", 0x1301, "TLS_AES_128_GCM_SHA256", true},
    {"TLS13_CHACHA20_POLY1305_SHA256", 0x1303, "TLS_CHACHA20_POLY1305_SHA256", true},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384", false},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256", false},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305", false},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030, "ECDHE-RSA-AES256-GCM-SHA384", false},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", false},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305", false},
}};

const CipherSuiteInfo* find_cipher_suite(std::uint16_t code_point);
const CipherSuiteInfo* find_cipher_suite(std::string_view name);

// The suite list of the QUIC flavour: TLS13_CHACHA20_POLY1305_SHA256 moved to the
// front (the entries before it move back one place). A non-empty list without it is
// returned unchanged with a WARN.
std::vector<std::uint16_t> post_process_ciphersuites(std::span<const std::uint16_t> suites);

}  // namespace kestrune::common::tls

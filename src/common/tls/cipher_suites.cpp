/*
 * Turns configured TLS versions and cipher suites into their names and wire values, the suites
 * through the header's table, and reorders a suite list so that the ChaCha20-Poly1305 suite of TLS
 * 1.3 stands first.
 */
#include "common/tls/cipher_suites.hpp"

#include <algorithm>

#include "common/logging/log.hpp"

namespace kestrune::common::tls {

std::string_view tls_version_name(config::TlsVersion version) {
    return version == config::TlsVersion::Tls12 ? "TLS 1.2" : "TLS 1.3";
}

std::uint16_t tls_version_wire(config::TlsVersion version) {
    return version == config::TlsVersion::Tls12 ? 0x0303 : 0x0304;
}

std::vector<std::uint16_t> code_points(std::span<const config::CipherSuite> suites) {
    std::vector<std::uint16_t> result;
    result.reserve(suites.size());
    for (auto suite : suites) result.push_back(cipher_suite_info(suite).code_point);
    return result;
}

std::vector<config::CipherSuite> post_process_ciphersuites(std::span<const config::CipherSuite> suites) {
    std::vector<config::CipherSuite> result(suites.begin(), suites.end());
    const auto it = std::ranges::find(result, config::CipherSuite::Tls13Chacha20Poly1305Sha256);
    if (it != result.end()) {
        // Rotates only the range up to and including the found suite, so the rest keep their
        // order: AES-256, AES-128, ChaCha20 becomes ChaCha20, AES-256, AES-128.
        std::rotate(result.begin(), it, it + 1);
    } else if (!result.empty()) {
        KLOG_WARN(
            "For a known bug, the current TLS 1.3 configured ciphersuites might suffer of disconnection after a while.");
    }
    return result;
}

}  // namespace kestrune::common::tls

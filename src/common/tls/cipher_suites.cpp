#include "common/tls/cipher_suites.hpp"

#include <algorithm>

#include "common/logging/log.hpp"

namespace kestrune::common::tls {

namespace {
constexpr std::string_view kLogTarget = "kestrune_lib::common::tls";
}

std::string_view tls_version_name(TlsVersion version) { return version == TlsVersion::Tls12 ? "TLS 1.2" : "TLS 1.3"; }

std::uint16_t tls_version_wire(TlsVersion version) { return version == TlsVersion::Tls12 ? 0x0303 : 0x0304; }

const CipherSuiteInfo* find_cipher_suite(std::uint16_t code_point) {
    const auto it = std::ranges::find(kCipherSuites, code_point, &CipherSuiteInfo::code_point);
    return it == kCipherSuites.end() ? nullptr : &*it;
}

const CipherSuiteInfo* find_cipher_suite(std::string_view name) {
    const auto it = std::ranges::find(kCipherSuites, name, &CipherSuiteInfo::name);
    return it == kCipherSuites.end() ? nullptr : &*it;
}

std::vector<std::uint16_t> post_process_ciphersuites(std::span<const std::uint16_t> suites) {
    std::vector<std::uint16_t> result(suites.begin(), suites.end());
    const auto it = std::ranges::find(result, kTls13ChaCha20Poly1305Sha256);
    if (it != result.end()) {
        std::rotate(result.begin(), it, it + 1);
    } else if (!result.empty()) {
        KLOG_WARN("For a known bug, the current TLS 1.3 configured ciphersuites might suffer of disconnection after a while.");
    }
    return result;
}

}  // namespace kestrune::common::tls

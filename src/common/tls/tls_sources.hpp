#pragma once

// What the TLS configuration builders read of a configuration section: the settings
// that the server-side and client-side settings interfaces of the configuration offer,
// as plain values.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/tls/cipher_suites.hpp"

namespace kestrune::common::tls {

struct IdentityCertificatePath {
    std::filesystem::path cert_path;  // PEM certificate chain
    std::filesystem::path key_path;   // PEM PKCS#8 private key
};

struct ServerTlsSource {
    std::vector<std::uint16_t> ciphersuites;  // code points, configured order
    IdentityCertificatePath identity_certificate_path;
    std::vector<TlsVersion> supported_tls_versions;
};

struct ClientTlsSource {
    std::optional<std::filesystem::path> ca_file;
    std::vector<std::uint16_t> ciphersuites;  // code points, configured order
    std::optional<IdentityCertificatePath> identity_certificate_path;
    std::vector<TlsVersion> supported_tls_versions;
    bool tls_strict = true;
};

// ALPN protocol ids in preference order.
using AlpnList = std::vector<std::string>;

}  // namespace kestrune::common::tls

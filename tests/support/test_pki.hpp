#pragma once

// A small test PKI made with OpenSSL inside the tests: keys, CA and leaf certificates
// with chosen names and validity, and their PEM forms.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/tls/openssl_util.hpp"
#include "support/temp_files.hpp"  // the tests of certificate files write them here

namespace kestrune::testing {

enum class KeyKind { EcP256, Rsa2048 };

struct TestCert {
    common::tls::X509Ptr cert;
    common::tls::EvpPkeyPtr key;

    [[nodiscard]] std::vector<std::uint8_t> der() const;
    [[nodiscard]] std::string cert_pem() const;
    [[nodiscard]] std::string key_pem() const;  // PKCS#8 "PRIVATE KEY"
};

struct CertOptions {
    std::string common_name = "test";
    std::vector<std::string> dns_names{};
    std::vector<std::string> ip_addresses{};
    std::time_t not_before = std::time(nullptr) - 3600;
    std::time_t not_after = std::time(nullptr) + 86400 * 30;
    bool is_ca = false;
    KeyKind key_kind = KeyKind::EcP256;
};

common::tls::EvpPkeyPtr make_key(KeyKind kind = KeyKind::EcP256);
// Signed by `issuer`, or self-signed when there is none.
TestCert make_cert(const CertOptions& options, const TestCert* issuer = nullptr);

std::vector<std::uint8_t> pkcs8_der(EVP_PKEY* key);
std::string pkcs8_pem(EVP_PKEY* key);
std::string traditional_key_pem(EVP_PKEY* key);  // "RSA PRIVATE KEY" or "EC PRIVATE KEY"

// The path of the openssl command-line tool, when installed.
std::optional<std::string> openssl_binary();
// Runs a shell command, returning its exit status and combined output.
struct CommandResult {
    int status;
    std::string output;
};
CommandResult run_command(const std::string& command);

}  // namespace kestrune::testing

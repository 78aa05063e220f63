#include "test_pki.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "common/pem/pem.hpp"

namespace kestrune::testing {

using common::tls::EvpPkeyPtr;
using common::tls::X509Ptr;

namespace {
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what + ": " + common::tls::drain_openssl_errors());
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}
}  // namespace

EvpPkeyPtr make_key(KeyKind kind) {
    EvpPkeyPtr key(kind == KeyKind::EcP256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
    check(key != nullptr, "key generation");
    return key;
}

TestCert make_cert(const CertOptions& options, const TestCert* issuer) {
    TestCert out{X509Ptr(X509_new()), make_key(options.key_kind)};
    X509* cert = out.cert.get();
    X509_set_version(cert, 2);
    static long serial = 1000;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
    check(ASN1_TIME_set(X509_getm_notBefore(cert), options.not_before) != nullptr, "notBefore");
    check(ASN1_TIME_set(X509_getm_notAfter(cert), options.not_after) != nullptr, "notAfter");
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
    X509_set_pubkey(cert, out.key.get());
    X509* issuer_cert = issuer ? issuer->cert.get() : cert;
    if (options.is_ca) {
        add_extension(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    }
    add_extension(cert, issuer_cert, NID_subject_key_identifier, "hash");
    if (issuer) add_extension(cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
    std::string san;
    for (const auto& dns : options.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
    for (const auto& ip : options.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty()) add_extension(cert, issuer_cert, NID_subject_alt_name, san.c_str());
    check(X509_sign(cert, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) > 0, "sign");
    return out;
}

std::vector<std::uint8_t> TestCert::der() const {
    unsigned char* buffer = nullptr;
    const int len = i2d_X509(cert.get(), &buffer);
    check(len > 0, "i2d_X509");
    std::vector<std::uint8_t> out(buffer, buffer + len);
    OPENSSL_free(buffer);
    return out;
}

std::string TestCert::cert_pem() const { return common::tls::encode_pem("CERTIFICATE", der()); }
std::string TestCert::key_pem() const { return pkcs8_pem(key.get()); }

std::vector<std::uint8_t> pkcs8_der(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    check(info != nullptr, "EVP_PKEY2PKCS8");
    unsigned char* buffer = nullptr;
    const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &buffer);
    PKCS8_PRIV_KEY_INFO_free(info);
    check(len > 0, "i2d_PKCS8_PRIV_KEY_INFO");
    std::vector<std::uint8_t> out(buffer, buffer + len);
    OPENSSL_free(buffer);
    return out;
}

std::string pkcs8_pem(EVP_PKEY* key) { return common::tls::encode_pem("PRIVATE KEY", pkcs8_der(key)); }

std::string traditional_key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    check(PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "traditional PEM");
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

std::optional<std::string> openssl_binary() {
    for (const char* candidate : {"/usr/bin/openssl", "/usr/local/bin/openssl"}) {
        if (::access(candidate, X_OK) == 0) return std::string(candidate);
    }
    return std::nullopt;
}

CommandResult run_command(const std::string& command) {
    const std::string full = command + " 2>&1";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr) return {-1, {}};
    std::string output;
    std::array<char, 4096> buffer{};
    while (const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace kestrune::testing

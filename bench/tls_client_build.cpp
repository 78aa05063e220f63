// The cost of a client TLS build against the system roots, as a ratio to a build that
// parses the same roots afresh (what copying the roots into every configuration costs).
// A strict TCP client build and a QUIC client record share the current root
// generation; the baseline builds the same TCP context and then parses the 140 DER
// roots into a new store for it.

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include "common/config/config.hpp"
#include "common/logging/log.hpp"
#include "common/pem/pem.hpp"
#include "common/tls/openssl_util.hpp"
#include "common/tls/system_root_tls_certificates.hpp"
#include "common/tls/tls_builders.hpp"
#include "support/ratio.hpp"

namespace {

using namespace kestrune::common;

// Roots are made once: each goes into a PEM bundle that the shared root store loads, and its DER
// is kept so that the baseline can parse it again on each iteration. The benchmarks differ only in
// what they do inside the timed loop.
constexpr int kRoots = 140;

// Refuses every level and drops whatever is still written, so that log output adds no I/O to the
// timed builds.
class QuietSink final : public logging::LogSink {
public:
    bool enabled(logging::Level, std::string_view) const override { return false; }
    void write(const logging::Event&) override {}
};

tls::CertificateDer make_root(int i) {
    tls::EvpPkeyPtr key(EVP_EC_gen("P-256"));
    tls::X509Ptr cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    // X.509 serial numbers are positive, so root 0 gets serial 1 and root 139 gets 140.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), i + 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
    // Distinct subjects, "bench root 0" to "bench root 139", keep a store lookup by subject name
    // from matching several roots.
    const auto name = "bench root " + std::to_string(i);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key.get());
    // Signing comes last because the signature covers every field set above; with issuer equal to
    // subject and the certificate's own key, the root is self-signed.
    X509_sign(cert.get(), key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is copied out
    // and then released with OPENSSL_free.
    const int len = i2d_X509(cert.get(), &der);
    tls::CertificateDer out(der, der + len);
    OPENSSL_free(der);
    return out;
}

struct Fixture {
    Fixture() {
        logging::set_sink(std::make_shared<QuietSink>());
        std::string pem;
        for (int i = 0; i < kRoots; ++i) {
            roots.push_back(make_root(i));
            pem += tls::encode_pem("CERTIFICATE", roots.back());
        }
        bundle = std::filesystem::temp_directory_path() / "kestrune-bench-roots.pem";
        std::FILE* f = std::fopen(bundle.c_str(), "wb");
        std::fwrite(pem.data(), 1, pem.size(), f);
        // Closing flushes the buffered PEM, so the bundle is complete before the store gets its
        // path.
        std::fclose(f);
        store = std::make_unique<tls_root_certs::SystemRootTlsCertificates>(bundle);
        if (!store->init()) std::abort();
    }
    ~Fixture() { std::filesystem::remove(bundle); }

    // A strict resolver section with the default suites and no CA file: the system roots.
    static config::ResolverConfig make_section() {
        using enum config::CipherSuite;
        config::ResolverConfig section;
        section.ciphers_tls = {EcdheRsaWithAes256GcmSha384, EcdheRsaWithAes128GcmSha256, EcdheEcdsaWithAes128GcmSha256,
                               Tls13Chacha20Poly1305Sha256, Tls13Aes256GcmSha384,        Tls13Aes128GcmSha256};
        section.supported_tls_versions = {config::TlsVersion::Tls12, config::TlsVersion::Tls13};
        section.tls_strict = true;
        return section;
    }
    [[nodiscard]] config::SectionTlsClientConfig<config::ResolverConfig> source() const {
        return config::tls_client_config(section);
    }

    config::ResolverConfig section = make_section();

    std::vector<tls::CertificateDer> roots;
    std::filesystem::path bundle;
    std::unique_ptr<tls_root_certs::SystemRootTlsCertificates> store;
};

// Built on the first call, which each benchmark makes before its timed loop, so key generation and
// loading the roots are not measured. Later calls reuse it, and the bundle is removed at program
// exit.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_BuildParsingRootsAfresh(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto built = tls::ClientTlsConfigBuilder(f.source(), std::nullopt, *f.store).build();
        X509_STORE* fresh = X509_STORE_new();
        for (const auto& der : f.roots) {
            auto cert = tls::parse_certificate(der);
            // The store takes its own reference, so the parsed certificate can go out of scope on
            // each pass.
            X509_STORE_add_cert(fresh, cert->get());
        }
        // The context takes ownership of the new store and releases the one it held, so nothing is
        // freed here.
        SSL_CTX_set_cert_store((*built)->context().native_handle(), fresh);
        benchmark::DoNotOptimize(built);
    }
}

void BM_StrictTcpClientBuild(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // The result is destroyed at the end of each iteration, so the time includes tearing the
        // build down.
        auto built = tls::ClientTlsConfigBuilder(f.source(), std::nullopt, *f.store).build();
        benchmark::DoNotOptimize(built);
    }
}

void BM_QuicClientRecord(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto built = tls::ClientTlsConfigBuilder(f.source(), tls::AlpnList{"zuk"}, *f.store).build_quic();
        benchmark::DoNotOptimize(built);
    }
}

BENCHMARK(BM_BuildParsingRootsAfresh);
BENCHMARK(BM_StrictTcpClientBuild);
BENCHMARK(BM_QuicClientRecord);

}  // namespace

int main(int argc, char** argv) {
    // The baseline contains this same build, so with build time B and parse time P the ratio is
    // about B / (B + P): the goal of at most 0.1 needs P to be at least 9 B.
    kestrune::bench::add_ratio("strict TCP client build / build parsing the roots afresh", "BM_StrictTcpClientBuild",
                               "BM_BuildParsingRootsAfresh", 0.1);
    kestrune::bench::add_ratio("QUIC client record / build parsing the roots afresh", "BM_QuicClientRecord",
                               "BM_BuildParsingRootsAfresh", 0.1);
    // If a command-line filter leaves out the baseline, neither ratio line is printed.
    return kestrune::bench::run_and_report_ratios(argc, argv);
}

/*
 * Reads a PEM bundle from disk, builds a generation from its certificates and publishes it through
 * a pointer guarded by `lock_`. A load runs from `bundle_path` through `read_bundle` to
 * `RootCertGeneration::create`, and only the finished result is stored. `init` has to succeed
 * before `reload_certs` or `current` can. File reading and parsing happen without `lock_`, so
 * readers wait for a pointer swap and not for the disk.
 */
#include "common/tls/system_root_tls_certificates.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <openssl/err.h>

#include "common/logging/log.hpp"
#include "common/os/file_reading.hpp"
#include "common/pem/pem.hpp"

namespace kestrune::common::tls_root_certs {

using errors::Error;
using errors::fail;
using errors::Result;

namespace {
constexpr std::string_view kLogTarget = "kestrune_lib::common::tls_root_certs";

Result<std::vector<CertificateDer>> read_bundle(const std::filesystem::path& path) {
    auto text = os::read_file(path);
    KESTRUNE_TRY_CONTEXT(text, fmt::format("Unable to read '{}'", path.string()));
    auto sections = tls::parse_pem_sections(*text);
    KESTRUNE_TRY_CONTEXT(sections, fmt::format("Invalid PEM in '{}'", path.string()));
    std::vector<CertificateDer> certs;
    for (auto& section : *sections) {
        // Sections with other labels are skipped without an error. The DER is not examined here; a
        // malformed certificate is found later, in `create`.
        if (section.label == "CERTIFICATE") certs.push_back(std::move(section.der));
    }
    // Failing on an empty list means that a reload from a truncated bundle keeps the roots already
    // in use.
    if (certs.empty()) return fail(fmt::format("No certificate in '{}'", path.string()));
    return certs;
}
}  // namespace

std::shared_ptr<const RootCertGeneration> RootCertGeneration::create(std::vector<CertificateDer> certificates) {
    auto generation = std::make_shared<RootCertGeneration>(Key{});
    generation->store_.reset(X509_STORE_new());
    if (!generation->store_) {
        KLOG_FATAL("Cannot allocate a certificate store: {}", tls::drain_openssl_errors());
    }
    // Every root is a trust anchor in its own right, self-signed or not.
    X509_STORE_set_flags(generation->store_.get(), X509_V_FLAG_PARTIAL_CHAIN);
    auto accepted = std::make_shared<std::vector<CertificateDer>>();
    // `i` stays the position in the input even after a refusal. With three certificates of which
    // the second is refused, `refused_` holds index 1, `accepted` and `parsed_` hold two entries
    // in matching order, and `certificates_` still holds three.
    for (std::size_t i = 0; i < certificates.size(); ++i) {
        auto parsed = tls::parse_certificate(certificates[i]);
        if (!parsed) {
            generation->refused_.push_back({i, parsed.error().alternate()});
            continue;
        }
        if (X509_STORE_add_cert(generation->store_.get(), parsed->get()) != 1) {
            generation->refused_.push_back({i, tls::drain_openssl_errors()});
            continue;
        }
        accepted->push_back(certificates[i]);
        generation->parsed_.push_back(std::move(*parsed));
    }
    generation->accepted_der_ = std::move(accepted);
    generation->certificates_ = std::move(certificates);
    return generation;
}

SystemRootTlsCertificates& SystemRootTlsCertificates::process() {
    static SystemRootTlsCertificates instance;
    return instance;
}

std::filesystem::path SystemRootTlsCertificates::bundle_path() const {
    if (bundle_) return *bundle_;
    // A path given to the constructor wins, and an empty variable counts as unset. The environment
    // is read on each call, so a reload can pick up a different path.
    if (const char* env = std::getenv(X509_get_default_cert_file_env()); env != nullptr && *env != '\0') return env;
    return X509_get_default_cert_file();
}

Result<std::vector<CertificateDer>> SystemRootTlsCertificates::load_native_certs() const {
    auto certs = read_bundle(bundle_path());
    KESTRUNE_TRY_CONTEXT(certs, "Cannot load root certificates from system");
    KLOG_DEBUG("Loading {} CA system certificates", certs->size());
    return certs;
}

Result<void> SystemRootTlsCertificates::init() {
    // Held for the whole call, because `lock_` is released between the check for an existing
    // generation and the store; a second `init` could otherwise pass the check too.
    std::lock_guard init_guard(init_lock_);
    auto certs = load_native_certs();
    KESTRUNE_TRY(certs);
    {
        std::shared_lock read(lock_);
        if (generation_) return fail("System Root TLS certificates already initialized");
    }
    auto generation = RootCertGeneration::create(std::move(*certs));
    std::unique_lock write(lock_);
    generation_ = std::move(generation);
    return {};
}

Result<void> SystemRootTlsCertificates::reload_certs() {
    KLOG_INFO("Reloading system CA certificates");
    {
        std::shared_lock read(lock_);
        if (!generation_) return fail("System Root TLS certificates not initialized yet");
    }
    auto certs = load_native_certs();
    KESTRUNE_TRY(certs);
    auto generation = RootCertGeneration::create(std::move(*certs));
    std::shared_ptr<const RootCertGeneration> old;
    {
        std::unique_lock write(lock_);
        // Dropping the last reference frees the store and its parsed certificates, which would
        // keep readers waiting if done under the write lock.
        old = std::exchange(generation_, std::move(generation));
    }
    return {};  // `old` is released outside the lock
}

Result<std::shared_ptr<const RootCertGeneration>> SystemRootTlsCertificates::current() const {
    std::shared_lock read(lock_);
    if (!generation_) return fail("System Root TLS certificates not initialized yet");
    return generation_;
}

}  // namespace kestrune::common::tls_root_certs

#pragma once

// The operating system's trusted root certificates for the whole process. Each
// successful load becomes an immutable generation: the DER list in bundle order, the
// roots the TLS library accepted as one shared X509_STORE, and the index and reason of
// each root it refused. A client build copies the current generation's pointer under
// the read lock; a reload swaps in a new generation under the write lock, and contexts
// built earlier keep the generation they were built from.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "common/errors/error.hpp"
#include "common/tls/cert_files.hpp"
#include "common/tls/openssl_util.hpp"

namespace kestrune::common::tls_root_certs {

using tls::CertificateDer;

struct RefusedRoot {
    std::size_t index;   // 0-based position in the bundle
    std::string reason;  // the TLS library's error text
};

class RootCertGeneration {
public:
    // Parses every root; the ones the TLS library refuses are recorded, not fatal.
    static std::shared_ptr<const RootCertGeneration> create(std::vector<CertificateDer> certificates);

    RootCertGeneration(const RootCertGeneration&) = delete;
    RootCertGeneration& operator=(const RootCertGeneration&) = delete;

    // Every root of the bundle, in bundle order.
    [[nodiscard]] const std::vector<CertificateDer>& certificates() const { return certificates_; }
    [[nodiscard]] std::size_t size() const { return certificates_.size(); }
    // The DER of the accepted roots, shared with the records that carry them.
    [[nodiscard]] const std::shared_ptr<const std::vector<CertificateDer>>& accepted_der() const {
        return accepted_der_;
    }
    [[nodiscard]] std::span<const RefusedRoot> refused() const { return refused_; }
    // The accepted roots; callers that keep it take their own reference.
    [[nodiscard]] X509_STORE* store() const { return store_.get(); }

private:
    struct Key {};  // only `create` makes generations

public:
    explicit RootCertGeneration(Key) {}

private:
    std::vector<CertificateDer> certificates_;
    std::vector<tls::X509Ptr> parsed_;
    std::shared_ptr<const std::vector<CertificateDer>> accepted_der_;
    std::vector<RefusedRoot> refused_;
    tls::X509StorePtr store_;
};

class SystemRootTlsCertificates {
public:
    // Reads the bundle named by SSL_CERT_FILE, else the TLS library's default
    // certificate file.
    SystemRootTlsCertificates() = default;
    // Reads the given bundle (tests).
    explicit SystemRootTlsCertificates(std::filesystem::path bundle) : bundle_(std::move(bundle)) {}

    SystemRootTlsCertificates(const SystemRootTlsCertificates&) = delete;
    SystemRootTlsCertificates& operator=(const SystemRootTlsCertificates&) = delete;

    // The process-wide store.
    static SystemRootTlsCertificates& process();

    // First load; fails when already initialised (after reading the bundle again).
    errors::Result<void> init();
    // Loads the bundle again and swaps the new generation in; the old one stays on
    // failure.
    errors::Result<void> reload_certs();
    // Reads the bundle.
    [[nodiscard]] errors::Result<std::vector<CertificateDer>> load_native_certs() const;
    // The current generation, or "System Root TLS certificates not initialized yet".
    [[nodiscard]] errors::Result<std::shared_ptr<const RootCertGeneration>> current() const;

    // The bundle path that a load reads now.
    [[nodiscard]] std::filesystem::path bundle_path() const;

private:
    std::optional<std::filesystem::path> bundle_;
    mutable std::shared_mutex lock_;
    std::shared_ptr<const RootCertGeneration> generation_;  // null until init succeeds
    std::mutex init_lock_;
};

}  // namespace kestrune::common::tls_root_certs

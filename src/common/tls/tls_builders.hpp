#pragma once

// The builders of server and client TLS configurations. The TCP flavour makes a shared
// TLS context for asio's streams; the QUIC flavour makes a plain record for the QUIC
// core's TLS binding. Both read the certificate and key files with the checks of
// cert_files.hpp and apply the same suite, version and identity rules.
//
// A builder reads the settings through the configuration's TLS view it is given; the view
// (and the record it presents) must outlive the builder, as they do when the builder is
// made and used in one expression: `ServerTlsConfigBuilder(config::tls_server_config(g)).build()`.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "common/config/tls_settings.hpp"
#include "common/errors/error.hpp"
#include "common/quic_tls_settings/quic_tls_settings.hpp"
#include "common/tls/system_root_tls_certificates.hpp"

namespace kestrune::common::tls {

// ALPN protocol ids in preference order.
using AlpnList = std::vector<std::string>;

class ServerTlsConfigBuilder {
public:
    explicit ServerTlsConfigBuilder(const config::TlsServerConfig& source, std::optional<AlpnList> alpn = std::nullopt)
        : source_(&source), alpn_(std::move(alpn)) {}

    // TCP flavour: the configured suites and versions, the client's suite preference,
    // no client certificate request, no early data and no ALPN (the HTTPS server
    // negotiates none; an ALPN list given to the builder serves the QUIC flavour only).
    errors::Result<std::shared_ptr<boost::asio::ssl::context>> build() &&;
    // QUIC flavour.
    errors::Result<QuicTlsServerSettings> build_quic() &&;

private:
    const config::TlsServerConfig* source_;
    std::optional<AlpnList> alpn_;
};

// A client context and the per-connection part of the configuration: server name
// indication and the name check are set on each connection by `prepare_connection`.
class ClientTlsContext {
public:
    ClientTlsContext(std::shared_ptr<boost::asio::ssl::context> context, bool strict)
        : context_(std::move(context)), strict_(strict) {}

    [[nodiscard]] boost::asio::ssl::context& context() const { return *context_; }
    [[nodiscard]] const std::shared_ptr<boost::asio::ssl::context>& shared_context() const { return context_; }
    [[nodiscard]] bool strict() const { return strict_; }

    // Before the handshake of a connection to `host`: a session kept from an earlier
    // connection to `host` is offered. Strict: the name to check (a DNS name or an IP
    // address) and, for DNS names only, the server name indication. Not strict: no server
    // name is sent.
    errors::Result<void> prepare_connection(SSL* ssl, std::string_view host) const;

private:
    std::shared_ptr<boost::asio::ssl::context> context_;
    bool strict_;
};

class ClientTlsConfigBuilder {
public:
    explicit ClientTlsConfigBuilder(const config::TlsClientConfig& source, std::optional<AlpnList> alpn = std::nullopt,
                                    const tls_root_certs::SystemRootTlsCertificates& system_roots =
                                        tls_root_certs::SystemRootTlsCertificates::process())
        : source_(&source), alpn_(std::move(alpn)), system_roots_(&system_roots) {}

    // TCP flavour.
    errors::Result<std::shared_ptr<ClientTlsContext>> build() &&;
    // QUIC flavour.
    errors::Result<QuicTlsClientSettings> build_quic() &&;

private:
    const config::TlsClientConfig* source_;
    std::optional<AlpnList> alpn_;
    const tls_root_certs::SystemRootTlsCertificates* system_roots_;
};

// The nine signature schemes every client advertises, in order.
inline constexpr std::string_view kClientSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha256:rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

}  // namespace kestrune::common::tls

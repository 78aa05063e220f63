#include "hallet_proto_tls/crypto/tls/quic_client_config.hpp"

#include <arpa/inet.h>

#include <cctype>

#include "common/logging/log.hpp"
#include "hallet_proto_tls/crypto/tls/log_target.hpp"

namespace hallet_proto_tls::crypto::tls {

std::optional<ServerNameKind> classify_server_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return std::nullopt;
    const std::string text(name);
    unsigned char address[16];
    if (inet_pton(AF_INET, text.c_str(), address) == 1 || inet_pton(AF_INET6, text.c_str(), address) == 1) {
        return ServerNameKind::IpAddress;
    }
    if (name.back() == '.') name.remove_suffix(1);
    // Labels of letters, digits, hyphens and underscores, 1 to 63 bytes, no hyphen at either end.
    while (true) {
        const auto dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
        for (char c : label) {
            if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '_') return std::nullopt;
        }
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    return ServerNameKind::Dns;
}

std::expected<std::shared_ptr<const QuicClientConfig>, NoInitialCipherSuite> QuicClientConfig::try_from(
    const kestrune::common::tls::QuicTlsClientSettings& settings) {
    std::shared_ptr<QuicClientConfig> config(new QuicClientConfig());
    if (auto set = config->credentials_.set_priority(settings.cipher_suites, settings.tls_versions,
                                                     settings.key_exchange_groups, false);
        !set) {
        return std::unexpected(set.error());
    }
    config->credentials_.set_alpn(settings.alpn_protocols);
    if (settings.trust_anchors_der) {
        for (const auto& der : *settings.trust_anchors_der) {
            const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
            if (gnutls_certificate_set_x509_trust_mem(config->credentials_.certificates(), &datum,
                                                      GNUTLS_X509_FMT_DER) < 0) {
                KLOG_WARN("a trust anchor cannot be read and is left out");
            }
        }
    }
    if (settings.identity) {
        config->credentials_.set_identity(settings.identity->certificate_chain_der,
                                          settings.identity->private_key_pkcs8_der.bytes());
    }
    config->verify_server_ = settings.verify_server;
    config->send_server_name_ = settings.send_server_name;
    config->enable_early_data_ = settings.enable_early_data;
    return config;
}

std::expected<std::unique_ptr<Session>, StartSessionError> QuicClientConfig::start_session(
    std::uint32_t version, std::string_view server_name,
    const transport_parameters::TransportParameters& params) const {
    const auto row = tls_version(version);
    if (!row) return std::unexpected(StartSessionError{UnsupportedVersion{}});
    if (!classify_server_name(server_name)) {
        return std::unexpected(StartSessionError{InvalidServerName{std::string(server_name)}});
    }
    return TlsSession::client(shared_from_this(), *row, std::string(server_name), params);
}

}  // namespace hallet_proto_tls::crypto::tls

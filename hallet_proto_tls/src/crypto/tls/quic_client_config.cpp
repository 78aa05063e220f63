#include "hallet_proto_tls/crypto/tls/quic_client_config.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <mutex>
#include <vector>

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

struct QuicClientConfig::BuiltCredentials {
    kestrune::common::tls::QuicTlsClientSettings settings;
    detail::Credentials credentials;
    std::size_t unreadable_anchors = 0;
};

namespace {

// What of the settings goes into the credentials and priorities.
bool same_credentials(const kestrune::common::tls::QuicTlsClientSettings& a,
                      const kestrune::common::tls::QuicTlsClientSettings& b) {
    const auto same_anchors = [](const auto& x, const auto& y) {
        // One list shared by every leg of a configuration: no need to compare its certificates.
        if (x == y) return true;
        if (x == nullptr || y == nullptr) return false;
        return *x == *y;
    };
    const auto same_identity = [](const auto& x, const auto& y) {
        if (!x || !y) return x.has_value() == y.has_value();
        return x->certificate_chain_der == y->certificate_chain_der &&
               x->private_key_pkcs8_der == y->private_key_pkcs8_der;
    };
    return a.cipher_suites == b.cipher_suites && a.tls_versions == b.tls_versions &&
           a.key_exchange_groups == b.key_exchange_groups && a.alpn_protocols == b.alpn_protocols &&
           same_anchors(a.trust_anchors_der, b.trust_anchors_der) && same_identity(a.identity, b.identity);
}

}  // namespace

std::expected<std::shared_ptr<const QuicClientConfig>, NoInitialCipherSuite> QuicClientConfig::try_from(
    const kestrune::common::tls::QuicTlsClientSettings& settings) {
    // The credentials built from each settings still in use, for as long as a configuration
    // holds them: a program that makes one configuration per connection from the same
    // settings (the gateway's server legs) holds one set, not one per connection. Nothing is
    // kept once the configurations are gone, keys included.
    static std::mutex live_mutex;
    static std::vector<std::weak_ptr<const BuiltCredentials>> live;

    std::shared_ptr<QuicClientConfig> config(new QuicClientConfig());
    config->verify_server_ = settings.verify_server;
    config->send_server_name_ = settings.send_server_name;
    config->enable_early_data_ = settings.enable_early_data;
    std::vector<std::shared_ptr<const BuiltCredentials>> candidates;
    {
        std::lock_guard lock(live_mutex);
        std::erase_if(live, [](const auto& entry) { return entry.expired(); });
        for (const auto& entry : live) {
            if (auto held = entry.lock()) candidates.push_back(std::move(held));
        }
    }
    // Compared with no lock held: trust anchors may be the system's whole list.
    for (auto& candidate : candidates) {
        if (!same_credentials(candidate->settings, settings)) continue;
        // Told for every configuration, as when each read its anchors itself.
        for (std::size_t i = 0; i < candidate->unreadable_anchors; ++i) {
            KLOG_WARN("a trust anchor cannot be read and is left out");
        }
        config->credentials_ = std::move(candidate);
        return config;
    }

    auto built = std::make_shared<BuiltCredentials>();
    built->settings = settings;
    detail::Credentials& credentials = built->credentials;
    if (auto set = credentials.set_priority(settings.cipher_suites, settings.tls_versions, settings.key_exchange_groups,
                                            false);
        !set) {
        return std::unexpected(set.error());
    }
    credentials.set_alpn(settings.alpn_protocols);
    if (settings.trust_anchors_der) {
        for (const auto& der : *settings.trust_anchors_der) {
            const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
            if (gnutls_certificate_set_x509_trust_mem(credentials.certificates(), &datum, GNUTLS_X509_FMT_DER) < 0) {
                KLOG_WARN("a trust anchor cannot be read and is left out");
                ++built->unreadable_anchors;
            }
        }
    }
    if (settings.identity) {
        credentials.set_identity(settings.identity->certificate_chain_der,
                                 settings.identity->private_key_pkcs8_der.bytes());
    }
    config->credentials_ = built;
    std::lock_guard lock(live_mutex);
    live.push_back(std::move(built));
    return config;
}

const detail::Credentials& QuicClientConfig::credentials() const { return credentials_->credentials; }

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

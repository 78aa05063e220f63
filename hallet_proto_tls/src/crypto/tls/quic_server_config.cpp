/*
 * Turns a TLS settings record into the library's priority string, ALPN list and certificate
 * credentials, and builds the server configuration on top of them. try_from sets the priorities
 * first, since a missing version or suite is the one failure it hands back to its caller; trouble
 * with the identity or the ticket key is fatal. The finished configuration is then shared as
 * const, and each session started from it holds a reference to it.
 */
#include "hallet_proto_tls/crypto/tls/quic_server_config.hpp"

#include <algorithm>

#include <gnutls/x509.h>

#include "common/logging/log.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "hallet_proto_tls/crypto/tls/key_schedule.hpp"
#include "hallet_proto_tls/crypto/tls/log_target.hpp"

namespace hallet_proto_tls::crypto::tls {

namespace {

constexpr std::uint16_t kTls13 = 0x0304;
constexpr std::uint16_t kInitialSuite = 0x1301;  // TLS_AES_128_GCM_SHA256: Initial packets use it

// The TLS library's name of each TLS 1.3 suite QUIC can use.
std::optional<std::string_view> priority_name(std::uint16_t suite) {
    // A suite outside these three has no name here, and set_priority passes over it without an
    // error.
    switch (suite) {
        case 0x1301: return "+AES-128-GCM";
        case 0x1302: return "+AES-256-GCM";
        case 0x1303: return "+CHACHA20-POLY1305";
        default: return std::nullopt;
    }
}

// The TLS library's name of each named group it offers for TLS 1.3 key exchange.
std::optional<std::string_view> group_priority_name(std::uint16_t group) {
    switch (group) {
        case 0x0017: return "+GROUP-SECP256R1";
        case 0x0018: return "+GROUP-SECP384R1";
        case 0x0019: return "+GROUP-SECP521R1";
        case 0x001d: return "+GROUP-X25519";
        case 0x001e: return "+GROUP-X448";
        default: return std::nullopt;
    }
}

gnutls_datum_t datum_of(std::span<const std::uint8_t> bytes) {
    // The datum borrows the bytes, so they must outlive its use. The const_cast is there because
    // gnutls_datum_t has no const form; the imports below just read through it.
    return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

}  // namespace

namespace detail {

Credentials::Credentials() {
    if (gnutls_certificate_allocate_credentials(&certificates_) < 0) KLOG_FATAL("cannot allocate TLS credentials");
}

Credentials::~Credentials() {
    // Still null when set_priority was not called or refused the settings.
    if (priority_ != nullptr) gnutls_priority_deinit(priority_);
    gnutls_certificate_free_credentials(certificates_);
}

std::expected<void, NoInitialCipherSuite> Credentials::set_priority(std::span<const std::uint16_t> suites,
                                                                    std::span<const std::uint16_t> versions,
                                                                    std::span<const std::uint16_t> groups,
                                                                    bool server_precedence) {
    // Both tests come before anything is allocated, so a refusal leaves priority_ null. The other
    // suites in the record cannot make up for a missing kInitialSuite.
    if (std::ranges::find(versions, kTls13) == versions.end() ||
        std::ranges::find(suites, kInitialSuite) == suites.end()) {
        return std::unexpected(NoInitialCipherSuite{false});
    }
    // TLS 1.3 alone, without the middlebox compatibility mode QUIC forbids, the suites in
    // the record's order.
    std::string priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL";
    // Order carries preference: {0x1302, 0x1301} appends ":+AES-256-GCM:+AES-128-GCM".
    for (std::uint16_t suite : suites) {
        if (auto name = priority_name(suite)) fmt::format_to(std::back_inserter(priority), ":{}", *name);
    }
    // A client sends a key share for the first group of each kind it allows: naming only
    // the groups wanted spares making shares the server never uses.
    std::string named_groups;
    for (std::uint16_t group : groups) {
        if (auto name = group_priority_name(group)) fmt::format_to(std::back_inserter(named_groups), ":{}", *name);
    }
    // Groups {0x001d, 0x0017} append ":-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1". When no group
    // is recognised, -GROUP-ALL must stay out too, or the handshake would have no group left to
    // use.
    if (!named_groups.empty()) priority += ":-GROUP-ALL" + named_groups;
    priority += ":%DISABLE_TLS13_COMPAT_MODE";
    if (server_precedence) priority += ":%SERVER_PRECEDENCE";
    const char* error_at = nullptr;
    // Call this once per object: a second init would overwrite the handle in priority_ without
    // freeing the first.
    if (const int rc = gnutls_priority_init(&priority_, priority.c_str(), &error_at); rc < 0) {
        KLOG_FATAL("the TLS priorities \"{}\" are refused at \"{}\": {}", priority, error_at ? error_at : "",
                   gnutls_strerror(rc));
    }
    return {};
}

void Credentials::set_alpn(const std::vector<std::string>& protocols) {
    // The datums built below point into the strings of alpn_, not into the caller's list. Nothing
    // may change alpn_ without rebuilding them, which is why the old datums are cleared here as
    // well.
    alpn_ = protocols;
    alpn_datums_.clear();
    for (const auto& protocol : alpn_) {
        alpn_datums_.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(protocol.data())),
                                              static_cast<unsigned>(protocol.size())});
    }
}

void Credentials::set_identity(const kestrune::common::tls::DerList& chain, std::span<const std::uint8_t> pkcs8_key) {
    std::vector<gnutls_x509_crt_t> certs;
    for (const auto& der : chain) {
        gnutls_x509_crt_t cert = nullptr;
        const gnutls_datum_t datum = datum_of(der);
        // The init must come first in the condition, as the import needs the handle it makes. The
        // same holds for the key below.
        if (gnutls_x509_crt_init(&cert) < 0 || gnutls_x509_crt_import(cert, &datum, GNUTLS_X509_FMT_DER) < 0) {
            KLOG_FATAL("a certificate of the chain cannot be read");
        }
        certs.push_back(cert);
    }
    gnutls_x509_privkey_t key = nullptr;
    const gnutls_datum_t key_datum = datum_of(pkcs8_key);
    if (gnutls_x509_privkey_init(&key) < 0 ||
        gnutls_x509_privkey_import_pkcs8(key, &key_datum, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN) < 0) {
        KLOG_FATAL("the private key cannot be read");
    }
    // The settings builder has matched the key with the certificate already; the library's
    // own check signs and verifies a test message, a second match at the cost of a handshake's
    // signature work.
    gnutls_certificate_set_flags(certificates_, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
    const int rc = gnutls_certificate_set_x509_key(certificates_, certs.data(), static_cast<int>(certs.size()), key);
    // The temporary handles are released before the result is looked at, so they are freed whether
    // or not the library took the pair.
    for (auto* cert : certs) gnutls_x509_crt_deinit(cert);
    gnutls_x509_privkey_deinit(key);
    if (rc < 0) KLOG_FATAL("the certificate and key are refused: {}", gnutls_strerror(rc));
}

}  // namespace detail

QuicServerConfig::QuicServerConfig() = default;

QuicServerConfig::~QuicServerConfig() {
    // The pointer is null when try_from gave up before it made a key. Otherwise the key is zeroed
    // while its size is still at hand, then returned to the library's own allocator.
    if (ticket_key_.data != nullptr) {
        std::fill_n(ticket_key_.data, ticket_key_.size, 0);
        gnutls_free(ticket_key_.data);
    }
}

std::expected<std::shared_ptr<const QuicServerConfig>, NoInitialCipherSuite> QuicServerConfig::try_from(
    const kestrune::common::tls::QuicTlsServerSettings& settings, std::size_t anti_replay_capacity) {
    std::shared_ptr<QuicServerConfig> config(new QuicServerConfig());
    // Here the record decides whether the server's suite order wins; the client configuration
    // passes false.
    if (auto set = config->credentials_.set_priority(settings.cipher_suites, settings.tls_versions,
                                                     settings.key_exchange_groups, settings.server_cipher_preference);
        !set) {
        return std::unexpected(set.error());
    }
    config->credentials_.set_alpn(settings.alpn_protocols);
    config->credentials_.set_identity(settings.certificate_chain_der, settings.private_key_pkcs8_der.bytes());
    config->max_early_data_ = settings.max_early_data;
    if (gnutls_session_ticket_key_generate(&config->ticket_key_) < 0) KLOG_FATAL("cannot make a ticket key");
    // Without early data the pointer stays null and anti_replay() would dereference it, so callers
    // must check max_early_data() first, as TlsSession::server does.
    if (config->max_early_data_ > 0) config->anti_replay_ = std::make_unique<AntiReplay>(anti_replay_capacity);
    return config;
}

std::expected<Keys, UnsupportedVersion> QuicServerConfig::initial_keys(std::uint32_t version,
                                                                       std::span<const std::uint8_t> dst_cid) const {
    // The qualifier reaches the free function; the bare name would find this member.
    return tls::initial_keys(version, dst_cid, Side::Server);
}

std::array<std::uint8_t, 16> QuicServerConfig::retry_tag(std::uint32_t version,
                                                         std::span<const std::uint8_t> original_dst_cid,
                                                         std::span<const std::uint8_t> packet) const {
    const auto row = tls_version(version);
    // An unsupported version here is the caller's mistake and fatal, whereas initial_keys has an
    // error to return for it.
    if (!row) KLOG_FATAL("a Retry tag asked for the unsupported version {:#x}", version);
    return primitives::retry_tag(*row, original_dst_cid, packet);
}

std::unique_ptr<Session> QuicServerConfig::start_session(
    std::uint32_t version, const transport_parameters::TransportParameters& params) const {
    const auto row = tls_version(version);
    if (!row) KLOG_FATAL("a server session asked for the unsupported version {:#x}", version);
    // shared_from_this needs an owning shared_ptr, which try_from provides. The session keeps that
    // reference, so the credentials outlive its use of them.
    return TlsSession::server(shared_from_this(), *row, params);
}

}  // namespace hallet_proto_tls::crypto::tls

#pragma once

// The server side of the TLS binding: the TLS settings record turned, once, into the TLS
// library's credentials and priorities, shared read-only by every connection that starts a
// session from it. It also makes Initial keys and Retry integrity tags for the endpoint.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include "common/quic_tls_settings/quic_tls_settings.hpp"
#include "hallet_proto_tls/crypto/core_names.hpp"
#include "hallet_proto_tls/crypto/tls/anti_replay.hpp"
#include "hallet_proto_tls/crypto/tls/tls_session.hpp"

namespace hallet_proto_tls::crypto::tls {

// The configuration offers no TLS 1.3 suite that Initial packets can use.
struct NoInitialCipherSuite {
    bool specific = false;
    friend bool operator==(NoInitialCipherSuite, NoInitialCipherSuite) = default;
};

namespace detail {

// What the client and server configurations share: the priorities (TLS 1.3 only, the
// record's suites in order) and the credentials.
class Credentials {
public:
    Credentials();
    ~Credentials();
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;

    [[nodiscard]] gnutls_certificate_credentials_t certificates() const { return certificates_; }
    [[nodiscard]] gnutls_priority_t priority() const { return priority_; }
    [[nodiscard]] std::span<const gnutls_datum_t> alpn() const { return alpn_datums_; }

    // The priorities of `suites`, in their order, and of the key-exchange `groups` known
    // among them (the library's defaults when none is); NoInitialCipherSuite when TLS 1.3 is
    // not among `versions` or TLS_AES_128_GCM_SHA256 is not among `suites`.
    [[nodiscard]] std::expected<void, NoInitialCipherSuite> set_priority(std::span<const std::uint16_t> suites,
                                                                         std::span<const std::uint16_t> versions,
                                                                         std::span<const std::uint16_t> groups,
                                                                         bool server_precedence);
    void set_alpn(const std::vector<std::string>& protocols);
    // A certificate chain (end-entity first) and its PKCS#8 key; both come validated from
    // the settings builder, so a failure here stops the process.
    void set_identity(const kestrune::common::tls::DerList& chain, std::span<const std::uint8_t> pkcs8_key);

private:
    gnutls_certificate_credentials_t certificates_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
    std::vector<std::string> alpn_;
    std::vector<gnutls_datum_t> alpn_datums_;
};

}  // namespace detail

class QuicServerConfig final : public ServerConfig, public std::enable_shared_from_this<QuicServerConfig> {
public:
    [[nodiscard]] static std::expected<std::shared_ptr<const QuicServerConfig>, NoInitialCipherSuite> try_from(
        const kestrune::common::tls::QuicTlsServerSettings& settings,
        std::size_t anti_replay_capacity = AntiReplay::kDefaultCapacity);

    ~QuicServerConfig() override;
    QuicServerConfig(const QuicServerConfig&) = delete;
    QuicServerConfig& operator=(const QuicServerConfig&) = delete;

    // The Initial keys of the server side for the client's destination CID.
    [[nodiscard]] std::expected<Keys, UnsupportedVersion> initial_keys(
        std::uint32_t version, std::span<const std::uint8_t> dst_cid) const override;
    // The Retry integrity tag of `packet` (the Retry packet without its tag).
    [[nodiscard]] std::array<std::uint8_t, 16> retry_tag(std::uint32_t version,
                                                         std::span<const std::uint8_t> original_dst_cid,
                                                         std::span<const std::uint8_t> packet) const override;
    // A server session; `version` must be one the binding supports (the endpoint passes only
    // those).
    [[nodiscard]] std::unique_ptr<Session> start_session(
        std::uint32_t version, const transport_parameters::TransportParameters& params) const override;

    [[nodiscard]] const detail::Credentials& credentials() const { return credentials_; }
    [[nodiscard]] std::uint32_t max_early_data() const { return max_early_data_; }
    [[nodiscard]] const gnutls_datum_t& ticket_key() const { return ticket_key_; }
    [[nodiscard]] AntiReplay& anti_replay() const { return *anti_replay_; }

private:
    QuicServerConfig();

    detail::Credentials credentials_;
    std::uint32_t max_early_data_ = 0;
    gnutls_datum_t ticket_key_{};  // a random key of this configuration: its tickets resume only here
    std::unique_ptr<AntiReplay> anti_replay_;
};

}  // namespace hallet_proto_tls::crypto::tls

template <>
struct fmt::formatter<hallet_proto_tls::crypto::tls::NoInitialCipherSuite> {
    bool debug = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') {
            debug = true;
            ++it;
        }
        return it;
    }
    auto format(hallet_proto_tls::crypto::tls::NoInitialCipherSuite error, fmt::format_context& ctx) const {
        if (debug) return fmt::format_to(ctx.out(), "NoInitialCipherSuite {{ specific: {} }}", error.specific);
        return fmt::format_to(ctx.out(), "{}",
                              error.specific ? "invalid cipher suite specified" : "no initial cipher suite found");
    }
};

#pragma once

// The client side of the TLS binding: the TLS settings record turned, once, into the TLS
// library's credentials and priorities, with the resumption tickets of the servers this
// configuration has talked to. Configurations built from equal settings share their
// credentials and priorities (about 30 KiB, held for as long as a connection made with them
// lives), while each keeps tickets of its own, so none resumes a session another one made.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "common/quic_tls_settings/quic_tls_settings.hpp"
#include "hallet_proto_tls/crypto/tls/quic_server_config.hpp"
#include "hallet_proto_tls/crypto/tls/ticket_cache.hpp"
#include "hallet_proto_tls/crypto/tls/tls_session.hpp"

namespace hallet_proto_tls::crypto::tls {

enum class ServerNameKind : std::uint8_t { Dns, IpAddress };
// How a server name parses: a DNS name, an IPv4 or IPv6 literal, or nothing usable.
[[nodiscard]] std::optional<ServerNameKind> classify_server_name(std::string_view name);

class QuicClientConfig final : public ClientConfig, public std::enable_shared_from_this<QuicClientConfig> {
public:
    [[nodiscard]] static std::expected<std::shared_ptr<const QuicClientConfig>, NoInitialCipherSuite> try_from(
        const kestrune::common::tls::QuicTlsClientSettings& settings);

    // A client session for `server_name` with its ClientHello queued.
    [[nodiscard]] std::expected<std::unique_ptr<Session>, StartSessionError> start_session(
        std::uint32_t version, std::string_view server_name,
        const transport_parameters::TransportParameters& params) const override;

    [[nodiscard]] const detail::Credentials& credentials() const;
    [[nodiscard]] bool verify_server() const { return verify_server_; }
    [[nodiscard]] bool send_server_name() const { return send_server_name_; }
    [[nodiscard]] bool enable_early_data() const { return enable_early_data_; }
    [[nodiscard]] TicketCache& tickets() const { return *tickets_; }

private:
    // The credentials with the settings they were made from.
    struct BuiltCredentials;

    QuicClientConfig() = default;

    std::shared_ptr<const BuiltCredentials> credentials_;
    bool verify_server_ = true;
    bool send_server_name_ = true;
    bool enable_early_data_ = true;
    std::unique_ptr<TicketCache> tickets_ = std::make_unique<TicketCache>();
};

}  // namespace hallet_proto_tls::crypto::tls

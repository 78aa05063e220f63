#pragma once

// The TLS settings of the QUIC flavour as plain records: the QUIC core's TLS binding
// makes its sessions from them. Standard types only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/quic_tls_settings/wiped_bytes.hpp"

namespace kestrune::common::tls {

using DerList = std::vector<std::vector<std::uint8_t>>;

struct QuicTlsIdentity {
    DerList certificate_chain_der;     // end-entity certificate first
    WipedBytes private_key_pkcs8_der;  // matches the end-entity certificate
};

struct QuicTlsServerSettings {
    DerList certificate_chain_der;
    WipedBytes private_key_pkcs8_der;
    std::vector<std::uint16_t> cipher_suites;        // code points, TLS13_CHACHA20_POLY1305_SHA256 first when present
    std::vector<std::uint16_t> tls_versions;         // wire values: 0x0303, 0x0304
    std::vector<std::string> alpn_protocols;         // preference order
    std::uint32_t max_early_data = 0xFFFFFFFF;       // accepts 0-RTT
    bool server_cipher_preference = true;            // the first suite of our list that the client offers
    std::vector<std::uint16_t> key_exchange_groups;  // named-group code points; empty: the TLS library's defaults
};

struct QuicTlsClientSettings {
    std::vector<std::uint16_t> cipher_suites;
    std::vector<std::uint16_t> tls_versions;
    std::vector<std::string> alpn_protocols;  // exactly one
    bool verify_server = true;                // chain, validity and name against `trust_anchors_der`
    // The CA file's certificates or the system's accepted roots; empty when not verifying.
    std::shared_ptr<const DerList> trust_anchors_der;
    bool send_server_name = true;
    bool enable_early_data = true;
    std::optional<QuicTlsIdentity> identity;
    std::vector<std::uint16_t> key_exchange_groups;  // named-group code points; empty: the TLS library's defaults
};

}  // namespace kestrune::common::tls

#pragma once

// The QUIC versions the TLS binding knows, and the constants each row carries: the salt of
// the Initial secrets, the key and nonce of the Retry integrity tag and the code point of
// the transport-parameters extension. Version 1 and drafts 33-34 share RFC 9001's
// constants; drafts 29-32 share those of the draft-29 TLS mapping.

#include <array>
#include <cstdint>
#include <optional>

namespace hallet_proto_tls::crypto {

// The TLS side's view of a QUIC version.
enum class TlsVersion : std::uint8_t { V1, Draft };

struct VersionRow {
    std::array<std::uint8_t, 20> initial_salt;
    std::array<std::uint8_t, 16> retry_key;  // AES-128-GCM
    std::array<std::uint8_t, 12> retry_nonce;
    std::uint16_t transport_parameters_extension;
};

// The row of a QUIC version; none for a version the TLS binding does not support.
[[nodiscard]] std::optional<TlsVersion> tls_version(std::uint32_t quic_version);

[[nodiscard]] const VersionRow& version_row(TlsVersion version);

}  // namespace hallet_proto_tls::crypto

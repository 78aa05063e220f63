#pragma once

// The QUIC key schedule over TLS 1.3 traffic secrets (RFC 9001 section 5): the Initial
// secrets from the version's salt and the client's destination CID, the packet key, IV
// and header-protection key of a secret ("quic key", "quic iv", "quic hp"), and the next
// generation of 1-RTT secrets ("quic ku"). Only the three TLS 1.3 suites QUIC uses exist
// here; 0x1302 derives with SHA-384, the others with SHA-256.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include <openssl/types.h>

#include "hallet_proto/shared.hpp"
#include "hallet_proto_tls/crypto/core_names.hpp"
#include "hallet_proto_tls/crypto/versions.hpp"

namespace hallet_proto_tls::crypto::tls {

enum class CipherSuite : std::uint16_t {
    Aes128GcmSha256 = 0x1301,
    Aes256GcmSha384 = 0x1302,
    Chacha20Poly1305Sha256 = 0x1303,
};

// The suite of a TLS code point; none for any suite QUIC cannot use.
[[nodiscard]] std::optional<CipherSuite> cipher_suite(std::uint16_t id);
[[nodiscard]] std::string_view suite_name(CipherSuite suite);

// What a suite is made of, in OpenSSL's terms.
struct SuiteParams {
    const EVP_MD* digest;
    const EVP_CIPHER* aead;
    const EVP_CIPHER* header_protection;  // AES-ECB, or the ChaCha20 stream
    std::size_t key_len;                  // of the AEAD key and of the header-protection key
    std::uint64_t confidentiality_limit;
    std::uint64_t integrity_limit;
};
[[nodiscard]] const SuiteParams& suite_params(CipherSuite suite);

// A traffic secret (32 or 48 bytes), wiped when dropped.
class Secret {
public:
    static constexpr std::size_t kMaxLen = 48;

    Secret() = default;
    explicit Secret(std::span<const std::uint8_t> bytes);
    Secret(const Secret& other) : Secret(other.bytes()) {}
    Secret& operator=(const Secret& other);
    ~Secret();

    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {bytes_.data(), len_}; }

private:
    std::array<std::uint8_t, kMaxLen> bytes_{};
    std::size_t len_ = 0;
};

// HKDF-Expand-Label (RFC 8446 section 7.1) with the suite's hash, the "tls13 " prefix and
// `context` (empty unless given), into `out`.
void hkdf_expand_label(CipherSuite suite, std::span<const std::uint8_t> secret, std::string_view label,
                       std::span<std::uint8_t> out, std::span<const std::uint8_t> context = {});

// Keying material exported from a session's exporter secret (RFC 8446 section 7.5) into
// `out`; false when the label or the output is longer than the key schedule can carry.
[[nodiscard]] bool export_keying_material(CipherSuite suite, const Secret& exporter_secret, std::string_view label,
                                          std::span<const std::uint8_t> context, std::span<std::uint8_t> out);

// The secrets of one level, ours and the peer's.
struct Secrets {
    CipherSuite suite;
    Secret local;   // we seal with it
    Secret remote;  // we open with it

    // The header and packet keys of both directions.
    [[nodiscard]] Keys keys() const;
    // The packet keys alone (a key update keeps the header keys).
    [[nodiscard]] KeyPair<std::unique_ptr<PacketKey>> packet_keys() const;
    // The next generation, both directions: HKDF-Expand-Label(secret, "quic ku").
    [[nodiscard]] Secrets next() const;
};

[[nodiscard]] std::unique_ptr<PacketKey> packet_key(CipherSuite suite, std::span<const std::uint8_t> secret);
[[nodiscard]] std::unique_ptr<HeaderKey> header_key(CipherSuite suite, std::span<const std::uint8_t> secret);

// The Initial secrets of `side` for the client's first destination CID (at most 20 bytes:
// more is the caller's fault and stops the process); always TLS_AES_128_GCM_SHA256.
[[nodiscard]] Secrets initial_secrets(TlsVersion version, std::span<const std::uint8_t> dst_cid, Side side);
[[nodiscard]] Keys initial_keys(TlsVersion version, std::span<const std::uint8_t> dst_cid, Side side);
// The same for a QUIC version number; `UnsupportedVersion` for one outside the version table.
[[nodiscard]] std::expected<Keys, UnsupportedVersion> initial_keys(std::uint32_t quic_version,
                                                                   std::span<const std::uint8_t> dst_cid, Side side);

}  // namespace hallet_proto_tls::crypto::tls

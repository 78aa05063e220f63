#pragma once

// Packet protection of one direction of one encryption level: the suite's AEAD under the
// key derived from a traffic secret, with the per-packet nonce of RFC 9001 section 5.3
// (the IV XOR the packet number). The cipher context is keyed once; per packet only the
// nonce is rewritten, in place, so sealing and opening allocate nothing.

#include <array>
#include <cstdint>
#include <span>

#include "hallet_proto_tls/crypto/core_names.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "hallet_proto_tls/crypto/tls/key_schedule.hpp"

namespace hallet_proto_tls::crypto::tls {

class PacketProtectionKey final : public PacketKey {
public:
    PacketProtectionKey(CipherSuite suite, std::span<const std::uint8_t> key,
                        std::span<const std::uint8_t, primitives::kAeadNonceLen> iv);
    ~PacketProtectionKey() override;

    void encrypt(std::uint64_t packet, std::span<std::uint8_t> buf, std::size_t header_len) const override;
    [[nodiscard]] std::expected<void, CryptoError> decrypt(std::uint64_t packet, std::span<const std::uint8_t> header,
                                                           util::BytesMut& payload) const override;
    [[nodiscard]] std::size_t tag_len() const override { return primitives::kAeadTagLen; }
    [[nodiscard]] std::uint64_t confidentiality_limit() const override;
    [[nodiscard]] std::uint64_t integrity_limit() const override;

private:
    // Writes the nonce of `packet` into nonce_.
    void set_nonce(std::uint64_t packet) const;

    CipherSuite suite_;
    primitives::CipherCtx ctx_;
    std::array<std::uint8_t, primitives::kAeadNonceLen> iv_{};
    mutable std::array<std::uint8_t, primitives::kAeadNonceLen> nonce_{};
};

}  // namespace hallet_proto_tls::crypto::tls

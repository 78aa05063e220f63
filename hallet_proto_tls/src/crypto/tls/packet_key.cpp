/*
 * Seals and opens QUIC packets in place under one AEAD context that is keyed at construction. Each
 * call rebuilds the nonce from the stored IV and the packet number, then passes it with that
 * context to the primitives. The nonce lives in a mutable member, so even the const encrypt and
 * decrypt write to the object: calls on one key must not overlap.
 */
#include "hallet_proto_tls/crypto/tls/packet_key.hpp"

#include <string_view>

#include <openssl/crypto.h>

#include "common/logging/log.hpp"
#include "hallet_proto_tls/crypto/tls/log_target.hpp"

namespace hallet_proto_tls::crypto::tls {

namespace {}

PacketProtectionKey::PacketProtectionKey(CipherSuite suite, std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t, primitives::kAeadNonceLen> iv)
    : suite_(suite), ctx_(suite_params(suite).aead, key) {
    std::copy(iv.begin(), iv.end(), iv_.begin());
}

PacketProtectionKey::~PacketProtectionKey() {
    // OPENSSL_cleanse is used since an ordinary fill of storage about to die may be optimised
    // away.
    OPENSSL_cleanse(iv_.data(), iv_.size());
    OPENSSL_cleanse(nonce_.data(), nonce_.size());
}

void PacketProtectionKey::set_nonce(std::uint64_t packet) const {
    // The packet number, big-endian, XORed into the IV's last 8 bytes.
    nonce_ = iv_;
    // Packet 0x1234 changes the last byte by XOR with 0x34 and the one before it with 0x12.
    for (std::size_t i = 0; i < 8; ++i) {
        nonce_[nonce_.size() - 1 - i] ^= static_cast<std::uint8_t>(packet >> (8 * i));
    }
}

void PacketProtectionKey::encrypt(std::uint64_t packet, std::span<std::uint8_t> buf, std::size_t header_len) const {
    if (buf.size() < header_len + tag_len())
        KLOG_FATAL("a packet buffer of {} bytes has no room for a {}-byte header and the tag", buf.size(), header_len);
    set_nonce(packet);
    // With a 16-byte tag, a 100-byte buffer and a 20-byte header leave 64 bytes of payload.
    const std::size_t payload_len = buf.size() - header_len - tag_len();
    primitives::seal_in_place(ctx_, nonce_, buf.first(header_len), buf.subspan(header_len, payload_len),
                              buf.last<primitives::kAeadTagLen>());
}

std::expected<void, CryptoError> PacketProtectionKey::decrypt(std::uint64_t packet,
                                                              std::span<const std::uint8_t> header,
                                                              util::BytesMut& payload) const {
    // A shorter payload would make the subtraction below wrap; one of exactly the tag's length
    // opens to an empty plaintext.
    if (payload.size() < tag_len()) return std::unexpected(CryptoError{});
    set_nonce(packet);
    const std::size_t plaintext_len = payload.size() - tag_len();
    const auto all = payload.span();
    if (!primitives::open_in_place(ctx_, nonce_, header, all.first(plaintext_len),
                                   std::span<const std::uint8_t, primitives::kAeadTagLen>(all.last<16>())))
        return std::unexpected(CryptoError{});
    payload.truncate(plaintext_len);
    return {};
}

std::uint64_t PacketProtectionKey::confidentiality_limit() const { return suite_params(suite_).confidentiality_limit; }

std::uint64_t PacketProtectionKey::integrity_limit() const { return suite_params(suite_).integrity_limit; }

}  // namespace hallet_proto_tls::crypto::tls

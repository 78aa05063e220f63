/*
 * Masks and unmasks the first byte and packet number of a QUIC packet in place. Both directions
 * compute the same mask from the sealed payload, then XOR it in; they differ only in when the
 * packet-number length is read. The packet must therefore be sealed before encrypt runs, and
 * decrypt must run before the packet is opened.
 */
#include "hallet_proto_tls/crypto/tls/header_key.hpp"

#include <string_view>

#include "common/logging/log.hpp"
#include "hallet_proto_tls/crypto/tls/log_target.hpp"

namespace hallet_proto_tls::crypto::tls {

namespace {

// The first byte's bits under protection: the low 4 of a long header, the low 5 of a short.
std::uint8_t first_byte_bits(std::uint8_t first) { return (first & 0x80) != 0 ? 0x0f : 0x1f; }

// The low two bits hold the length less one, so 0xc3 gives 4 bytes. They are masked on the wire,
// so only an unprotected first byte gives a true answer.
std::size_t packet_number_len(std::uint8_t unprotected_first) { return (unprotected_first & 0x03u) + 1; }

}  // namespace

HeaderProtectionKey::HeaderProtectionKey(CipherSuite suite, std::span<const std::uint8_t> key)
    : chacha_(suite == CipherSuite::Chacha20Poly1305Sha256), ctx_(suite_params(suite).header_protection, key) {
    // With padding off, the 16-byte sample yields exactly one 16-byte block.
    if (!chacha_) ctx_.no_padding();
}

std::array<std::uint8_t, 5> HeaderProtectionKey::mask(std::size_t pn_offset,
                                                      std::span<const std::uint8_t> packet) const {
    // The first test keeps the subtraction from wrapping. A packet number at offset 18 needs a
    // packet of at least 18 + 4 + 16 = 38 bytes.
    if (pn_offset > packet.size() || packet.size() - pn_offset < 4 + kSampleLen)
        KLOG_FATAL("a header-protection sample at {} + 4 lies outside a packet of {} bytes", pn_offset, packet.size());
    // The sample is placed as if the packet number took 4 bytes, its longest form, so unmasking
    // the number never alters the sample.
    const std::uint8_t* sample = packet.data() + pn_offset + 4;
    const std::span<const std::uint8_t, kSampleLen> sampled(sample, kSampleLen);
    std::array<std::uint8_t, kSampleLen> block{};
    if (chacha_) {
        // RFC 9001 section 5.4.4: the sample is the counter (little-endian) and the nonce,
        // exactly the 16-byte IV of OpenSSL's ChaCha20; the mask is the stream over zeros.
        ctx_.start(sampled, true);
        const auto mask = std::span(block).first<5>();
        ctx_.apply(mask, mask);
    } else {
        // ECB has no IV and carries nothing from one block to the next, so no message is started
        // here.
        ctx_.apply(sampled, block);
    }
    return {block[0], block[1], block[2], block[3], block[4]};
}

void HeaderProtectionKey::decrypt(std::size_t pn_offset, std::span<std::uint8_t> packet) const {
    const auto m = mask(pn_offset, packet);
    // The first byte comes first because it hides the packet-number length. Its top bit is never
    // masked, so the header form can be read while protected.
    packet[0] ^= static_cast<std::uint8_t>(m[0] & first_byte_bits(packet[0]));
    const std::size_t pn_len = packet_number_len(packet[0]);
    for (std::size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= m[1 + i];
}

void HeaderProtectionKey::encrypt(std::size_t pn_offset, std::span<std::uint8_t> packet) const {
    const auto m = mask(pn_offset, packet);
    // The length must be read before the next line masks the bits that hold it.
    const std::size_t pn_len = packet_number_len(packet[0]);
    packet[0] ^= static_cast<std::uint8_t>(m[0] & first_byte_bits(packet[0]));
    for (std::size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= m[1 + i];
}

}  // namespace hallet_proto_tls::crypto::tls

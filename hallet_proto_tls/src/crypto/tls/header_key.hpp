#pragma once

// Header protection of one direction of one encryption level (RFC 9001 section 5.4): a
// 5-byte mask from a 16-byte sample of the sealed payload, by AES-ECB on the sample or by
// the ChaCha20 stream with the sample as counter and nonce. The mask covers the first
// byte's low bits and exactly the packet-number bytes that the first byte declares.

#include <array>
#include <cstdint>
#include <span>

#include "hallet_proto_tls/crypto/core_names.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "hallet_proto_tls/crypto/tls/key_schedule.hpp"

namespace hallet_proto_tls::crypto::tls {

class HeaderProtectionKey final : public HeaderKey {
public:
    static constexpr std::size_t kSampleLen = 16;

    HeaderProtectionKey(CipherSuite suite, std::span<const std::uint8_t> key);

    void decrypt(std::size_t pn_offset, std::span<std::uint8_t> packet) const override;
    void encrypt(std::size_t pn_offset, std::span<std::uint8_t> packet) const override;
    [[nodiscard]] std::size_t sample_size() const override { return kSampleLen; }

private:
    // The mask of the sample that lies 4 bytes after `pn_offset`.
    [[nodiscard]] std::array<std::uint8_t, 5> mask(std::size_t pn_offset, std::span<const std::uint8_t> packet) const;

    bool chacha_;
    primitives::CipherCtx ctx_;
};

}  // namespace hallet_proto_tls::crypto::tls

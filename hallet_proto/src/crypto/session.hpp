#pragma once

// The keys the TLS session yields, as the rest of the QUIC core sees them: header
// protection and packet protection per encryption level, a local (sending) and a remote
// (receiving) half of each, and the primitives behind Retry tokens and reset tokens.
//
// A key object belongs to one connection and is used under that connection's lock: the
// operations are `const` for their callers, but each key reuses one cipher context and one
// nonce buffer, so two threads must not use the same key at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "hallet_proto/coding.hpp"
#include "hallet_proto/util/bytes.hpp"

namespace hallet_proto::crypto {

// Decryption or authentication failed.
struct CryptoError {
    friend bool operator==(CryptoError, CryptoError) = default;
};

// The TLS binding does not know the QUIC version.
struct UnsupportedVersion {
    friend bool operator==(UnsupportedVersion, UnsupportedVersion) = default;
};

class HeaderKey {
public:
    virtual ~HeaderKey() = default;

    // Removes header protection in place: the first byte's low bits, then as many
    // packet-number bytes at `pn_offset` as the unmasked first byte declares. The sample is
    // taken 4 bytes after `pn_offset`; the packet must hold 4 + sample_size() bytes there.
    virtual void decrypt(std::size_t pn_offset, std::span<std::uint8_t> packet) const = 0;
    // Applies header protection in place; the first byte still declares the packet-number
    // length, the payload after it is already sealed.
    virtual void encrypt(std::size_t pn_offset, std::span<std::uint8_t> packet) const = 0;
    [[nodiscard]] virtual std::size_t sample_size() const = 0;
};

class PacketKey {
public:
    virtual ~PacketKey() = default;

    // `buf` holds the header (`header_len` bytes), the payload and tag_len() bytes reserved
    // for the tag: the payload is sealed in place with the header as associated data.
    virtual void encrypt(std::uint64_t packet, std::span<std::uint8_t> buf, std::size_t header_len) const = 0;
    // Opens `payload` (ciphertext and tag) in place with `header` as associated data; on
    // success the payload is shortened to the plaintext; on failure its length and its tag
    // are unchanged (a stateless reset is recognised by those bytes), the rest unspecified.
    [[nodiscard]] virtual std::expected<void, CryptoError> decrypt(std::uint64_t packet,
                                                                   std::span<const std::uint8_t> header,
                                                                   util::BytesMut& payload) const = 0;
    [[nodiscard]] virtual std::size_t tag_len() const = 0;
    // How many packets may be sealed, and how many may fail to open, under this key
    // (RFC 9001 section 6.6).
    [[nodiscard]] virtual std::uint64_t confidentiality_limit() const = 0;
    [[nodiscard]] virtual std::uint64_t integrity_limit() const = 0;
};

template <class K>
struct KeyPair {
    K local;   // for sending
    K remote;  // for receiving
};

// The keys of one encryption level.
struct Keys {
    KeyPair<std::unique_ptr<HeaderKey>> header;
    KeyPair<std::unique_ptr<PacketKey>> packet;
};

// HMAC-SHA256: the key behind stateless-reset tokens.
class HmacKey {
public:
    virtual ~HmacKey() = default;

    // Writes the MAC of `data`; `signature` must be exactly signature_len() bytes.
    virtual void sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> signature) const = 0;
    [[nodiscard]] virtual std::size_t signature_len() const = 0;
    [[nodiscard]] virtual std::expected<void, CryptoError> verify(std::span<const std::uint8_t> data,
                                                                  std::span<const std::uint8_t> signature) const = 0;
};

// A sealing key for one token.
class AeadKey {
public:
    virtual ~AeadKey() = default;

    // Encrypts `data` in place and appends the tag.
    [[nodiscard]] virtual std::expected<void, CryptoError> seal(
        util::BytesMut& data, std::span<const std::uint8_t> additional_data) const = 0;
    // Opens `data` (ciphertext then tag) in place; the plaintext is the front of `data`.
    [[nodiscard]] virtual std::expected<std::span<std::uint8_t>, CryptoError> open(
        std::span<std::uint8_t> data, std::span<const std::uint8_t> additional_data) const = 0;
};

// The server's token key: every token is sealed under a key derived from it and the bytes
// the token is bound to.
class HandshakeTokenKey {
public:
    virtual ~HandshakeTokenKey() = default;

    [[nodiscard]] virtual std::unique_ptr<AeadKey> aead_from_hkdf(std::span<const std::uint8_t> random_bytes) const = 0;
};

}  // namespace hallet_proto::crypto

template <>
struct fmt::formatter<hallet_proto::crypto::CryptoError> : hallet_proto::coding::TextFormatter {
    auto format(hallet_proto::crypto::CryptoError, fmt::format_context& ctx) const -> decltype(ctx.out()) {
        return fmt::format_to(ctx.out(), "CryptoError");
    }
};

template <>
struct fmt::formatter<hallet_proto::crypto::UnsupportedVersion> : hallet_proto::coding::TextFormatter {
    auto format(hallet_proto::crypto::UnsupportedVersion, fmt::format_context& ctx) const -> decltype(ctx.out()) {
        return fmt::format_to(ctx.out(), "UnsupportedVersion");
    }
};

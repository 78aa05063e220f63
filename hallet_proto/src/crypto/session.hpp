#pragma once

// The keys the TLS session yields, as the rest of the QUIC core sees them: header
// protection and packet protection per encryption level, a local (sending) and a remote
// (receiving) half of each, and the primitives behind Retry tokens and reset tokens. The TLS
// binding (the hallet_proto_tls library) implements them over the TLS and crypto libraries,
// which the core itself never links.
//
// A key object belongs to one connection and is used under that connection's lock: the
// operations are `const` for their callers, but each key reuses one cipher context and one
// nonce buffer, so two threads must not use the same key at once.

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "hallet_proto/coding.hpp"
#include "hallet_proto/shared.hpp"
#include "hallet_proto/transport_error.hpp"
#include "hallet_proto/transport_parameters.hpp"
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

// The TLS side of one connection (the TLS binding implements it): drives the handshake
// and yields the keys of each level.
struct EarlyKeys {  // the 0-RTT keys, one direction
    std::unique_ptr<HeaderKey> header;
    std::unique_ptr<PacketKey> packet;
};

// Export of keying material failed (among the causes: an empty output, no handshake yet).
struct ExportKeyingMaterialError {
    friend bool operator==(ExportKeyingMaterialError, ExportKeyingMaterialError) = default;
};

// A server name that is neither a DNS name nor an IP literal.
struct InvalidServerName {
    std::string name;
    friend bool operator==(const InvalidServerName&, const InvalidServerName&) = default;
};
using StartSessionError = std::variant<UnsupportedVersion, InvalidServerName>;

class Session {
public:
    virtual ~Session() = default;

    // The Initial keys of `side` for the client's first destination CID, in this session's version.
    [[nodiscard]] virtual Keys initial_keys(std::span<const std::uint8_t> dst_cid, Side side) const = 0;
    // Absent until the peer's first flight is read; then the binding's own record (the TLS
    // binding's `HandshakeData`), recognised by its type.
    [[nodiscard]] virtual std::optional<std::any> handshake_data() const = 0;
    // The peer's certificates (a vector of DER byte vectors, end-entity first), when any.
    [[nodiscard]] virtual std::optional<std::any> peer_identity() const = 0;
    // The 0-RTT keys: sending on a client, receiving on a server.
    [[nodiscard]] virtual std::optional<EarlyKeys> early_crypto() const = 0;
    // Client only: whether the server took our early data.
    [[nodiscard]] virtual std::optional<bool> early_data_accepted() const = 0;
    [[nodiscard]] virtual bool is_handshaking() const = 0;
    // Whether the connection never starts a key update of its own and only answers the
    // peer's (the negotiated suite decides); false until the handshake data is known.
    [[nodiscard]] virtual bool leaves_key_updates_to_peer() const = 0;
    // Feeds received CRYPTO data; true exactly once, when the peer's first flight is readable.
    [[nodiscard]] virtual std::expected<bool, transport_error::Error> read_handshake(
        std::span<const std::uint8_t> data) = 0;
    // The peer's parameters; absent until received.
    [[nodiscard]] virtual std::expected<std::optional<transport_parameters::TransportParameters>,
                                        transport_error::Error>
    transport_parameters() const = 0;
    // Appends the current level's handshake bytes; the next level's keys when it is reached.
    [[nodiscard]] virtual std::optional<Keys> write_handshake(util::BytesMut& out) = 0;
    // The next generation of 1-RTT packet keys; absent before the 1-RTT keys exist.
    [[nodiscard]] virtual std::optional<KeyPair<std::unique_ptr<PacketKey>>> next_1rtt_keys() = 0;
    [[nodiscard]] virtual bool is_valid_retry(std::span<const std::uint8_t> original_dst_cid,
                                              std::span<const std::uint8_t> header,
                                              std::span<const std::uint8_t> payload) const = 0;
    [[nodiscard]] virtual std::expected<void, ExportKeyingMaterialError> export_keying_material(
        std::span<std::uint8_t> output, std::span<const std::uint8_t> label,
        std::span<const std::uint8_t> context) const = 0;
    // Client: the server's session tickets had their time. What was kept only to receive
    // them may go; a ticket that comes later is dropped.
    virtual void end_ticket_wait() {}
};

// Starts client sessions; shared read-only by the connections that use it.
class ClientConfig {
public:
    virtual ~ClientConfig() = default;

    [[nodiscard]] virtual std::expected<std::unique_ptr<Session>, StartSessionError> start_session(
        std::uint32_t version, std::string_view server_name,
        const transport_parameters::TransportParameters& params) const = 0;
};

// Starts server sessions and makes Initial keys and Retry tags for the endpoint.
class ServerConfig {
public:
    virtual ~ServerConfig() = default;

    [[nodiscard]] virtual std::expected<Keys, UnsupportedVersion> initial_keys(
        std::uint32_t version, std::span<const std::uint8_t> dst_cid) const = 0;
    // The Retry integrity tag of `packet` (the Retry packet without its tag).
    [[nodiscard]] virtual std::array<std::uint8_t, 16> retry_tag(std::uint32_t version,
                                                                 std::span<const std::uint8_t> original_dst_cid,
                                                                 std::span<const std::uint8_t> packet) const = 0;
    // `version` must be one the binding supports (the endpoint passes only those).
    [[nodiscard]] virtual std::unique_ptr<Session> start_session(
        std::uint32_t version, const transport_parameters::TransportParameters& params) const = 0;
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

#pragma once

// QUIC packet headers (RFC 9000 section 17, RFC 8999) and their protection (RFC 9001
// section 5.4). Reading takes two steps because the key that removes header protection is
// known only once the unprotected fields have been routed: `PartialDecode::make` reads the
// unprotected part of the first packet of a datagram and splits off the rest;
// `PartialDecode::finish` removes header protection and reads the packet number. Writing
// is `Header::encode`, which leaves the Length field zero, and `PartialEncode::finish`
// once the payload is in place.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "hallet_proto/coding.hpp"
#include "hallet_proto/crypto/session.hpp"
#include "hallet_proto/shared.hpp"
#include "hallet_proto/util/bytes.hpp"

namespace hallet_proto::packet {

// The three packet number spaces; 0-RTT and 1-RTT packets share Data.
enum class SpaceId : std::uint8_t { Initial = 0, Handshake = 1, Data = 2 };

enum class LongType : std::uint8_t { Handshake, ZeroRtt };

// A packet number as carried on the wire: its low 1 to 4 bytes.
class PacketNumber {
public:
    constexpr PacketNumber() noexcept = default;
    // `width` bytes (1 to 4) holding the low bits of `value`.
    constexpr PacketNumber(std::size_t width, std::uint64_t value) noexcept
        : width_(static_cast<std::uint8_t>(width)),
          value_(width >= 4 ? static_cast<std::uint32_t>(value)
                            : static_cast<std::uint32_t>(value & ((std::uint64_t{1} << (8 * width)) - 1))) {}
    // The shortest width that the peer can expand, given the largest number it acknowledged
    // (0 while nothing is). A number too far ahead stops the process.
    [[nodiscard]] static PacketNumber make(std::uint64_t number, std::uint64_t largest_acked);
    [[nodiscard]] static coding::Decoded<PacketNumber> decode(std::size_t width, coding::Reader& r) noexcept;

    [[nodiscard]] constexpr std::size_t len() const noexcept { return width_; }
    [[nodiscard]] constexpr std::uint32_t truncated() const noexcept { return value_; }
    void encode(util::BytesMut& out) const;
    // The full number closest to `expected` (the largest received + 1) with these low bits.
    [[nodiscard]] std::uint64_t expand(std::uint64_t expected) const noexcept;

    friend constexpr bool operator==(PacketNumber, PacketNumber) noexcept = default;

private:
    std::uint8_t width_ = 1;
    std::uint32_t value_ = 0;
};

using shared::ConnectionId;

struct InitialHeader {
    ConnectionId dst_cid;
    ConnectionId src_cid;
    util::Bytes token;
    PacketNumber number;
    std::uint32_t version = 0;
    friend bool operator==(const InitialHeader&, const InitialHeader&) = default;
};

struct LongHeader {
    LongType ty = LongType::Handshake;
    ConnectionId dst_cid;
    ConnectionId src_cid;
    PacketNumber number;
    std::uint32_t version = 0;
    friend bool operator==(const LongHeader&, const LongHeader&) = default;
};

// The token and the integrity tag travel as the payload.
struct RetryHeader {
    ConnectionId dst_cid;
    ConnectionId src_cid;
    std::uint32_t version = 0;
    friend bool operator==(const RetryHeader&, const RetryHeader&) = default;
};

struct ShortHeader {
    bool spin = false;
    bool key_phase = false;
    ConnectionId dst_cid;
    PacketNumber number;
    friend bool operator==(const ShortHeader&, const ShortHeader&) = default;
};

struct VersionNegotiateHeader {
    std::uint8_t random = 0;  // the low 7 bits of the first byte
    ConnectionId src_cid;
    ConnectionId dst_cid;
    friend bool operator==(const VersionNegotiateHeader&, const VersionNegotiateHeader&) = default;
};

// What `PartialEncode::finish` needs to know about a header it completes.
struct PartialEncode {
    std::size_t start = 0;       // the packet's first byte in the output buffer
    std::size_t header_len = 0;  // first byte through the packet number
    struct Number {
        std::size_t width;
        bool has_length;  // Initial, 0-RTT and Handshake carry a Length field
    };
    std::optional<Number> pn;  // absent for Retry and Version Negotiation

    // Completes the packet at `start` that runs to the end of `buf` (payload and room for the
    // tag appended): fills in Length, seals the payload, applies header protection. Packets
    // without a number need no keys; for the others, missing keys stop the process.
    void finish(util::BytesMut& buf, const crypto::HeaderKey* header_key, const crypto::PacketKey* packet_key,
                std::uint64_t number) const;
};

struct Header {
    std::variant<InitialHeader, LongHeader, RetryHeader, ShortHeader, VersionNegotiateHeader> value;

    // Appends the header with a zero Length field.
    [[nodiscard]] PartialEncode encode(util::BytesMut& out) const;

    [[nodiscard]] SpaceId space() const noexcept;
    [[nodiscard]] bool is_0rtt() const noexcept;
    [[nodiscard]] const ConnectionId& dst_cid() const noexcept;
    [[nodiscard]] std::optional<PacketNumber> number() const noexcept;
    [[nodiscard]] bool key_phase() const noexcept;
    [[nodiscard]] bool is_short() const noexcept { return std::holds_alternative<ShortHeader>(value); }

    friend bool operator==(const Header&, const Header&) = default;
};

// A long header's version is not in the supported list: the endpoint may answer with
// Version Negotiation to these ids.
struct UnsupportedVersion {
    ConnectionId source;
    ConnectionId destination;
    std::uint32_t version = 0;
    friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
};

struct InvalidHeader {
    std::string_view text;
    friend bool operator==(const InvalidHeader&, const InvalidHeader&) = default;
};

struct PacketDecodeError {
    std::variant<UnsupportedVersion, InvalidHeader> value;
    friend bool operator==(const PacketDecodeError&, const PacketDecodeError&) = default;
};

inline constexpr std::string_view kUnexpectedEnd = "unexpected end of packet";
inline constexpr std::string_view kFixedBitUnset = "fixed bit unset";
inline constexpr std::string_view kMalformedCid = "malformed cid";
inline constexpr std::string_view kTokenOutOfBounds = "token out of bounds";
inline constexpr std::string_view kTooShortForLength = "packet too short to contain payload length";
inline constexpr std::string_view kTooSmall = "packet too small";
inline constexpr std::string_view kTooShortForSample = "packet too short to extract header protection sample";

// A decoded packet: the header, its bytes with protection removed, and the payload still
// sealed (the receive path opens it in place).
struct Packet {
    Header header;
    util::Bytes header_data;
    util::BytesMut payload;
};

// A client's first Initial, as the endpoint hands it to a new connection.
struct InitialPacket {
    InitialHeader header;
    util::Bytes header_data;
    util::BytesMut payload;
    std::optional<util::Bytes> ppv2_header;  // the PROXY v2 header that came before it, if any
};

class PartialDecode {
public:
    struct Split;

    // Reads the unprotected part of the first packet of `datagram`. `local_cid_len` is the
    // length of the ids our generator makes (short headers carry no length); with
    // `grease_quic_bit` a clear fixed bit is accepted.
    [[nodiscard]] static std::expected<Split, PacketDecodeError> make(util::BytesMut datagram,
                                                                      std::size_t local_cid_len,
                                                                      std::span<const std::uint32_t> supported_versions,
                                                                      bool grease_quic_bit);

    // Removes header protection with the key of the packet's space and reads the packet
    // number. Retry and Version Negotiation need no key; the others without one stop the process.
    [[nodiscard]] std::expected<Packet, PacketDecodeError> finish(const crypto::HeaderKey* header_key) &&;

    [[nodiscard]] SpaceId space() const noexcept;
    [[nodiscard]] bool is_initial() const noexcept { return kind_ == Kind::Initial; }
    [[nodiscard]] bool is_0rtt() const noexcept { return kind_ == Kind::Long && long_type_ == LongType::ZeroRtt; }
    [[nodiscard]] bool has_long_header() const noexcept { return kind_ != Kind::Short; }
    [[nodiscard]] bool is_short() const noexcept { return kind_ == Kind::Short; }
    [[nodiscard]] bool is_retry() const noexcept { return kind_ == Kind::Retry; }
    [[nodiscard]] bool is_version_negotiate() const noexcept { return kind_ == Kind::VersionNegotiate; }
    [[nodiscard]] const ConnectionId& dst_cid() const noexcept { return dst_cid_; }
    // Long headers only (empty for short ones).
    [[nodiscard]] const ConnectionId& src_cid() const noexcept { return src_cid_; }
    // Long headers only (0 for short ones and Version Negotiation).
    [[nodiscard]] std::uint32_t version() const noexcept { return version_; }
    // An Initial's token (empty for other packets).
    [[nodiscard]] std::span<const std::uint8_t> token() const noexcept {
        return buf_.span().subspan(token_pos_, token_len_);
    }
    // The packet's bytes, still protected.
    [[nodiscard]] std::span<const std::uint8_t> data() const noexcept { return buf_.span(); }
    [[nodiscard]] std::size_t len() const noexcept { return buf_.size(); }

private:
    enum class Kind : std::uint8_t { Initial, Long, Retry, Short, VersionNegotiate };
    PartialDecode() = default;
    // Removes protection from the first byte and the packet number; returns the number.
    [[nodiscard]] std::expected<PacketNumber, PacketDecodeError> decrypt_header(const crypto::HeaderKey& key);

    Kind kind_ = Kind::Short;
    LongType long_type_ = LongType::Handshake;
    std::uint8_t first_ = 0;
    std::uint32_t version_ = 0;
    ConnectionId dst_cid_;
    ConnectionId src_cid_;
    std::size_t token_pos_ = 0;
    std::size_t token_len_ = 0;
    util::BytesMut buf_;   // exactly this packet
    std::size_t pos_ = 0;  // the first byte of the protected packet number (or of the payload)
};

// The first packet of a datagram, and what follows it (further coalesced packets).
struct PartialDecode::Split {
    PartialDecode first;
    std::optional<util::BytesMut> rest;
};

}  // namespace hallet_proto::packet

template <>
struct fmt::formatter<hallet_proto::packet::SpaceId> : hallet_proto::coding::TextFormatter {
    auto format(hallet_proto::packet::SpaceId space, fmt::format_context& ctx) const -> decltype(ctx.out()) {
        using hallet_proto::packet::SpaceId;
        return fmt::format_to(ctx.out(), "{}",
                              space == SpaceId::Initial     ? "Initial"
                              : space == SpaceId::Handshake ? "Handshake"
                                                            : "Data");
    }
};

// "unsupported version ff00001d" or "invalid header: <text>".
template <>
struct fmt::formatter<hallet_proto::packet::PacketDecodeError> : hallet_proto::coding::TextFormatter {
    auto format(const hallet_proto::packet::PacketDecodeError& e, fmt::format_context& ctx) const
        -> decltype(ctx.out());
};

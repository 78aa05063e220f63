#pragma once

// Identifiers every part of the QUIC core names: connection ids, stream ids with their
// direction and initiator, ECN codepoints, and the frame type code (here rather than in
// frame.hpp because transport errors name it too).

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "hallet_proto/coding.hpp"

namespace hallet_proto {

enum class Dir : std::uint8_t { Bi = 0, Uni = 1 };
enum class Side : std::uint8_t { Client = 0, Server = 1 };

[[nodiscard]] constexpr Side opposite(Side side) noexcept { return side == Side::Client ? Side::Server : Side::Client; }

// id = index * 4 + direction * 2 + initiator.
class StreamId {
public:
    constexpr StreamId() noexcept = default;
    constexpr explicit StreamId(std::uint64_t id) noexcept : id_(id) {}
    [[nodiscard]] static constexpr StreamId make(Side initiator, Dir dir, std::uint64_t index) noexcept {
        return StreamId(index << 2 | std::uint64_t{static_cast<std::uint8_t>(dir)} << 1 |
                        static_cast<std::uint8_t>(initiator));
    }

    [[nodiscard]] constexpr std::uint64_t value() const noexcept { return id_; }
    [[nodiscard]] constexpr Side initiator() const noexcept { return (id_ & 1) == 0 ? Side::Client : Side::Server; }
    [[nodiscard]] constexpr Dir dir() const noexcept { return (id_ & 2) == 0 ? Dir::Bi : Dir::Uni; }
    [[nodiscard]] constexpr std::uint64_t index() const noexcept { return id_ >> 2; }

    friend constexpr auto operator<=>(StreamId, StreamId) noexcept = default;

private:
    std::uint64_t id_ = 0;
};

// The ECN bits of a datagram's IP header; 00 (no codepoint) is an absent optional.
enum class EcnCodepoint : std::uint8_t { Ect0 = 0b10, Ect1 = 0b01, Ce = 0b11 };

}  // namespace hallet_proto

namespace hallet_proto::shared {

// Up to 20 bytes; the unused bytes are zero, so equal ids compare equal as arrays.
class ConnectionId {
public:
    static constexpr std::size_t kMaxSize = 20;

    constexpr ConnectionId() noexcept = default;
    // Copies at most 20 bytes; more stops the process.
    explicit ConnectionId(std::span<const std::uint8_t> bytes);
    // Reads `len` bytes. The caller checks first that len <= 20 and that the bytes are
    // there; otherwise the process stops.
    [[nodiscard]] static ConnectionId from_buf(coding::Reader& r, std::size_t len);

    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {bytes_.data(), len_}; }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
    [[nodiscard]] std::size_t size() const noexcept { return len_; }
    [[nodiscard]] bool empty() const noexcept { return len_ == 0; }

    friend constexpr bool operator==(const ConnectionId&, const ConnectionId&) noexcept = default;
    friend constexpr auto operator<=>(const ConnectionId&, const ConnectionId&) noexcept = default;

private:
    std::array<std::uint8_t, kMaxSize> bytes_{};
    std::uint8_t len_ = 0;
};

struct ConnectionIdHash {
    [[nodiscard]] std::size_t operator()(const ConnectionId& id) const noexcept;
};

}  // namespace hallet_proto::shared

// Stream ids key the per-stream maps; they are dense small integers already.
template <>
struct std::hash<hallet_proto::StreamId> {
    [[nodiscard]] std::size_t operator()(hallet_proto::StreamId id) const noexcept {
        return std::hash<std::uint64_t>{}(id.value());
    }
};

namespace hallet_proto::frame {

// A frame type code (RFC 9000 section 19 and its extensions), named by the constants below.
struct Type {
    std::uint64_t code = 0;

    static const Type PADDING, PING, ACK, ACK_ECN, RESET_STREAM, STOP_SENDING, CRYPTO, NEW_TOKEN, STREAM, MAX_DATA,
        MAX_STREAM_DATA, MAX_STREAMS_BIDI, MAX_STREAMS_UNI, DATA_BLOCKED, STREAM_DATA_BLOCKED, STREAMS_BLOCKED_BIDI,
        STREAMS_BLOCKED_UNI, NEW_CONNECTION_ID, RETIRE_CONNECTION_ID, PATH_CHALLENGE, PATH_RESPONSE, CONNECTION_CLOSE,
        APPLICATION_CLOSE, HANDSHAKE_DONE, IMMEDIATE_ACK, DATAGRAM, ACK_FREQUENCY;

    friend constexpr auto operator<=>(Type, Type) noexcept = default;
};

inline constexpr Type Type::PADDING{0x00}, Type::PING{0x01}, Type::ACK{0x02}, Type::ACK_ECN{0x03},
    Type::RESET_STREAM{0x04}, Type::STOP_SENDING{0x05}, Type::CRYPTO{0x06}, Type::NEW_TOKEN{0x07}, Type::STREAM{0x08},
    Type::MAX_DATA{0x10}, Type::MAX_STREAM_DATA{0x11}, Type::MAX_STREAMS_BIDI{0x12}, Type::MAX_STREAMS_UNI{0x13},
    Type::DATA_BLOCKED{0x14}, Type::STREAM_DATA_BLOCKED{0x15}, Type::STREAMS_BLOCKED_BIDI{0x16},
    Type::STREAMS_BLOCKED_UNI{0x17}, Type::NEW_CONNECTION_ID{0x18}, Type::RETIRE_CONNECTION_ID{0x19},
    Type::PATH_CHALLENGE{0x1a}, Type::PATH_RESPONSE{0x1b}, Type::CONNECTION_CLOSE{0x1c}, Type::APPLICATION_CLOSE{0x1d},
    Type::HANDSHAKE_DONE{0x1e}, Type::IMMEDIATE_ACK{0x1f}, Type::DATAGRAM{0x30}, Type::ACK_FREQUENCY{0xaf};

// The name of a code that has one ("PADDING"), or empty for STREAM, DATAGRAM and unknown codes
// when `single_only`; with `single_only` false the STREAM and DATAGRAM codes are named too.
[[nodiscard]] std::string_view type_name(Type ty, bool single_only) noexcept;

}  // namespace hallet_proto::frame

template <>
struct fmt::formatter<hallet_proto::Dir> : hallet_proto::coding::TextFormatter {
    auto format(hallet_proto::Dir dir, fmt::format_context& ctx) const -> decltype(ctx.out()) {
        const bool bi = dir == hallet_proto::Dir::Bi;
        return fmt::format_to(ctx.out(), "{}", debug ? (bi ? "Bi" : "Uni") : (bi ? "bidirectional" : "unidirectional"));
    }
};

template <>
struct fmt::formatter<hallet_proto::Side> : hallet_proto::coding::TextFormatter {
    auto format(hallet_proto::Side side, fmt::format_context& ctx) const -> decltype(ctx.out()) {
        return fmt::format_to(ctx.out(), "{}", side == hallet_proto::Side::Client ? "Client" : "Server");
    }
};

// "client bidirectional stream 0"; debug "StreamId(0)".
template <>
struct fmt::formatter<hallet_proto::StreamId> : hallet_proto::coding::TextFormatter {
    auto format(hallet_proto::StreamId id, fmt::format_context& ctx) const -> decltype(ctx.out()) {
        if (debug) return fmt::format_to(ctx.out(), "StreamId({})", id.value());
        return fmt::format_to(ctx.out(), "{} {}directional stream {}",
                              id.initiator() == hallet_proto::Side::Client ? "client" : "server",
                              id.dir() == hallet_proto::Dir::Bi ? "bi" : "uni", id.index());
    }
};

template <>
struct fmt::formatter<hallet_proto::EcnCodepoint> : hallet_proto::coding::TextFormatter {
    auto format(hallet_proto::EcnCodepoint ecn, fmt::format_context& ctx) const -> decltype(ctx.out()) {
        using hallet_proto::EcnCodepoint;
        return fmt::format_to(ctx.out(), "{}",
                              ecn == EcnCodepoint::Ect0   ? "Ect0"
                              : ecn == EcnCodepoint::Ect1 ? "Ect1"
                                                          : "Ce");
    }
};

// Lower-case hex without separators; debug "[1, 171, 2]".
template <>
struct fmt::formatter<hallet_proto::shared::ConnectionId> : hallet_proto::coding::TextFormatter {
    auto format(const hallet_proto::shared::ConnectionId& id, fmt::format_context& ctx) const -> decltype(ctx.out()) {
        auto out = ctx.out();
        if (!debug) {
            for (const std::uint8_t b : id.bytes()) out = fmt::format_to(out, "{:02x}", b);
            return out;
        }
        return fmt::format_to(out, "[{}]", fmt::join(id.bytes(), ", "));
    }
};

// The name ("PADDING"), or "<unknown 20>"; debug: the name of a single code, else "Type(0a)".
template <>
struct fmt::formatter<hallet_proto::frame::Type> : hallet_proto::coding::TextFormatter {
    auto format(hallet_proto::frame::Type ty, fmt::format_context& ctx) const -> decltype(ctx.out()) {
        const std::string_view name = hallet_proto::frame::type_name(ty, debug);
        if (!name.empty()) return fmt::format_to(ctx.out(), "{}", name);
        if (debug) return fmt::format_to(ctx.out(), "Type({:02x})", ty.code);
        return fmt::format_to(ctx.out(), "<unknown {:02x}>", ty.code);
    }
};

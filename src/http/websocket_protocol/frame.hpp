#pragma once

// RFC 6455 frames as bytes: opcodes, the limits we hold peers to, masking, frame headers
// and whole frames for either role, and the close code our side sends for a fault.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "http/websocket_protocol/message.hpp"

namespace kestrune::http::websocket_protocol {

// The role of our end: a server reads masked frames and writes plain ones, a client the
// other way round.
enum class Role { Client, Server };

// The side a role reads its messages from.
[[nodiscard]] constexpr Side peer_side(Role role) noexcept {
    return role == Role::Server ? Side::ClientSide : Side::ServerSide;
}

enum class Opcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// A client's messages until the server confirms its session, and afterwards; the
// server connection keeps the larger one.
inline constexpr std::size_t kInitialClientMessageLimit = 131072;
inline constexpr std::size_t kMessageLimit = 67108864;
// Peers refuse larger frames, so we neither accept nor send any.
inline constexpr std::size_t kFrameLimit = 16777216;
inline constexpr std::size_t kControlPayloadLimit = 125;
inline constexpr std::size_t kMaxFrameHeader = 14;

using MaskKey = std::array<std::uint8_t, 4>;

// XORs `bytes` with the key, the first byte taking key byte `offset % 4`; returns the
// offset for the bytes that follow.
std::size_t apply_mask(std::span<std::uint8_t> bytes, MaskKey key, std::size_t offset) noexcept;
// The same while copying `in` to `out` (same length, no overlap).
std::size_t copy_masked(std::uint8_t* out, const std::uint8_t* in, std::size_t length, MaskKey key,
                        std::size_t offset) noexcept;

// A fresh key from the TLS library's random generator (a client masks every frame with one).
[[nodiscard]] MaskKey random_mask_key();

// Writes a frame header (shortest length form) and returns its size.
std::size_t write_frame_header(std::span<std::uint8_t, kMaxFrameHeader> out, Opcode opcode, bool fin,
                               std::uint64_t length, const MaskKey* mask) noexcept;

// The opcode and payload a message is sent with; a close's payload is its code and reason.
[[nodiscard]] Opcode opcode_of(MessageKind kind) noexcept;
[[nodiscard]] std::string close_payload(const std::optional<CloseFrame>& close);

// The whole message as the frames `role` sends: one frame up to kFrameLimit, fragments of
// kFrameLimit above; masked with fresh keys for a client. Appended to `out`.
void append_message_frames(std::string& out, const Message& message, Role role);

// The close code that tells the peer why we drop it: 1009 for a message or frame over a
// limit, 1007 for text or a close reason that is not UTF-8, 1002 for other protocol faults.
[[nodiscard]] std::uint16_t close_code_for(std::error_code fault) noexcept;

}  // namespace kestrune::http::websocket_protocol

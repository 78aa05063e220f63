#pragma once

// The receiving half of the codec, without I/O: bytes in, whole messages out. It checks
// every frame against RFC 6455 and our limits before it keeps any of its payload, and
// grows a message only by the bytes that have arrived, never to a declared length.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "http/websocket_protocol/frame.hpp"
#include "http/websocket_protocol/message.hpp"
#include "http/websocket_protocol/utf8.hpp"

namespace kestrune::http::websocket_protocol {

// A message, nothing yet (the input is used up), or the fault as a WebSocket error code.
using ParseResult = std::expected<std::optional<Message>, std::error_code>;
// True when a message was written into the caller's message, false when the input is used
// up first; or the fault.
using ParseIntoResult = std::expected<bool, std::error_code>;

class FrameParser {
public:
    FrameParser(Role role, std::size_t max_message_size);

    // Applies to the frames whose headers arrive from now on.
    void set_max_message_size(std::size_t bytes) noexcept { max_message_ = bytes; }
    [[nodiscard]] std::size_t max_message_size() const noexcept { return max_message_; }

    // Consumes bytes from the front of `input` up to the end of the next whole message;
    // control messages come out as soon as their frame ends, also between the fragments
    // of a data message. After a fault every call returns that fault again.
    ParseResult parse(std::span<const std::uint8_t>& input);
    // The same, refilling `out` (its buffers are reused): a data message takes the payload
    // buffer of `out` when it starts and hands it back, filled, when it ends, so that a
    // caller that keeps one message reads without allocating, and an idle parser holds no
    // payload.
    ParseIntoResult parse_into(std::span<const std::uint8_t>& input, Message& out);

    // Inside the payload of a data frame, with no parsed input left over: room at the end
    // of the message being assembled for up to `limit` bytes of that payload, so that a
    // read lands there directly instead of in a buffer of its own. Empty elsewhere. The
    // room is filled by `payload_arrived(n)` (n at most its size); parse_into then goes on.
    [[nodiscard]] std::span<std::uint8_t> payload_room(std::size_t limit);
    // The first `n` bytes of the room arrived: unmasked and checked in place. Returns the
    // fault, if any (then every later call returns it too).
    std::optional<std::error_code> payload_arrived(std::size_t n);

    // True between frames of no message: nothing partial is held.
    [[nodiscard]] bool idle() const noexcept { return header_size_ == 0 && !in_payload_ && !in_message_; }

private:
    std::optional<std::error_code> check_header() noexcept;
    [[nodiscard]] std::size_t header_length() const noexcept;
    void append_payload(std::string& target, const std::uint8_t* bytes, std::size_t length);
    ParseIntoResult finish_frame(Message& out);
    std::unexpected<std::error_code> fail(std::error_code fault);
    std::optional<std::error_code> check_payload(std::size_t from);

    Role role_;
    std::size_t max_message_;
    std::error_code fault_;

    // The frame being read.
    std::array<std::uint8_t, kMaxFrameHeader> header_{};
    std::size_t header_size_ = 0;
    bool in_payload_ = false;
    Opcode opcode_ = Opcode::Binary;
    bool fin_ = false;
    bool masked_ = false;
    MaskKey key_{};
    std::size_t mask_offset_ = 0;
    std::uint64_t remaining_ = 0;

    // The data message being assembled from its fragments.
    bool in_message_ = false;
    Opcode message_opcode_ = Opcode::Binary;
    std::string message_;
    // The bytes of `message_` that its room holds beyond what arrived.
    std::size_t room_ = 0;
    Utf8Validator utf8_;
    // The payload of the control frame being read (at most 125 bytes).
    std::string control_;
};

}  // namespace kestrune::http::websocket_protocol

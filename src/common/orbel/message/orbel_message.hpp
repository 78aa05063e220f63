#pragma once

// One Orbel frame held in memory: header, body and padding in one contiguous buffer
// (the body is decoded in place from it), and the payload, if any, apart.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/errors/error.hpp"
#include "common/orbel/message/orbel_header.hpp"
#include "common/orbel/proto/setup.hpp"

namespace kestrune::common::message {

class OrbelMessage {
public:
    using Bytes = std::vector<std::uint8_t>;

    // Assembles a frame read from a transport. `buffer` must be exactly header, body and
    // padding (8 + B + padding bytes); the payload is not compared with the header's
    // payload length, the reader obtained exactly that many bytes. Takes both vectors;
    // they are released when it fails: "Message length mismatch: stated {}, actual {}".
    // Inline: it sits on every frame's path and is a length comparison and two moves.
    [[gnu::always_inline]] static errors::Result<OrbelMessage> create(const OrbelHeader& header, Bytes buffer,
                                                                      std::optional<Bytes> payload) {
        if (buffer.size() != header.buffer_length()) [[unlikely]] {
            return std::unexpected(length_mismatch(header.buffer_length(), buffer.size()));
        }
        return OrbelMessage(std::move(buffer), std::move(payload), header.body_length);
    }

    // The writer: frames a setup message with payload length 0 and no payload. The
    // encoding is written straight after the 8 reserved header bytes. A message whose
    // body and padding would exceed the frame limit is refused (MessageLengthTooBig),
    // because its peer would refuse the frame.
    static errors::Result<OrbelMessage> try_from(const proto::setup::ClientMessage& message);
    static errors::Result<OrbelMessage> try_from(const proto::setup::ServerMessage& message);

    // Header, body and padding.
    [[nodiscard]] const Bytes& buffer() const { return buffer_; }
    [[nodiscard]] const std::optional<Bytes>& payload() const { return payload_; }
    [[nodiscard]] std::size_t body_length() const { return body_length_; }
    [[nodiscard]] std::span<const std::uint8_t> body() const {
        return std::span<const std::uint8_t>(buffer_).subspan(kFrameHeaderLength, body_length_);
    }

    // Gives the bytes up for sending: the buffer, then the payload if any.
    [[nodiscard]] Bytes into_buffer() && { return std::move(buffer_); }
    [[nodiscard]] std::optional<Bytes> take_payload() { return std::exchange(payload_, std::nullopt); }

private:
    OrbelMessage(Bytes buffer, std::optional<Bytes> payload, std::size_t body_length)
        : buffer_(std::move(buffer)), payload_(std::move(payload)), body_length_(body_length) {}

    static errors::Result<OrbelMessage> write(const google::protobuf::MessageLite& message);
    // "Message length mismatch: stated {}, actual {}".
    [[gnu::cold]] static errors::Error length_mismatch(std::size_t expected, std::size_t actual);

    Bytes buffer_;
    std::optional<Bytes> payload_;
    std::size_t body_length_ = 0;
};

}  // namespace kestrune::common::message

#include "common/orbel/message/orbel_message.hpp"

#include <fmt/format.h>

#include "common/orbel/proto/codec.hpp"

namespace kestrune::common::message {

errors::Error OrbelMessage::length_mismatch(std::size_t expected, std::size_t actual) {
    return errors::Error(fmt::format("Message length mismatch: stated {}, actual {}", expected, actual));
}

errors::Result<OrbelMessage> OrbelMessage::try_from(const proto::setup::ClientMessage& message) {
    return write(message);
}

errors::Result<OrbelMessage> OrbelMessage::try_from(const proto::setup::ServerMessage& message) {
    return write(message);
}

errors::Result<OrbelMessage> OrbelMessage::write(const google::protobuf::MessageLite& message) {
    // A frame may be written before any was read (an abort of the gateway's own):
    // libprotobuf's complaints go to the logger from the first one on, never to stderr.
    proto::install_log_handler();
    // The size is known before anything is allocated, so an oversized message costs nothing.
    const std::size_t body_length = message.ByteSizeLong();
    const std::size_t padding = padding_for(body_length);
    if (body_length + padding > kMaxFrameContentLength) {
        return std::unexpected(errors::ParseError::message_length_too_big(
                                   fmt::format("Stated length are too big: body {}, payload 0", body_length))
                                   .into_error());
    }
    Bytes buffer(kFrameHeaderLength + body_length + padding, 0);
    std::uint8_t* const body = buffer.data() + kFrameHeaderLength;
    const std::uint8_t* const end = message.SerializeWithCachedSizesToArray(body);
    if (end != body + body_length) {
        return std::unexpected(
            errors::Error(fmt::format("encoder wrote {} bytes where {} were announced", end - body, body_length))
                .context("Failed to encode proto message"));
    }
    const auto b = static_cast<std::uint32_t>(body_length);
    buffer[0] = static_cast<std::uint8_t>(b);
    buffer[1] = static_cast<std::uint8_t>(b >> 8);
    buffer[2] = static_cast<std::uint8_t>(b >> 16);
    buffer[3] = static_cast<std::uint8_t>(b >> 24);
    return OrbelMessage(std::move(buffer), std::nullopt, body_length);
}

}  // namespace kestrune::common::message

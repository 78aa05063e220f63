/*
 * Builds one Orbel frame out of one or two WebSocket messages. read_next_message gets each through
 * read_next_websocket_message, and the header at the start of the first decides whether a second
 * is awaited. OrbelMessage::create then accepts or refuses the whole, and a failure at any step
 * leaves as a GatewayError.
 */
#include "http/websocket_messages/orbelreader/websocket_orbel_message_reader.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrune::http::orbelreader {

namespace {

namespace gw = common::gateway_errors;
using common::message::OrbelHeader;
using common::message::OrbelMessage;

GatewayError connection_ended() {
    return {gw::ConnectionClosed{gw::CloseReason::Closed}, std::nullopt, false,
            common::errors::Error("Error reading WebSocket message")};
}

GatewayError bad_input(gw::BadInputKind kind, common::errors::Error error) {
    return {gw::ConnectionTerminated{gw::BadInput{kind}}, std::nullopt, false, std::move(error)};
}

OrbelMessage::Bytes bytes_of(const message::Message& message) {
    return OrbelMessage::Bytes(message.payload.begin(), message.payload.end());
}

}  // namespace

boost::asio::awaitable<std::expected<message::Message, GatewayError>>
WebSocketOrbelMessageReader::read_next_websocket_message() {
    // Pings and pongs only break out of the switch, so the loop reads on; every other outcome
    // returns.
    for (;;) {
        auto read = co_await stream_.read();
        if (!read) co_return std::unexpected(message::to_gateway_error(stream_.side(), read.error()));
        if (!*read) co_return std::unexpected(connection_ended());
        message::Message& received = **read;
        switch (received.kind) {
            case message::MessageKind::Text:
            // received is a reference into read, so without the move the payload would be copied.
            case message::MessageKind::Binary: co_return std::move(received);
            case message::MessageKind::Close: co_return std::unexpected(connection_ended());
            case message::MessageKind::Ping:
            case message::MessageKind::Pong: break;
        }
    }
}

boost::asio::awaitable<std::expected<OrbelMessage, GatewayError>> WebSocketOrbelMessageReader::read_next_message() {
    auto first = co_await read_next_websocket_message();
    KESTRUNE_CO_TRY(first);
    // Refers into first, which has to stay whole until its bytes are copied below.
    const std::string& frame = first->payload;
    const auto header = OrbelHeader::from_buffer({reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()});
    if (!header) {
        co_return std::unexpected(
            bad_input(gw::BadInputKind::MessageHeader,
                      common::errors::Error(header.error().text()).context("Unable to parse ORBEL message header")));
    }
    std::optional<OrbelMessage::Bytes> payload;
    // With a stated length of zero no second message may be read: it would be the next frame's
    // header message, or a wait for one that never comes.
    if (header->payload_length != 0) {
        auto second = co_await read_next_websocket_message();
        KESTRUNE_CO_TRY(second);
        payload = bytes_of(*second);
    }
    // Sizes are not compared here; create gets the header with both parts, and its refusal becomes
    // BadInput.
    auto assembled = OrbelMessage::create(*header, bytes_of(*first), std::move(payload));
    if (!assembled) {
        co_return std::unexpected(bad_input(gw::BadInputKind::InvalidOrbelMessage,
                                            std::move(assembled.error()).context("Invalid ORBEL Message")));
    }
    co_return std::move(*assembled);
}

}  // namespace kestrune::http::orbelreader

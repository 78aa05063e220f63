#pragma once

// Whole Orbel frames from one WebSocket connection, read before the relay starts: the
// client's connection request and the server's response to it. A frame travels as one
// message holding header, body and padding, then, when the header states a payload, one
// more message holding the payload. Text and binary are read alike; pings and pongs are
// skipped (the connection answers pings itself).
//
// A close from the peer ends the read as the end of the stream does, so that a closing
// peer's reason never passes for a request or a response.
//
// The reader borrows the connection for its reads and keeps nothing between them; a read
// abandoned after the header message lost that message.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "common/gateway_errors/gateway_error.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/message/orbel_message_reader.hpp"
#include "http/websocket_messages/message/message_stream.hpp"

namespace kestrune::http::orbelreader {

using common::gateway_errors::GatewayError;

class WebSocketOrbelMessageReader final : public common::message::OrbelMessageReader<GatewayError> {
public:
    explicit WebSocketOrbelMessageReader(message::MessageStream& stream) : stream_(stream) {}

    // The next frame. Failures: the connection's error (classified by its side); its end or
    // a close, ConnectionClosed(Closed) without side, "Error reading WebSocket message"; a
    // first message shorter than 8 bytes or stating lengths above the frame limit,
    // BadInput(MessageHeader) "Unable to parse ORBEL message header"; one that is not
    // exactly header, body and padding, BadInput(InvalidOrbelMessage) "Invalid ORBEL Message".
    boost::asio::awaitable<std::expected<common::message::OrbelMessage, GatewayError>> read_next_message() override;

    // The next text or binary message, with the failures above.
    boost::asio::awaitable<std::expected<message::Message, GatewayError>> read_next_websocket_message();

private:
    message::MessageStream& stream_;
};

}  // namespace kestrune::http::orbelreader

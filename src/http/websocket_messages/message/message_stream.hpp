#pragma once

// One WebSocket message of either connection of a WebSocket path, and one open connection
// behind one interface, so that the Orbel reader, the splicer and the relay hold the
// client connection (accepted, server role) and the server connection (opened by the
// connector, client role) alike.
//
// Both roles share one message type: a message read on one connection is sent on the other
// as it is, keeping its kind, payload, close code (any number) and reason. A message's
// side is the connection it was read from; the relay's own pings towards the client carry
// ClientSide. Both roles share one error type too: the WebSocket layer's error code, which
// `to_gateway_error` classifies by the connection it came from.

#include <cstddef>
#include <memory>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/gateway_errors/gateway_error.hpp"
#include "http/websocket_protocol/message.hpp"
#include "http/websocket_protocol/websocket_stream.hpp"

namespace kestrune::http::message {

using websocket_protocol::CloseFrame;
using websocket_protocol::Message;
using websocket_protocol::MessageKind;
// A message, the end of the stream (no message), or the connection's error.
using common::gateway_errors::Side;
using websocket_protocol::ReadIntoResult;
using websocket_protocol::ReadResult;

// The error of a connection as the gateway classifies it: the client connection's by the
// HTTP server's rules (ClientSide), the server connection's by the WebSocket client's
// (ServerSide).
[[nodiscard]] common::gateway_errors::GatewayError to_gateway_error(Side connection, std::error_code code);

class MessageStream {
public:
    virtual ~MessageStream() = default;

    // The next message of any kind (pings are answered by the connection and still
    // delivered), none once the connection ended cleanly, or the connection's error. A
    // message larger than the current limit is an error.
    virtual boost::asio::awaitable<ReadResult> read() = 0;
    // Waits for its turn, writes the message whole and returns when it is written out.
    virtual boost::asio::awaitable<std::error_code> send(Message message) = 0;
    // The same two on a message the caller keeps, for a loop that allocates nothing per
    // message: read_into refills `message` (true: a message, false: the clean end), reusing
    // its buffers; send_in_place sends it as it is, and may change its payload meanwhile
    // (a client masks it). `message` must outlive the operation. By default they go
    // through read() and send().
    virtual boost::asio::awaitable<ReadIntoResult> read_into(Message& message);
    virtual boost::asio::awaitable<std::error_code> send_in_place(Message& message);
    // Ends the connection after closes went both ways (a client gives the server a
    // second to close first).
    virtual boost::asio::awaitable<std::error_code> close() = 0;
    // From now on, a received message larger than `bytes` is refused.
    virtual void set_max_message_size(std::size_t bytes) = 0;
    // The connection the messages come from: ClientSide for the client connection.
    [[nodiscard]] virtual Side side() const = 0;
};

// A MessageStream over our WebSocket layer.
template <websocket_protocol::Role kRole, class Stream>
class WebSocketMessageStream final : public MessageStream {
public:
    using Socket = websocket_protocol::WebSocketStream<kRole, Stream>;

    explicit WebSocketMessageStream(Socket socket) : socket_(std::move(socket)) {}

    boost::asio::awaitable<ReadResult> read() override { return socket_.read(); }
    boost::asio::awaitable<std::error_code> send(Message message) override { return socket_.send(std::move(message)); }
    boost::asio::awaitable<ReadIntoResult> read_into(Message& message) override { return socket_.read_into(message); }
    boost::asio::awaitable<std::error_code> send_in_place(Message& message) override {
        return socket_.send_in_place(message);
    }
    boost::asio::awaitable<std::error_code> close() override { return socket_.close(); }
    void set_max_message_size(std::size_t bytes) override { socket_.set_max_message_size(bytes); }
    [[nodiscard]] Side side() const override { return websocket_protocol::peer_side(kRole); }

    // The WebSocket layer, for what lies below it (the TCP socket whose statistics are read).
    Socket& socket() noexcept { return socket_; }

private:
    Socket socket_;
};

template <websocket_protocol::Role kRole, class Stream>
std::unique_ptr<MessageStream> make_message_stream(websocket_protocol::WebSocketStream<kRole, Stream> socket) {
    return std::make_unique<WebSocketMessageStream<kRole, Stream>>(std::move(socket));
}

}  // namespace kestrune::http::message

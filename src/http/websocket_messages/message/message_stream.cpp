/*
 * Sorts a connection's error by its side, and supplies the in-place read and send through read()
 * and send() for streams that do not override them.
 */
#include "http/websocket_messages/message/message_stream.hpp"

namespace kestrune::http::message {

common::gateway_errors::GatewayError to_gateway_error(Side connection, std::error_code code) {
    using common::gateway_errors::GatewayError;
    return connection == Side::ClientSide ? GatewayError::from_web_filter_error(code)
                                          : GatewayError::from_websocket_error(code);
}

boost::asio::awaitable<ReadIntoResult> MessageStream::read_into(Message& message) {
    auto read_one = co_await read();
    if (!read_one) co_return std::unexpected(read_one.error());
    if (!*read_one) co_return false;
    // Replaces the caller's buffers; an error or the clean end leaves message untouched.
    message = std::move(**read_one);
    co_return true;
}

boost::asio::awaitable<std::error_code> MessageStream::send_in_place(Message& message) {
    // Leaves message moved-from, to be refilled before its next use.
    co_return co_await send(std::move(message));
}

}  // namespace kestrune::http::message

/*
 * Turns an error code into a gateway error: the client side goes through `from_web_filter_error`,
 * any other side through `from_websocket_error`.
 */
#include "http/message/message_stream.hpp"

namespace kestrune::http::message {

common::gateway_errors::GatewayError to_gateway_error(Side connection, std::error_code code) {
    using common::gateway_errors::GatewayError;
    return connection == Side::ClientSide ? GatewayError::from_web_filter_error(code)
                                          : GatewayError::from_websocket_error(code);
}

}  // namespace kestrune::http::message

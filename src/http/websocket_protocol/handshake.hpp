#pragma once

// The opening handshake of both roles. The server answers an upgrade request that the
// HTTP layer parsed with its 101; the client builds its request and checks the answer.
// We never negotiate an extension; a subprotocol is only echoed by the server.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "common/gateway_errors/gateway_error.hpp"

namespace kestrune::http::websocket_protocol {

namespace beast_http = boost::beast::http;

using UpgradeRequest = beast_http::request<beast_http::empty_body>;
using UpgradeResponse = beast_http::response<beast_http::empty_body>;

// Refusals of a 101 that carry no WebSocket error code of their own.
enum class HandshakeError {
    UnexpectedExtension = 1,    // the server named an extension; we offer none
    UnexpectedSubprotocol = 2,  // the server chose a subprotocol we did not offer
};
[[nodiscard]] const std::error_category& handshake_category() noexcept;
[[nodiscard]] std::error_code make_error_code(HandshakeError error) noexcept;

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: base64 of the SHA-1 of the key and the
// protocol's fixed GUID.
[[nodiscard]] std::string accept_key(std::string_view key);
// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
[[nodiscard]] std::string make_client_key();

// Server: the 101 for a request that asks for a WebSocket upgrade (GET, HTTP/1.1, Upgrade
// websocket, Connection upgrade, a 16-byte key, version 13), with the first
// Sec-WebSocket-Protocol value of the request copied as it is, no extension and no
// Server header. A request that is no valid upgrade gives the WebSocket handshake error.
[[nodiscard]] std::expected<UpgradeResponse, std::error_code> make_upgrade_response(
    const beast_http::request_header<>& request);

// Client: the upgrade request for `target` on `host` (the Host value, with its port when
// not the default), headers in the order Host, Connection, Upgrade,
// Sec-WebSocket-Version, Sec-WebSocket-Key; callers append their own after them.
[[nodiscard]] UpgradeRequest make_upgrade_request(std::string_view host, std::string_view target, std::string_view key);

// Client: checks the server's answer to a request sent with `key` and offering
// `offered_protocols`: anything but 101 is websocket::error::upgrade_declined; then the
// Upgrade and Connection tokens, the accept key (no_sec_accept, bad_sec_accept), no
// extension and no subprotocol that was not offered (HandshakeError). Success is an empty code.
[[nodiscard]] std::error_code check_upgrade_response(const beast_http::response_header<>& response,
                                                     std::string_view key,
                                                     std::span<const std::string> offered_protocols = {});

// A failed opening handshake towards a server, classified: an answer other than 101 is
// Internal, a 101 we refuse (key, tokens, extension, subprotocol) is the server's protocol
// error, and a transport failure is what it is for any WebSocket operation.
[[nodiscard]] common::gateway_errors::GatewayError handshake_failure(std::error_code failure);

}  // namespace kestrune::http::websocket_protocol

template <>
struct std::is_error_code_enum<kestrune::http::websocket_protocol::HandshakeError> : std::true_type {};

/*
 * Checks both halves of the WebSocket opening handshake without a connection, on request and
 * response objects alone. The server half turns an UpgradeRequest into a 101 or an error code; the
 * client half builds the request and judges the answer against its key and the subprotocols it
 * offered. The refusal tests start from a good message, change one thing and expect the code that
 * belongs to it. On the client's side handshake_failure then turns that code into a GatewayError.
 */
#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>

#include <string>
#include <system_error>
#include <vector>

#include "common/gateway_errors/gateway_error.hpp"
#include "http/websocket_protocol/handshake.hpp"

namespace kestrune::http::websocket_protocol {
namespace {

namespace websocket = boost::beast::websocket;
using beast_http::field;

// This and kAccept belong together: the accept value is computed from the key, so one can't be
// changed without the other.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

UpgradeRequest browser_request() {
    UpgradeRequest request = make_upgrade_request("gw.example:8443", "/ws", kKey);
    // Offers an extension and two subprotocols on top of what make_upgrade_request sets, so that
    // the answer's handling of both can be seen.
    request.set(field::sec_websocket_extensions, "permessage-deflate; client_max_window_bits");
    request.set(field::sec_websocket_protocol, "alpha, beta");
    return request;
}

// The 101 copies the protocol line as it is, offers no extension and names no server.
TEST(WebSocketHandshake, ServerAnswersAnUpgradeWith101) {
    const auto response = make_upgrade_response(browser_request());
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->result_int(), 101);
    EXPECT_EQ((*response)[field::upgrade], "websocket");
    EXPECT_EQ((*response)[field::connection], "Upgrade");
    EXPECT_EQ((*response)[field::sec_websocket_accept], kAccept);
    EXPECT_EQ((*response)[field::sec_websocket_protocol], "alpha, beta");
    EXPECT_EQ(response->count(field::sec_websocket_extensions), 0U);
    EXPECT_EQ(response->count(field::server), 0U);
}

TEST(WebSocketHandshake, ServerRefusesRequestsThatAreNoUpgrade) {
    struct Case {
        const char* name;
        void (*spoil)(UpgradeRequest&);
        websocket::error expected;
    };
    // A Connection header without the upgrade token and an Upgrade header naming another protocol
    // have separate codes. version(10) is Beast's number for HTTP/1.0. The short key "abc=" is
    // base64 for 2 bytes, where a key stands for 16.
    const std::vector<Case> cases = {
        {"POST", [](UpgradeRequest& r) { r.method(beast_http::verb::post); }, websocket::error::bad_method},
        {"HTTP/1.0", [](UpgradeRequest& r) { r.version(10); }, websocket::error::bad_http_version},
        {"no upgrade token", [](UpgradeRequest& r) { r.set(field::connection, "keep-alive"); },
         websocket::error::no_connection_upgrade},
        {"other protocol", [](UpgradeRequest& r) { r.set(field::upgrade, "h2c"); },
         websocket::error::no_upgrade_websocket},
        {"no key", [](UpgradeRequest& r) { r.erase(field::sec_websocket_key); }, websocket::error::no_sec_key},
        {"short key", [](UpgradeRequest& r) { r.set(field::sec_websocket_key, "abc="); },
         websocket::error::bad_sec_key},
        {"version 8", [](UpgradeRequest& r) { r.set(field::sec_websocket_version, "8"); },
         websocket::error::bad_sec_version},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so that no change carries over to the next.
        UpgradeRequest request = browser_request();
        c.spoil(request);
        const auto response = make_upgrade_response(request);
        ASSERT_FALSE(response) << c.name;
        EXPECT_EQ(response.error(), std::error_code(boost::system::error_code(c.expected))) << c.name;
    }
}

TEST(WebSocketHandshake, ClientRequestHeadersInOrder) {
    const UpgradeRequest request = make_upgrade_request("[2001:db8::1]:8443", "/web/ws", kKey);
    EXPECT_EQ(request.target(), "/web/ws");
    std::vector<std::string> lines;
    // Beast iterates over fields in the order they were inserted, so the comparison fixes the
    // order of the headers as well as their values. The IPv6 host has to keep its brackets and
    // port.
    for (const auto& f : request) lines.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
    EXPECT_EQ(lines,
              (std::vector<std::string>{"Host: [2001:db8::1]:8443", "Connection: Upgrade", "Upgrade: websocket",
                                        "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: " + std::string(kKey)}));
    // Base64 writes 16 bytes as 24 characters: six groups of four, the last one padded. Two calls
    // in a row have to give different keys.
    EXPECT_EQ(make_client_key().size(), 24U);
    EXPECT_NE(make_client_key(), make_client_key());
}

// What the client accepts from a server, and how each refusal is classified: an answer
// other than 101 is Internal, a 101 we refuse is the server's protocol error.
TEST(WebSocketHandshake, ClientChecksTheAnswer) {
    // A 101 in HTTP/1.1 that passes the check unchanged; each case gets its own and alters it.
    const auto accepted = [] {
        UpgradeResponse response{beast_http::status::switching_protocols, 11};
        response.set(field::upgrade, "websocket");
        response.set(field::connection, "Upgrade");
        response.set(field::sec_websocket_accept, kAccept);
        return response;
    };
    struct Case {
        const char* name;
        void (*change)(UpgradeResponse&);
        std::error_code expected;
        // Stays empty for the accepted answers, whose pass through the loop ends before the kind
        // is compared.
        const char* kind = "";
    };
    // Beast's codes need this step through a boost error_code, while the HandshakeError values in
    // the table convert to std::error_code directly.
    const auto ws_code = [](websocket::error e) { return std::error_code(boost::system::error_code(e)); };
    const std::vector<Case> cases = {
        {"accepted", [](UpgradeResponse&) {}, {}},
        {"offered protocol", [](UpgradeResponse& r) { r.set(field::sec_websocket_protocol, "alpha"); }, {}},
        {"403", [](UpgradeResponse& r) { r.result(beast_http::status::forbidden); },
         ws_code(websocket::error::upgrade_declined), "Internal"},
        {"no accept", [](UpgradeResponse& r) { r.erase(field::sec_websocket_accept); },
         ws_code(websocket::error::no_sec_accept), "ConnectionTerminated(BadInput(ServerProtocol))"},
        {"wrong accept", [](UpgradeResponse& r) { r.set(field::sec_websocket_accept, "AAAA"); },
         ws_code(websocket::error::bad_sec_accept), "ConnectionTerminated(BadInput(ServerProtocol))"},
        {"no upgrade", [](UpgradeResponse& r) { r.erase(field::upgrade); }, ws_code(websocket::error::no_upgrade),
         "ConnectionTerminated(BadInput(ServerProtocol))"},
        {"extension", [](UpgradeResponse& r) { r.set(field::sec_websocket_extensions, "permessage-deflate"); },
         HandshakeError::UnexpectedExtension, "ConnectionTerminated(BadInput(ServerProtocol))"},
        {"protocol not offered", [](UpgradeResponse& r) { r.set(field::sec_websocket_protocol, "beta"); },
         HandshakeError::UnexpectedSubprotocol, "ConnectionTerminated(BadInput(ServerProtocol))"},
    };
    // With only "alpha" offered, an answer naming "alpha" passes and one naming "beta" is refused.
    // An answer that names no subprotocol passes too.
    const std::vector<std::string> offered = {"alpha"};
    for (const auto& c : cases) {
        UpgradeResponse response = accepted();
        c.change(response);
        const std::error_code verdict = check_upgrade_response(response, kKey, offered);
        EXPECT_EQ(verdict, c.expected) << c.name;
        // An empty error_code means accepted, and there is no failure to classify.
        if (!verdict) continue;
        const auto error = handshake_failure(verdict);
        EXPECT_EQ(common::gateway_errors::debug_text(error.kind()), c.kind) << c.name;
        EXPECT_EQ(error.side(), common::gateway_errors::Side::ServerSide) << c.name;
    }
}

}  // namespace
}  // namespace kestrune::http::websocket_protocol

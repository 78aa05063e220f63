/*
 * Builds and checks the HTTP messages that open a WebSocket connection, for both ends. A server
 * hands a parsed request to make_upgrade_response and gets the 101 or the first fault found. A
 * client makes one key, passes it to make_upgrade_request and again, with the server's answer, to
 * check_upgrade_response, since the expected accept value is derived from that key. Faults travel
 * as std::error_code, in Beast's WebSocket category or in the small category defined here, and
 * handshake_failure turns such a code into a GatewayError. No state is kept between calls beyond
 * constants built on first use.
 */
#include "http/websocket_protocol/handshake.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "common/pem/pem.hpp"

namespace kestrune::http::websocket_protocol {
namespace {

namespace websocket = boost::beast::websocket;
using beast_http::field;

// What is wrong with an upgrade request or response, as Beast names it.
std::error_code upgrade_fault(websocket::error e) { return boost::system::error_code(e); }

// Gives the HandshakeError values a category of their own, so that they can share std::error_code
// with Beast's codes and still be told apart by category in handshake_failure.
class HandshakeCategory final : public std::error_category {
public:
    [[nodiscard]] const char* name() const noexcept override { return "kestrune.websocket_handshake"; }
    [[nodiscard]] std::string message(int value) const override {
        switch (static_cast<HandshakeError>(value)) {
            case HandshakeError::UnexpectedExtension:
                return "The WebSocket handshake accepted an extension not offered";
            case HandshakeError::UnexpectedSubprotocol:
                return "The WebSocket handshake chose a subprotocol not offered";
        }
        // An error_code can pair this category with any int, so values outside the enum, 0
        // included, end here.
        return "Unknown WebSocket handshake error";
    }
};

// Case-insensitive token search in a comma-separated header value.
bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        // For "keep-alive, Upgrade" the first pass finds the comma at 10 and compares
        // "keep-alive"; the second trims " Upgrade" to "Upgrade", which matches "upgrade". Items
        // are compared whole, so "upgrades" would not match.
        const auto comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (std::ranges::equal(item, token, [](char a, char b) {
                // The casts matter because std::tolower is undefined for a negative char, and
                // header bytes may be above 0x7F.
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return true;
        }
        // The last item has no comma. Without this exit npos + 1 would wrap to 0, nothing would be
        // removed and the loop would never end.
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

const std::error_category& handshake_category() noexcept {
    // Categories compare by address, so every code must refer to this one object; the test in
    // handshake_failure relies on it.
    static const HandshakeCategory category;
    return category;
}

// Found by argument-dependent lookup when a HandshakeError converts to std::error_code, as in the
// returns of check_upgrade_response. The enum starts at 1 because a code of value 0 reads as
// success.
std::error_code make_error_code(HandshakeError error) noexcept {
    return {static_cast<int>(error), handshake_category()};
}

std::string accept_key(std::string_view key) {
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    // The key goes in as its base64 text, not decoded to the 16 bytes behind it.
    std::string input(key);
    input += kGuid;
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
    return common::tls::encode_base64(digest);
}

std::string make_client_key() {
    std::array<std::uint8_t, 16> nonce{};
    // RAND_bytes returns 1 only on success; on failure this throws, so the zeroed nonce is never
    // sent as a key.
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
        throw std::runtime_error("the system's random source failed");
    }
    // 16 bytes are five groups of three and one byte over: 20 characters plus 4 ending in "==",
    // the 24 that make_upgrade_response asks for.
    return common::tls::encode_base64(nonce);
}

std::expected<UpgradeResponse, std::error_code> make_upgrade_response(const beast_http::request_header<>& request) {
    // Beast writes a version as major * 10 + minor, so 11 is HTTP/1.1. The checks run in a fixed
    // order and the first failure decides the code returned.
    if (request.version() != 11) return std::unexpected(upgrade_fault(websocket::error::bad_http_version));
    if (request.method() != beast_http::verb::get) return std::unexpected(upgrade_fault(websocket::error::bad_method));
    if (request.find(field::host) == request.end()) return std::unexpected(upgrade_fault(websocket::error::no_host));
    const auto connection = request.find(field::connection);
    if (connection == request.end()) return std::unexpected(upgrade_fault(websocket::error::no_connection));
    // Connection is a list, and clients may send "keep-alive, Upgrade", so the token is searched
    // for rather than the whole value compared.
    if (!has_token(connection->value(), "upgrade"))
        return std::unexpected(upgrade_fault(websocket::error::no_connection_upgrade));
    const auto upgrade = request.find(field::upgrade);
    if (upgrade == request.end()) return std::unexpected(upgrade_fault(websocket::error::no_upgrade));
    if (!has_token(upgrade->value(), "websocket"))
        return std::unexpected(upgrade_fault(websocket::error::no_upgrade_websocket));
    const auto key = request.find(field::sec_websocket_key);
    if (key == request.end()) return std::unexpected(upgrade_fault(websocket::error::no_sec_key));
    // A key is 16 bytes in base64: 24 characters ending in "==".
    if (key->value().size() != 24 || !key->value().ends_with("==")) {
        return std::unexpected(upgrade_fault(websocket::error::bad_sec_key));
    }
    const auto version = request.find(field::sec_websocket_version);
    if (version == request.end()) return std::unexpected(upgrade_fault(websocket::error::no_sec_version));
    if (version->value() != "13") return std::unexpected(upgrade_fault(websocket::error::bad_sec_version));

    UpgradeResponse response{beast_http::status::switching_protocols, 11};
    response.set(field::upgrade, "websocket");
    response.set(field::connection, "Upgrade");
    response.set(field::sec_websocket_accept, accept_key(key->value()));
    // Copied as the client wrote its first line, neither checked nor narrowed.
    if (const auto protocol = request.find(field::sec_websocket_protocol); protocol != request.end()) {
        response.set(field::sec_websocket_protocol, protocol->value());
    }
    return response;
}

UpgradeRequest make_upgrade_request(std::string_view host, std::string_view target, std::string_view key) {
    UpgradeRequest request{beast_http::verb::get, target, 11};
    // Beast keeps fields in the order they are inserted, so reordering these calls changes the
    // header order on the wire.
    request.set(field::host, host);
    request.set(field::connection, "Upgrade");
    request.set(field::upgrade, "websocket");
    request.set(field::sec_websocket_version, "13");
    request.set(field::sec_websocket_key, key);
    return request;
}

std::error_code check_upgrade_response(const beast_http::response_header<>& response, std::string_view key,
                                       std::span<const std::string> offered_protocols) {
    // Comes first so that an ordinary HTTP answer, such as a 403, is reported as declined and not
    // as a 101 lacking its Upgrade header.
    if (response.result() != beast_http::status::switching_protocols)
        return upgrade_fault(websocket::error::upgrade_declined);
    const auto upgrade = response.find(field::upgrade);
    if (upgrade == response.end()) return upgrade_fault(websocket::error::no_upgrade);
    if (!has_token(upgrade->value(), "websocket")) return upgrade_fault(websocket::error::no_upgrade_websocket);
    const auto connection = response.find(field::connection);
    if (connection == response.end()) return upgrade_fault(websocket::error::no_connection);
    if (!has_token(connection->value(), "upgrade")) return upgrade_fault(websocket::error::no_connection_upgrade);
    const auto accept = response.find(field::sec_websocket_accept);
    if (accept == response.end()) return upgrade_fault(websocket::error::no_sec_accept);
    // Compared exactly, since case carries meaning in base64; `key` must be the very text sent in
    // the request.
    if (accept->value() != accept_key(key)) return upgrade_fault(websocket::error::bad_sec_accept);
    if (response.find(field::sec_websocket_extensions) != response.end()) return HandshakeError::UnexpectedExtension;
    if (const auto protocol = response.find(field::sec_websocket_protocol); protocol != response.end()) {
        // The value must equal one offered name exactly, case included. With nothing offered, any
        // subprotocol is refused; a 101 that names none passes even when some were offered.
        const bool offered = std::ranges::any_of(offered_protocols,
                                                 [&](const std::string& p) { return p == protocol->value(); });
        if (!offered) return HandshakeError::UnexpectedSubprotocol;
    }
    return {};
}

common::gateway_errors::GatewayError handshake_failure(std::error_code failure) {
    namespace gateway_errors = common::gateway_errors;
    // Comparing a code with this condition asks the code's category, so one test covers the Beast
    // codes that count as a failed handshake. HandshakeError codes are not among them and are
    // matched by category instead.
    static const std::error_condition kHandshakeFailed = boost::system::error_condition(
        websocket::condition::handshake_failed);
    // Singled out ahead of the condition test, so that a declined upgrade goes to
    // from_websocket_error with the transport failures and is not blamed on the server's protocol.
    const bool declined = failure == upgrade_fault(websocket::error::upgrade_declined);
    if (!declined && (failure.category() == handshake_category() || failure == kHandshakeFailed)) {
        return {gateway_errors::ConnectionTerminated{
                    gateway_errors::BadInput{gateway_errors::BadInputKind::ServerProtocol}},
                gateway_errors::Side::ServerSide, false, common::errors::Error(failure)};
    }
    return gateway_errors::GatewayError::from_websocket_error(failure);
}

}  // namespace kestrune::http::websocket_protocol

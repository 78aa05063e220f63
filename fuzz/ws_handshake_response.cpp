// A server's answer to our upgrade request, as bytes from the network: the HTTP header is
// parsed with its size limit, then checked the way a client decides whether it may talk
// WebSocket on the connection. Whatever passes is a 101 with the right accept key and
// nothing we did not offer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/websocket_protocol/handshake.hpp"

namespace {

namespace beast_http = boost::beast::http;
namespace ws = kestrune::http::websocket_protocol;

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
    static const std::vector<std::string> kOffered = {"alpha"};

    beast_http::response_parser<beast_http::empty_body> parser;
    parser.header_limit(41000);
    parser.skip(true);  // a 101 has no body; we stop at the header
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_header_done()) return 0;
    const auto& response = parser.get();
    const std::error_code verdict = ws::check_upgrade_response(response, kKey, kOffered);
    if (!verdict) {
        check(response.result_int() == 101);
        check(response[beast_http::field::sec_websocket_accept] == ws::accept_key(kKey));
        check(response.find(beast_http::field::sec_websocket_extensions) == response.end());
        const auto protocol = response.find(beast_http::field::sec_websocket_protocol);
        check(protocol == response.end() || protocol->value() == "alpha");
    }
    return 0;
}

// HTTP/1.1 request heads as a client sends them, read with the serving's parser settings
// (a head of 64 KiB, a body cut at the tree's limit), then through the rules the serving
// applies before any route: the framing and target checks, the upgrade predicate and the
// reply to a refused head.
// - A refused head always gets 400 or 431, with a framed head text.
// - An accepted head has a target the routes take: a path that starts with "/" (or "*"
//   for OPTIONS), and a body within the limit unless marked too large.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "http/server/filter_tree.hpp"
#include "http/server/http1_serving.hpp"

namespace {

namespace beast_http = boost::beast::http;
using namespace kestrune::http::server;

void check(bool condition) {
    if (!condition) std::abort();
}

void refuse(const boost::system::error_code& code) {
    auto reply = refusal_for(code);
    if (!reply) return;
    const unsigned status = reply->head.result_int();
    check(status == 400 || status == 431);
    check(serialise_head(*reply).ends_with("\r\n\r\n"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    detail::RequestParser parser;
    parser.header_limit(kMaxRequestHead);
    parser.eager(false);
    boost::system::error_code code;
    std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), code);
    if (code == beast_http::error::need_more) return 0;
    if (code) {
        refuse(code);
        return 0;
    }
    if (!parser.is_header_done()) return 0;
    const auto& head = parser.get();
    const auto target = parse_target(head.method(), head.target());
    if (ambiguous_framing(head) || !target) {
        refuse(beast_http::make_error_code(beast_http::error::bad_target));
        return 0;
    }
    check(target->path.starts_with('/') || (target->path == "*" && head.method() == beast_http::verb::options));
    check(target->path.find('?') == std::string::npos);
    (void)is_websocket_upgrade(head);

    // The body, as the serving reads it: within the limit, or marked too large.
    const auto length = parser.content_length();
    if (length && *length > kMaxRequestBody) return 0;
    parser.body_limit(kMaxRequestBody);
    auto rest = bytes.substr(used);
    while (!parser.is_done() && !rest.empty()) {
        used = parser.put(boost::asio::buffer(rest.data(), rest.size()), code);
        if (code == beast_http::error::need_more) break;
        if (code == beast_http::error::body_limit) return 0;
        if (code) {
            refuse(code);
            return 0;
        }
        if (used == 0) break;
        rest.remove_prefix(used);
    }
    check(parser.get().body().size() <= kMaxRequestBody);
    return 0;
}

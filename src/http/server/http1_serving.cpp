#include "http/server/http1_serving.hpp"

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>

namespace kestrune::http::server {

namespace beast_http = boost::beast::http;

std::string serialise_head(Reply& reply) {
    auto& head = reply.head;
    const bool framed = is_chunked(head) || head.find(beast_http::field::content_length) != head.end();
    const bool may_have_body = head.result_int() >= 200 && head.result() != beast_http::status::no_content &&
                               head.result() != beast_http::status::not_modified;
    if (!framed && may_have_body) {
        // A body of unknown length goes chunked, so that the connection can stay open.
        if (std::holds_alternative<std::monostate>(reply.body)) {
            head.set(beast_http::field::content_length, "0");
        } else {
            head.set(beast_http::field::transfer_encoding, "chunked");
        }
    }
    std::string text = fmt::format("HTTP/{}.{} {} {}\r\n", head.version() / 10, head.version() % 10, head.result_int(),
                                   std::string_view(head.reason()));
    for (const auto& field : head) {
        text.append(field.name_string());
        text.append(": ");
        text.append(field.value());
        text.append("\r\n");
    }
    text.append("\r\n");
    return text;
}

std::optional<Reply> refusal_for(const boost::system::error_code& code) {
    if (code == beast_http::error::header_limit)
        return empty_reply(beast_http::status::request_header_fields_too_large, 11);
    if (code.category() != beast_http::make_error_code(beast_http::error::bad_target).category()) return std::nullopt;
    if (code == beast_http::error::end_of_stream || code == beast_http::error::partial_message ||
        code == beast_http::error::need_more || code == beast_http::error::body_limit) {
        return std::nullopt;
    }
    return empty_reply(beast_http::status::bad_request, 11);
}

bool ambiguous_framing(const beast_http::request_header<>& head) {
    return head.find(beast_http::field::content_length) != head.end() &&
           head.find(beast_http::field::transfer_encoding) != head.end();
}

}  // namespace kestrune::http::server

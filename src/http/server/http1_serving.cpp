#include "http/server/http1_serving.hpp"

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "http/server/header_list.hpp"

namespace kestrune::http::server {

namespace beast_http = boost::beast::http;

std::string serialise_head(Reply& reply) {
    std::string text;
    serialise_head(reply, text);
    return text;
}

void serialise_head(Reply& reply, std::string& out) {
    auto& head = reply.head;
    const bool framed = is_chunked(head) || has_field(head, beast_http::field::content_length);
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
    out.clear();
    // "HTTP/1.1 404 Not Found\r\n", digit by digit for the usual version and status.
    const unsigned version = head.version();
    const unsigned status = head.result_int();
    if (version < 100 && status >= 100 && status <= 999) {
        char line[] = "HTTP/1.1 200 ";
        line[5] = static_cast<char>('0' + version / 10);
        line[7] = static_cast<char>('0' + version % 10);
        line[9] = static_cast<char>('0' + status / 100);
        line[10] = static_cast<char>('0' + status / 10 % 10);
        line[11] = static_cast<char>('0' + status % 10);
        out.append(line, sizeof line - 1);
    } else {
        fmt::format_to(std::back_inserter(out), "HTTP/{}.{} {} ", version / 10, version % 10, status);
    }
    out.append(head.reason());
    out.append("\r\n");
    for (const auto& field : head) {
        out.append(field.name_string());
        out.append(": ");
        out.append(field.value());
        out.append("\r\n");
    }
    out.append("\r\n");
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

bool framing_refused(const beast_http::request_header<>& head, bool chunked) {
    bool encoded = false;
    std::size_t chunked_codings = 0;
    bool ends_chunked = false;
    for (const auto& field : head) {
        if (field.name() != beast_http::field::transfer_encoding) continue;
        encoded = true;
        // All the lines make one list; empty items and the blanks around items are no codings.
        (void)any_list_item(field.value(), [&](std::string_view coding) {
            ends_chunked = boost::beast::iequals(coding, "chunked");
            if (ends_chunked) ++chunked_codings;
            return false;
        });
    }
    if (!encoded) return false;
    if (has_field(head, beast_http::field::content_length) || head.version() < 11) return true;
    return !ends_chunked || chunked_codings != 1 || !chunked;
}

boost::system::error_code admit_head(beast_http::request_header<>& head, bool chunked) {
    if (framing_refused(head, chunked)) return beast_http::make_error_code(beast_http::error::bad_transfer_encoding);
    if (!normalise_target(head)) return beast_http::make_error_code(beast_http::error::bad_target);
    return {};
}

}  // namespace kestrune::http::server

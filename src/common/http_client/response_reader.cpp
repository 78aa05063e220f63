#include "common/http_client/response_reader.hpp"

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace kestrune::common::http_client {

namespace http = boost::beast::http;

constexpr std::size_t kShortestChunkedBody = 5;

class ResponseReader::Parser : public http::basic_parser<false> {
public:
    explicit Parser(bool head_request) {
        header_limit(static_cast<std::uint32_t>(kHeadLimit));
        body_limit(boost::none);  // the caller caps what it keeps
        skip(head_request);
    }

    unsigned status_ = 0;
    unsigned version_ = 0;
    http::fields fields_;
    std::string body_;
    bool status_too_low_ = false;
    bool chunk_seen_ = false;

private:
    void on_request_impl(http::verb /*method*/, boost::beast::string_view /*method_str*/,
                         boost::beast::string_view /*target*/, int /*version*/, boost::beast::error_code& ec) override {
        ec = http::error::bad_method;
    }
    void on_response_impl(int code, boost::beast::string_view /*reason*/, int version,
                          boost::beast::error_code& ec) override {
        // The parser takes any three digits; a status below 100 is no HTTP status.
        if (code < 100) {
            status_too_low_ = true;
            ec = http::error::bad_status;
            return;
        }
        status_ = static_cast<unsigned>(code);
        version_ = static_cast<unsigned>(version);
    }
    void on_field_impl(http::field /*name*/, boost::beast::string_view name, boost::beast::string_view value,
                       boost::beast::error_code& /*ec*/) override {
        fields_.insert(name, value);
    }
    void on_header_impl(boost::beast::error_code& /*ec*/) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& /*length*/,
                           boost::beast::error_code& /*ec*/) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& /*ec*/) override {
        body_.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t /*size*/, boost::beast::string_view /*extensions*/,
                              boost::beast::error_code& /*ec*/) override {
        chunk_seen_ = true;
    }
    std::size_t on_chunk_body_impl(std::uint64_t /*remain*/, boost::beast::string_view body,
                                   boost::beast::error_code& /*ec*/) override {
        body_.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(boost::beast::error_code& /*ec*/) override {}
};

ResponseReader::ResponseReader(bool head_request) : parser_(std::make_unique<Parser>(head_request)) {}
ResponseReader::ResponseReader(ResponseReader&&) noexcept = default;
ResponseReader& ResponseReader::operator=(ResponseReader&&) noexcept = default;
ResponseReader::~ResponseReader() = default;

errors::Result<std::size_t> ResponseReader::feed(std::string_view bytes) {
    std::size_t used = 0;
    while (used < bytes.size() && !parser_->is_done()) {
        const bool had_head = parser_->is_header_done();
        // The parser takes a chunked body that opens with its last chunk only whole: given
        // "0\r\n" and then one byte more, it fails an internal check. Every such body
        // ("0\r\n\r\n" at least) is five bytes or more, so wait for five.
        if (had_head && parser_->chunked() && !parser_->chunk_seen_ && bytes.size() - used < kShortestChunkedBody) {
            break;
        }
        boost::beast::error_code ec;
        const std::size_t n = parser_->put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        used += n;
        if (ec == http::error::need_more) {
            // What the parser needs whole (a head, a chunk line, the trailers) stays
            // within the head limit, so that a peer cannot make us buffer without end.
            if (bytes.size() - used > kHeadLimit) return errors::fail("response element longer than 65536 bytes");
            break;
        }
        if (parser_->status_too_low_) return errors::fail("status code below 100");
        if (ec) return std::unexpected(errors::Error(std::error_code(ec)));
        // Hand the head over before any body.
        if (!had_head && parser_->is_header_done()) break;
        if (n == 0) break;
    }
    return used;
}

errors::Result<void> ResponseReader::feed_eof() {
    boost::beast::error_code ec;
    parser_->put_eof(ec);
    if (ec) return std::unexpected(errors::Error(std::error_code(ec)));
    return {};
}

bool ResponseReader::head_done() const { return parser_->is_header_done(); }
bool ResponseReader::done() const { return parser_->is_done(); }
unsigned ResponseReader::status() const { return parser_->status_; }
unsigned ResponseReader::version() const { return parser_->version_; }
std::optional<std::uint64_t> ResponseReader::content_length() const {
    if (!parser_->is_header_done()) return std::nullopt;
    if (const auto length = parser_->content_length()) return *length;
    return std::nullopt;
}
bool ResponseReader::keep_alive() const { return parser_->keep_alive(); }
boost::beast::http::fields ResponseReader::take_headers() { return std::exchange(parser_->fields_, {}); }
std::string ResponseReader::take_body() { return std::exchange(parser_->body_, {}); }

}  // namespace kestrune::common::http_client

#include <algorithm>
#include <memory>
#include <utility>

#include "http/server/http_serving.hpp"

namespace kestrune::http::server {

namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

// A piece of a file read for one DATA run: the frame size, so that a stream waiting on
// its window holds little.
constexpr std::size_t kFilePiece = 16 * 1024;

class ProxiedBody final : public h2::BodySource {
public:
    explicit ProxiedBody(common::http_client::ResponseBody body) : body_(std::move(body)) {}
    asio::awaitable<common::errors::Result<std::optional<std::string>>> next() override {
        co_return co_await body_.next_chunk();
    }

private:
    common::http_client::ResponseBody body_;
};

class FileBody final : public h2::BodySource {
public:
    FileBody(StaticBody body, asio::any_io_executor pool) : body_(std::move(body)), pool_(std::move(pool)) {}
    asio::awaitable<common::errors::Result<std::optional<std::string>>> next() override {
        if (body_.remaining == 0) co_return std::nullopt;
        std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(body_.remaining, kFilePiece)), '\0');
        auto read = co_await read_static_body(pool_, body_, std::span<char>(piece));
        KESTRUNE_CO_TRY(read);
        piece.resize(*read);
        co_return piece;
    }

private:
    StaticBody body_;
    asio::any_io_executor pool_;
};

asio::awaitable<h2::Response> answer_stream(FilterTree& tree, h2::Request& request, bool body_too_large) {
    // HTTP/2 has no upgrade (its framing refuses these fields; this keeps it so).
    request.erase(beast_http::field::connection);
    request.erase(beast_http::field::upgrade);
    // The HTTP/2 layer does not hold every ":path" to the origin form; the routes read no other.
    if (!normalise_target(request))
        co_return h2::Response{empty_reply(beast_http::status::bad_request, 20).head, nullptr};
    auto reply = co_await tree.dispatch(request, body_too_large);
    h2::Response response{std::move(reply.head), nullptr};
    if (auto* proxied = std::get_if<common::http_client::ResponseBody>(&reply.body)) {
        response.body = std::make_unique<ProxiedBody>(std::move(*proxied));
    } else if (auto* file = std::get_if<StaticBody>(&reply.body); file != nullptr && file->remaining > 0) {
        response.body = std::make_unique<FileBody>(std::move(*file), tree.blocking_pool());
    }
    co_return response;
}

}  // namespace

h2::SessionLimits h2_limits() {
    h2::SessionLimits limits;
    limits.max_request_body = kMaxRequestBody;
    return limits;
}

h2::StreamHandler h2_stream_handler(FilterTree& tree) {
    return [&tree](h2::Request& request, bool body_too_large) { return answer_stream(tree, request, body_too_large); };
}

}  // namespace kestrune::http::server

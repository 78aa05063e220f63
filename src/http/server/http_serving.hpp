#pragma once

// What a connection speaks, told by its first bytes: HTTP/2 when they are the client
// connection preface, else HTTP/1.1, which is given the bytes read. Both answer with the
// connection's filter tree; a failure's outer text names the library that served it.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/h2/session.hpp"
#include "http/server/http1_serving.hpp"

namespace kestrune::http::server {

// HTTP/2's limits over the tree's: the request body limit is the tree's.
[[nodiscard]] h2::SessionLimits h2_limits();

// Each HTTP/2 stream answered by `tree`. A stream is never an upgrade: its request
// reaches the WebSocket route's predicate without the HTTP/1.1 upgrade fields.
[[nodiscard]] h2::StreamHandler h2_stream_handler(FilterTree& tree);

// The first read's room: enough for the head of a usual request, which HTTP/1.1 then
// parses without reading again.
inline constexpr std::size_t kFirstRead = 4096;

template <class Stream>
boost::asio::awaitable<ServingResult> serve_http(Stream& stream, FilterTree& tree,
                                                 std::chrono::steady_clock::duration request_deadline,
                                                 common::sync::Clock clock, boost::asio::any_io_executor pool) {
    namespace asio = boost::asio;
    constexpr auto preface = h2::kClientPreface;
    boost::beast::flat_buffer first;
    const auto read_so_far = [&first] {
        return std::string_view(static_cast<const char*>(first.data().data()), first.size());
    };
    // Reads until the bytes differ from the preface or hold all of it.
    while (first.size() < preface.size() && preface.starts_with(read_so_far())) {
        auto [code, size] = co_await detail::read_some(stream, first.prepare(kFirstRead));
        if (code) {
            if (first.size() == 0 && detail::peer_left(code)) co_return ServingResult{};
            break;  // HTTP/1.1 meets the error again and tells it
        }
        first.commit(size);
    }
    if (!read_so_far().starts_with(preface)) {
        auto served = co_await serve_http1(stream, tree, request_deadline, clock, std::move(pool), std::move(first));
        if (!served) served.error().error = std::move(served.error().error).context("Beast HTTP serving error");
        co_return served;
    }
    h2::ReadSome read_some = [&stream](asio::mutable_buffer into) {
        return stream.async_read_some(into, asio::as_tuple(asio::use_awaitable));
    };
    h2::WriteAll write_all = [&stream](asio::const_buffer bytes) {
        return asio::async_write(stream, bytes, asio::as_tuple(asio::use_awaitable));
    };
    // Named: a coroutine's prvalue arguments are destroyed twice by this compiler.
    std::string after_preface(read_so_far().substr(preface.size()));
    auto handler = h2_stream_handler(tree);
    auto limits = h2_limits();
    // As for HTTP/1.1's later requests: a request whole within the idle time-out.
    limits.request_deadline = request_deadline;
    limits.clock = clock;
    auto served = co_await h2::serve(std::move(read_some), std::move(write_all), std::move(after_preface),
                                     std::move(handler), std::move(limits));
    if (!served) co_return std::unexpected(ServingFailure{std::move(served.error().error), served.error().io});
    co_return ServingResult{};
}

}  // namespace kestrune::http::server

// A connection's first bytes choose its protocol: the HTTP/2 client preface, even split
// over two reads, gives HTTP/2 (with what followed it in the same read); a byte that
// differs hands everything read to HTTP/1.1.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "http/server/http_serving.hpp"
#include "routeless_tree.hpp"
#include "support/manual_timer.hpp"
#include "support/run_async.hpp"
#include "support/socket_pair.hpp"

namespace kestrune::http::server {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

TEST(HttpServing, FirstBytesChooseTheProtocol) {
    // An empty SETTINGS frame: what a client sends after the preface.
    const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
    struct Case {
        const char* name;
        std::vector<std::string> writes;  // each read by the server before the next is sent
        std::string reply_start;
        std::optional<std::string> failure;  // none: the serving ends with success
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1", {"HEAD / HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n"}, "HTTP/1.1 404 Not Found\r\n", {}},
        {"HTTP/1.1, head over two reads",
         {"HEAD / HTTP/1.1\r\nHo", "st: gw\r\nConnection: close\r\n\r\n"},
         "HTTP/1.1 404 Not Found\r\n",
         {}},
        {"HTTP/1.1 sharing the preface's first bytes",
         {"PRI * HTTP/1.1\r\nHost: gw\r\n\r\n"},
         "HTTP/1.1 400 Bad Request\r\n",
         "Beast HTTP serving error: bad target"},
        // The server's SETTINGS frame: length 18 (three settings), type 4, stream 0.
        {"HTTP/2, preface and SETTINGS in one read",
         {std::string(h2::kClientPreface) + settings},
         std::string("\x00\x00\x12\x04\x00", 5),
         {}},
        {"HTTP/2, preface split",
         {"PRI * HTTP/2.0\r\n", "\r\nSM\r\n\r\n" + settings},
         std::string("\x00\x00\x12\x04\x00", 5),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoutelessConnection connection;
        auto& [io, client, served, ready, lifeguard, tree] = connection;
        std::optional<ServingResult> result;
        asio::any_io_executor pool = io.get_executor();
        asio::co_spawn(io, serve_http(served, tree, seconds(60), testing::manual_clock(), std::move(pool)),
                       [&](const std::exception_ptr&, ServingResult outcome) { result = std::move(outcome); });
        for (const auto& bytes : c.writes) {
            asio::write(client, asio::buffer(bytes));
            ASSERT_TRUE(testing::run_until(io, [&] { return served.available() == 0 || result.has_value(); }));
        }
        std::string reply(c.reply_start.size(), '\0');
        bool read = false;
        asio::async_read(client, asio::buffer(reply), [&](auto, auto) { read = true; });
        ASSERT_TRUE(testing::run_until(io, [&] { return read; }));
        EXPECT_EQ(reply, c.reply_start);
        client.close();
        ASSERT_TRUE(testing::run_until(io, [&] { return result.has_value(); }));
        EXPECT_EQ(result->has_value() ? std::optional<std::string>() : result->error().error.alternate(), c.failure);
    }
}

}  // namespace
}  // namespace kestrune::http::server

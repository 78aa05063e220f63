// HTTP/1.1 serving on a plain socket pair: a later request must arrive whole within the
// idle time-out of its first byte, however the client trickles it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "http/server/http1_serving.hpp"
#include "routeless_tree.hpp"
#include "support/manual_timer.hpp"
#include "support/run_async.hpp"
#include "support/socket_pair.hpp"

namespace kestrune::http::server {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;
using testing::ManualClock;
using testing::ManualTimer;

TEST(Http1Serving, ALaterRequestMustArriveWithinTheIdleTimeOut) {
    ManualClock::reset();
    RoutelessConnection connection;
    auto& [io, client, served, ready, lifeguard, tree] = connection;
    std::optional<ServingResult> result;
    asio::co_spawn(io,
                   serve_http1(served, tree, seconds(60), testing::manual_sleep,
                               common::collections::Clock{&testing::manual_steady_now}, io.get_executor()),
                   [&](const std::exception_ptr&, ServingResult served_result) { result = std::move(served_result); });

    // The first request is answered and the connection kept; the second one starts.
    asio::write(client, asio::buffer(std::string_view("HEAD / HTTP/1.1\r\nHost: gw\r\n\r\nHEAD / HT")));
    asio::streambuf answer;
    bool answered = false;
    asio::async_read_until(client, answer, "\r\n\r\n", [&](auto, auto) { answered = true; });
    ASSERT_TRUE(testing::run_until(io, [&] { return answered; }));
    EXPECT_TRUE(std::string(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()))
                    .starts_with("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));

    // Bytes keep coming, so the idle stream would never fire; the head deadline does.
    ASSERT_TRUE(testing::run_until(io, [] { return ManualTimer::waits_pending() == 1; }));
    ManualClock::advance(seconds(59));
    asio::write(client, asio::buffer(std::string_view("TP/1.1\r\n")));
    io.restart();
    io.poll();
    EXPECT_FALSE(result.has_value());
    ManualClock::advance(seconds(1));
    ASSERT_TRUE(testing::run_until(io, [&] { return result.has_value(); }));
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().error.alternate(), "request timed out");
}

}  // namespace
}  // namespace kestrune::http::server

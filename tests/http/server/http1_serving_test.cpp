// HTTP/1.1 serving on a plain socket pair: a later request must arrive whole within the
// idle time-out of its first byte, however the client trickles it. Replies as they are sent.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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
    asio::co_spawn(io, serve_http1(served, tree, seconds(60), testing::manual_clock(), io.get_executor()),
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

// A stream that keeps each write it is given as one send.
class RecordingStream {
public:
    using executor_type = asio::any_io_executor;
    explicit RecordingStream(asio::io_context& io) : executor_(io.get_executor()) {}
    [[nodiscard]] executor_type get_executor() const { return executor_; }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        std::string bytes(asio::buffer_size(buffers), '\0');
        asio::buffer_copy(asio::buffer(bytes), buffers);
        sends.push_back(std::move(bytes));
        return asio::post(executor_,
                          asio::append(std::forward<Token>(token), boost::system::error_code(), sends.back().size()));
    }

    std::vector<std::string> sends;

private:
    executor_type executor_;
};

// A proxied body of the given pieces, failing after `fail_after` of them when set.
class PiecesSource final : public common::http_client::ResponseBody::Source {
public:
    PiecesSource(std::vector<std::string> pieces, std::optional<std::size_t> fail_after)
        : pieces_(std::move(pieces)), fail_after_(fail_after) {}
    asio::awaitable<common::errors::Result<std::optional<std::string>>> next_chunk() override {
        if (fail_after_ && next_ == *fail_after_) co_return common::errors::fail("target response body stalled");
        if (next_ == pieces_.size()) co_return std::optional<std::string>();
        co_return std::optional<std::string>(pieces_[next_++]);
    }
    [[nodiscard]] std::optional<std::uint64_t> content_length() const override { return std::nullopt; }

private:
    std::vector<std::string> pieces_;
    std::optional<std::size_t> fail_after_;
    std::size_t next_ = 0;
};

// A proxied reply's head leaves with the body's first piece in one send; alone only when
// the body fails first or has no piece, and a chunked body's end rides with nothing else.
TEST(Http1Serving, AProxiedReplysHeadGoesOutWithItsFirstPiece) {
    const struct {
        const char* name;
        bool chunked;
        std::vector<std::string> pieces;
        std::optional<std::size_t> fail_after;
        std::vector<std::string> sends;  // "H" stands for the head
    } cases[] = {
        {"one piece", false, {"hello"}, std::nullopt, {"Hhello"}},
        {"two pieces", false, {"ab", "", "cd"}, std::nullopt, {"Hab", "cd"}},
        {"no piece", false, {}, std::nullopt, {"H"}},
        {"chunked", true, {"ab", "cdef"}, std::nullopt, {"H2\r\nab\r\n", "4\r\ncdef\r\n", "0\r\n\r\n"}},
        {"chunked, no piece", true, {}, std::nullopt, {"H0\r\n\r\n"}},
        {"fails first", false, {"ab"}, 0, {"H"}},
        {"fails after a piece", true, {"ab", "cd"}, 1, {"H2\r\nab\r\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        RecordingStream stream(io);
        Reply reply{{}, common::http_client::ResponseBody(std::make_unique<PiecesSource>(c.pieces, c.fail_after)), {}};
        reply.head.result(200);
        reply.head.version(11);
        if (c.chunked) {
            reply.head.set(boost::beast::http::field::transfer_encoding, "chunked");
        } else {
            reply.head.set(boost::beast::http::field::content_length, "9");
        }
        Reply copy{reply.head, {}, {}};
        const std::string head = serialise_head(copy);
        const auto written = testing::run_async(io, detail::write_reply(stream, reply, io.get_executor()));
        EXPECT_EQ(written.has_value(), !c.fail_after.has_value());
        std::vector<std::string> expected;
        for (const auto& send : c.sends) expected.push_back(send.starts_with("H") ? head + send.substr(1) : send);
        EXPECT_EQ(stream.sends, expected);
    }
}

}  // namespace
}  // namespace kestrune::http::server

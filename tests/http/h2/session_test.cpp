// The HTTP/2 session glue without I/O: a client session's bytes in, the stream tasks on
// the test's io_context, the answers out; and the serving over a socket pair.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "h2_test_client.hpp"
#include "http/h2/session.hpp"
#include "support/manual_timer.hpp"
#include "support/run_async.hpp"
#include "support/socket_pair.hpp"

namespace kestrune::http::h2 {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;
using testing::TestClient;

// What a handler saw of one request.
struct Seen {
    std::string method;
    std::string target;
    std::string host;
    std::string cookie;
    std::string body;
    // Passed to the handler along with the request. When it is set, the tests expect `body` to be
    // empty, so an oversized body does not reach the handler.
    bool too_large = false;
};

// Counts its own end: a handler's state that a reset must release.
struct Held {
    // Keeps a pointer to the caller's counter, so the counter must outlive the object. Copying is
    // deleted because a copy would add a second count for one handler.
    explicit Held(int& released) : released_(&released) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { ++*released_; }
    int* released_;
};

// A body of `count` pieces of `size` bytes, filled with 'b'. Handing out a piece raises the
// caller's counter, which lets a test see how far the session has read ahead of what the client
// received.
class Pieces final : public BodySource {
public:
    Pieces(int count, std::size_t size, int& pulled) : left_(count), size_(size), pulled_(&pulled) {}
    asio::awaitable<common::errors::Result<std::optional<std::string>>> next() override {
        // An empty optional ends the body. This call leaves the counter alone, so a fully read
        // "/pieces" answer counts 20, not 21.
        if (left_ == 0) co_return std::nullopt;
        --left_;
        ++*pulled_;
        co_return std::string(size_, 'b');
    }

private:
    int left_;
    std::size_t size_;
    int* pulled_;
};

class Session : public ::testing::Test {
protected:
    // Answers "/wait" never (until cancelled), "/pieces" with twenty 4 KiB pieces, any
    // other path 200 "ok" (413 when its body was too large).
    StreamHandler handler() {
        // The lambda is no coroutine itself: it returns the coroutine of answer(), whose frame
        // keeps the fixture pointer and the request reference. The lambda object may go away while
        // a request waits, but the fixture and the request may not.
        return [this](Request& request, bool too_large) -> asio::awaitable<Response> {
            return answer(request, too_large);
        };
    }

    asio::awaitable<Response> answer(Request& request, bool too_large) {
        const auto field = [&](boost::beast::http::field name) {
            const auto found = request.find(name);
            return found == request.end() ? std::string() : std::string(found->value());
        };
        seen_.push_back({std::string(request.method_string()), std::string(request.target()),
                         field(boost::beast::http::field::host), field(boost::beast::http::field::cookie),
                         std::string(request.body().begin(), request.body().end()), too_large});
        Response response;
        if (request.target() == "/wait") {
            // Lives in the coroutine frame across the wait. A cancelled wait throws through
            // use_awaitable, the unwinding destroys `held`, and released_ goes up by one; the
            // lines that build the answer are not reached.
            const Held held(released_);
            asio::steady_timer forever(co_await asio::this_coro::executor,
                                       std::chrono::steady_clock::time_point::max());
            co_await forever.async_wait(asio::use_awaitable);
        }
        response.head.result(too_large ? 413 : 200);
        if (request.target() == "/pieces") {
            response.body = std::make_unique<Pieces>(20, 4096, pulled_);
        } else if (!too_large) {
            // One piece of two bytes. A too-large request to a path other than "/pieces" takes
            // neither branch, so no body source is set for its 413.
            response.body = std::make_unique<Pieces>(1, 2, pulled_);
        }
        co_return response;
    }

    // Moves bytes both ways, running the stream tasks, until nothing moves.
    void exchange(TestClient& client, ServerSession& session) {
        // One round carries the client's bytes in, runs the tasks they woke and carries the
        // answers back. What the client says to those answers, such as window updates, goes in the
        // next round, so the exchange is over only when a round moved nothing in either direction.
        for (int round = 0; round < 10000; ++round) {
            const auto to_server = client.output();
            if (!to_server.empty()) (void)session.receive(to_server);
            kestrune::testing::run_ready(io_);
            const auto to_client = session.take_output(1 << 20);
            if (to_client && !to_client->empty()) client.input(*to_client);
            if (to_server.empty() && (!to_client || to_client->empty())) return;
        }
        // FAIL() returns from this helper alone; the calling test goes on to its own checks.
        FAIL() << "the exchange never settled";
    }

    void stop(ServerSession& session) { kestrune::testing::run_async(io_, session.stop_streams()); }

    asio::io_context io_;
    std::vector<Seen> seen_;
    int released_ = 0;
    int pulled_ = 0;
};

TEST_F(Session, HandsEachCompleteRequestToItsHandler) {
    const std::string over(10241, 'x');
    std::vector<std::pair<std::string, std::string>> big_list;
    // The values alone are 70 * 1000 = 70000 bytes, already over 64 KiB (65536) before the names
    // are counted.
    for (int i = 0; i < 70; ++i) big_list.emplace_back("x-" + std::to_string(i), std::string(1000, 'v'));
    struct Case {
        const char* name;
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> body;
        std::string status;
        std::optional<Seen> seen;  // none: the handler is not called
    };
    // The two cookie fields are expected joined as "a=1; b=2". An oversized body, whether declared
    // or just received, still leads to a handler call, flagged and with an empty body, and the
    // handler picks 413; an oversized header list is answered 431 without calling it.
    const std::vector<Case> cases = {
        {"GET with cookie crumbs",
         "GET",
         {{"cookie", "a=1"}, {"cookie", "b=2"}},
         std::nullopt,
         "200",
         Seen{"GET", "/x?q=1", "gw", "a=1; b=2", "", false}},
        {"POST with a body",
         "POST",
         {{"content-length", "5"}},
         "hello",
         "200",
         Seen{"POST", "/x?q=1", "gw", "", "hello", false}},
        {"declared length over the limit",
         "POST",
         {{"content-length", "10241"}},
         over,
         "413",
         Seen{"POST", "/x?q=1", "gw", "", "", true}},
        {"received body over the limit", "POST", {}, over, "413", Seen{"POST", "/x?q=1", "gw", "", "", true}},
        {"header list over 64 KiB", "GET", big_list, std::nullopt, "431", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen_.clear();
        TestClient client;
        ServerSession session(io_.get_executor(), handler(), SessionLimits{});
        const auto id = client.request(c.method, "/x?q=1", c.headers, c.body);
        exchange(client, session);
        EXPECT_EQ(client.answer(id).status, c.status);
        EXPECT_TRUE(client.answer(id).ended);
        ASSERT_EQ(seen_.size(), c.seen ? 1U : 0U);
        if (c.seen) {
            EXPECT_EQ(seen_[0].method, c.seen->method);
            EXPECT_EQ(seen_[0].target, c.seen->target);
            EXPECT_EQ(seen_[0].host, c.seen->host);
            EXPECT_EQ(seen_[0].cookie, c.seen->cookie);
            EXPECT_EQ(seen_[0].body, c.seen->body);
            EXPECT_EQ(seen_[0].too_large, c.seen->too_large);
        }
        EXPECT_FALSE(session.failure().has_value());
        stop(session);
    }
}

TEST_F(Session, StreamedAnswerIsPulledOnlyAsTheClientsWindowOpens) {
    // The window of 8192 bytes holds two 4096-byte pieces, and the consume() calls below are what
    // opens it again.
    TestClient client(8192, false);
    ServerSession session(io_.get_executor(), handler(), SessionLimits{});
    const auto id = client.request("GET", "/pieces");
    exchange(client, session);
    // Two pieces fill the window; one more waits for it; nothing beyond is read.
    EXPECT_EQ(client.answer(id).body.size(), 8192U);
    EXPECT_EQ(pulled_, 3);
    std::size_t consumed = 0;
    while (!client.answer(id).ended) {
        const auto before = client.answer(id).body.size();
        // Gives back just what arrived since the last round: first 8192 - 0, then, with 16384
        // bytes received, 16384 - 8192 = 8192 again.
        client.consume(id, before - consumed);
        consumed = before;
        exchange(client, session);
        // A round without progress would repeat forever, so it fails the test. The last round may
        // bring only the end of the stream.
        ASSERT_TRUE(client.answer(id).body.size() > before || client.answer(id).ended);
        // At most one piece is held ahead: with 16384 bytes received, 16384 / 4096 + 1 = 5 pulls
        // are allowed.
        EXPECT_LE(static_cast<std::size_t>(pulled_), client.answer(id).body.size() / 4096 + 1);
    }
    EXPECT_EQ(client.answer(id).body, std::string(20 * 4096, 'b'));
    EXPECT_EQ(session.running_streams(), 0U);
}

TEST_F(Session, ResetCancelsTheStreamsHandlerAndTheConnectionGoesOn) {
    TestClient client;
    ServerSession session(io_.get_executor(), handler(), SessionLimits{});
    const auto waiting = client.request("GET", "/wait");
    exchange(client, session);
    EXPECT_EQ(session.running_streams(), 1U);
    EXPECT_EQ(released_, 0);
    client.reset(waiting);
    exchange(client, session);
    EXPECT_EQ(released_, 1);
    EXPECT_EQ(session.running_streams(), 0U);
    const auto next = client.request("GET", "/next");
    exchange(client, session);
    EXPECT_EQ(client.answer(next).status, "200");
    // The handler was cancelled before it had built an answer, so the client got no status for
    // that stream.
    EXPECT_FALSE(client.answer(waiting).status.has_value());
}

TEST_F(Session, ConnectionErrorsEndTheSessionWithGoaway) {
    kestrune::testing::ManualClock::reset();
    SessionLimits limits;
    limits.clock = kestrune::testing::manual_clock();
    struct Case {
        const char* name;
        std::string garbage;
        int resets_before;  // resets, then the clock moves 11 s
        int resets_after;   // resets after that
        std::optional<std::uint32_t> goaway;
        std::string failure;
    };
    // The garbage's first three bytes, read as a frame length, are 0x746869 = 7628905, far over
    // HTTP/2's default maximum of 16384. The third case makes 2000 resets, but no 10 s span holds
    // more than 1000 of them.
    const std::vector<Case> cases = {
        {"bytes that are no frame", "this is not http/2\r\n\r\n", 0, 0, NGHTTP2_FRAME_SIZE_ERROR, "FRAME_SIZE_ERROR"},
        {"1001 resets within 10 s", "", 0, 1001, NGHTTP2_ENHANCE_YOUR_CALM, "more than 1000 stream resets within 10s"},
        {"1000 resets, then 1000 more 11 s later", "", 1000, 1000, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client;
        ServerSession session(io_.get_executor(), handler(), limits);
        const auto reset_streams = [&](int count) {
            // In batches that stay under the concurrent-stream limit, each stream open
            // before it is reset.
            for (int done = 0; done < count;) {
                std::vector<std::int32_t> batch;
                for (; done < count && batch.size() < 50; ++done) batch.push_back(client.request("GET", "/wait"));
                exchange(client, session);
                for (const auto id : batch) client.reset(id);
                exchange(client, session);
            }
        };
        // Gets the connection's opening out of the way, so the garbage arrives where a frame
        // header is expected.
        exchange(client, session);
        // Goes past the client, whose own protocol state stays intact and can still read the
        // GOAWAY.
        if (!c.garbage.empty()) (void)session.receive(c.garbage);
        reset_streams(c.resets_before);
        kestrune::testing::ManualClock::advance(seconds(11));
        reset_streams(c.resets_after);
        exchange(client, session);
        EXPECT_EQ(client.goaway(), c.goaway);
        EXPECT_EQ(session.failure() ? session.failure()->alternate() : "", c.failure);
        EXPECT_EQ(session.wants_read(), !c.goaway.has_value());
        stop(session);
        EXPECT_EQ(session.running_streams(), 0U);
    }
}

TEST_F(Session, RequestsMustBeWholeAndConnectionsBusyWithinTheDeadline) {
    kestrune::testing::ManualClock::reset();
    SessionLimits limits;
    limits.clock = kestrune::testing::manual_clock();
    limits.request_deadline = seconds(60);
    struct Case {
        const char* name;
        std::optional<std::string> path;  // a request opened at the start, if any
        bool whole;                       // its body ended
        bool ends;                        // the session ends at the deadline
    };
    const std::vector<Case> cases = {
        {"no stream at all", std::nullopt, false, true},
        {"a request still arriving", "/x", false, true},
        {"a request waiting on its handler", "/wait", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client;
        ServerSession session(io_.get_executor(), handler(), limits);
        if (c.path) {
            // The last argument holds the body open when the case wants a request that is still
            // arriving.
            client.request("POST", *c.path, {}, std::nullopt, !c.whole);
        }
        exchange(client, session);
        kestrune::testing::ManualClock::advance(seconds(59));
        // At 59 s nothing has expired; at exactly 60 s the deadline counts as reached. A whole
        // request that waits on its handler keeps the connection going past it.
        EXPECT_FALSE(session.enforce_deadline());
        kestrune::testing::ManualClock::advance(seconds(1));
        EXPECT_EQ(session.enforce_deadline(), c.ends);
        exchange(client, session);
        EXPECT_EQ(client.goaway().has_value(), c.ends);
        EXPECT_EQ(session.failure() ? session.failure()->alternate() : "", c.ends ? "request timed out" : "");
        stop(session);
    }
}

TEST_F(Session, ServingThatIsCancelledEndsItsStreamsFirst) {
    auto [client_socket, served] = kestrune::testing::socket_pair(io_);
    // as_tuple hands errors back as values instead of throwing them. Both I/O lambdas refer to
    // `served`, which must outlive the serving.
    ReadSome read_some = [&served](asio::mutable_buffer into) {
        return served.async_read_some(into, asio::as_tuple(asio::use_awaitable));
    };
    WriteAll write_all = [&served](asio::const_buffer bytes) {
        return asio::async_write(served, bytes, asio::as_tuple(asio::use_awaitable));
    };
    asio::cancellation_signal cancel;
    // Three states: empty while the serving runs, a null pointer after a normal end, a non-null
    // one after an exception.
    std::optional<std::exception_ptr> ended;
    std::string nothing;
    auto stream_handler = handler();
    SessionLimits limits;
    asio::co_spawn(io_,
                   serve(std::move(read_some), std::move(write_all), std::move(nothing), std::move(stream_handler),
                         std::move(limits)),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&](std::exception_ptr thrown, ServeResult) { ended = std::move(thrown); }));
    TestClient client;
    client.request("GET", "/wait");
    asio::write(client_socket, asio::buffer(client.output()));
    const auto give_up = std::chrono::steady_clock::now() + seconds(10);
    while (seen_.empty() && std::chrono::steady_clock::now() < give_up) io_.run_one_for(std::chrono::milliseconds(10));
    // The handler goes from its record straight into the wait without suspending in between, so
    // the cancellation meets a waiting stream.
    ASSERT_EQ(seen_.size(), 1U);
    cancel.emit(asio::cancellation_type::terminal);
    while (!ended && std::chrono::steady_clock::now() < give_up) io_.run_one_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(ended.has_value());
    EXPECT_NE(*ended, nullptr);  // the cancellation goes on to the serving's owner
    // The loop above stopped as soon as `ended` was set, so the handler's state was released no
    // later than the serving's end.
    EXPECT_EQ(released_, 1);
}

}  // namespace
}  // namespace kestrune::http::h2

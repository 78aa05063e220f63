/*
 * Pins down the abort message sent to a websocket client, first as raw bytes and then as it passes
 * through the send callback. The sending tests swap the real client for a callback that stores
 * messages and returns a chosen error code. Their payload check relies on connection_abort_frame,
 * whose bytes are fixed independently by the first test.
 */
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "common/metric_catalogue/metric.hpp"
#include "http/websocket/splicer/abort_messages.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/hex_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace kestrune::http::splicer {
namespace {

namespace asio = boost::asio;
using common::metrics::Metric;

// Header (body length, payload length 0), ServerMessage{connection_abort{reason}}, padding.
TEST(AbortMessages, FramesAreExactBytes) {
    struct Case {
        std::int32_t reason;
        std::string_view hex;
    };
    // For reason 10 the body is a2 01 02 08 0a: a two-byte tag for field 20, an inner length of 2,
    // then field 1 with value 0x0a. That is five bytes, hence the leading 05, and three zero bytes
    // bring the part after the 8-byte header to 8. Reason 0 leaves a three-byte body, so five
    // bytes of padding are needed.
    const std::vector<Case> cases = {
        {10, "0500000000 000000  a20102080a  000000"},
        {40, "0500000000 000000  a201020828  000000"},
        {0, "0300000000 000000  a20100  0000000000"},  // proto3 leaves the default reason out
    };
    for (const auto& c : cases) {
        const auto frame = connection_abort_frame(c.reason);
        ASSERT_TRUE(frame) << c.reason;
        EXPECT_EQ(*frame, testing::hex_text(c.hex)) << c.reason;
    }
}

struct Sent {
    asio::io_context io;
    std::vector<websocket_protocol::Message> messages;
    // The default value means success; a test sets it before calling abort to make the send fail.
    std::error_code failure;
    // Sends the abort; the coroutine gets named values (g++ 12 destroys a prvalue
    // coroutine argument twice).
    void abort(std::int32_t reason, bool first_time) {
        common::logging::Span span;
        // Stores the message before returning the code, so a failed send is still recorded. The
        // callback holds a pointer to this object, which must therefore outlive the coroutine.
        SendToClient send = [this](websocket_protocol::Message message) -> asio::awaitable<std::error_code> {
            messages.push_back(std::move(message));
            co_return failure;
        };
        testing::run_async(io, send_abort_message(std::move(span), std::move(send), reason, first_time));
    }
};

TEST(AbortMessages, ServerUnreachableIsCountedAndSentAsOneBinaryMessage) {
    struct Case {
        std::int32_t reason;
        bool first_time;
        std::uint64_t unreachable, first_time_unreachable;
        std::string line;
    };
    // Reason 40 raises the general counter on both attempts, but the new-connection counter just
    // when first_time is true. Reason 10 raises neither, even on a first attempt.
    const std::vector<Case> cases = {
        {40, true, 1, 1, "ConnectionAbort.ServerUnreachable message sent with success to client."},
        {40, false, 1, 0, "ConnectionAbort.ServerUnreachable message sent with success to client."},
        {10, true, 0, 0, "ConnectionAbort.InvalidSessionId message sent with success to client."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        testing::FakeMetricsRecorder metrics;
        testing::LogCapture logs;
        Sent sent;
        sent.abort(c.reason, c.first_time);
        ASSERT_EQ(sent.messages.size(), 1u);
        EXPECT_EQ(sent.messages[0].kind, websocket_protocol::MessageKind::Binary);
        EXPECT_EQ(sent.messages[0].payload, *connection_abort_frame(c.reason));
        EXPECT_EQ(metrics.counter(Metric::TargetUnreachableErrorCount), c.unreachable);
        EXPECT_EQ(metrics.counter(Metric::NewConnTargetUnreachableErrorCount), c.first_time_unreachable);
        EXPECT_EQ(logs.count(c.line), 1u);
        std::uint64_t events = 0;
        for (const auto& line : logs.lines()) {
            if (line.json.find("\"HostUnreachable\"") != std::string::npos) ++events;
        }
        // One HostUnreachable event is expected per counted failure, so the same number serves for
        // both: 1 for reason 40 and 0 for reason 10.
        EXPECT_EQ(events, c.unreachable);
    }
}

TEST(AbortMessages, AFailedSendIsOnlyLogged) {
    testing::LogCapture logs;
    Sent sent;
    sent.failure = make_error_code(asio::error::broken_pipe);
    sent.abort(10, false);
    // Built from the same error code's message, so the expected text does not depend on the
    // platform's wording.
    EXPECT_EQ(logs.count("An error occurred while forwarding ConnectionAbort.InvalidSessionId to client: " +
                         sent.failure.message()),
              1u);
}

}  // namespace
}  // namespace kestrune::http::splicer

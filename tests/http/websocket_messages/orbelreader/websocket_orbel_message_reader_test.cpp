/*
 * Checks how WebSocketOrbelMessageReader joins WebSocket messages into one OrbelMessage, and which
 * GatewayError it gives when it can't. The table tests load a ScriptedStream with read results,
 * let read_frame run a single read_next_message() on it, and compare the frame or the error's
 * text, kind and side. The last test puts the reader on a TCP connection instead, with a client
 * stream writing at the other end. Frames are written as hex: body length and payload length in
 * four bytes each, lowest byte first, then body and padding.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/error.hpp>

#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/websocket_messages/orbelreader/websocket_orbel_message_reader.hpp"
#include "support/co_assert.hpp"
#include "support/hex_bytes.hpp"
#include "support/run_async.hpp"
#include "support/socket_pair.hpp"

namespace kestrune::http::orbelreader {
namespace {

namespace asio = boost::asio;
namespace gw = common::gateway_errors;
namespace websocket = boost::beast::websocket;
using message::CloseFrame;
using message::Message;
using message::MessageKind;
using message::ReadResult;
using message::Side;

// A connection that delivers a script of reads, then its end.
class ScriptedStream final : public message::MessageStream {
public:
    // The script is copied into a deque so that read() can take results off the front in order.
    // The side given here is independent of the side inside the scripted messages.
    ScriptedStream(Side side, std::vector<ReadResult> script) : side_(side), script_(script.begin(), script.end()) {}

    asio::awaitable<ReadResult> read() override {
        // Counted before the script is looked at, so a read that finds only the end counts too. A
        // reader that asks for more than it needs shows up in this number.
        ++reads_;
        if (script_.empty()) co_return std::nullopt;
        ReadResult next = std::move(script_.front());
        script_.pop_front();
        co_return next;
    }
    asio::awaitable<std::error_code> send(Message) override { co_return std::error_code{}; }
    asio::awaitable<std::error_code> close() override { co_return std::error_code{}; }
    void set_max_message_size(std::size_t) override {}
    [[nodiscard]] Side side() const override { return side_; }

    [[nodiscard]] int reads() const { return reads_; }

private:
    Side side_;
    std::deque<ReadResult> script_;
    int reads_ = 0;
};

std::string bytes(std::string_view hex) {
    const auto v = testing::hex_bytes(hex);
    return {v.begin(), v.end()};
}

// The message says ClientSide even in cases whose stream is the ServerSide one. The side an error
// is expected to name is the stream's, so don't read it off the message.
ReadResult msg(MessageKind kind, std::string payload, std::optional<CloseFrame> close = std::nullopt) {
    return Message{Side::ClientSide, kind, std::move(payload), std::move(close)};
}
ReadResult binary(std::string payload) { return msg(MessageKind::Binary, std::move(payload)); }
ReadResult failure(websocket::error e) { return std::unexpected(boost::system::error_code(e)); }

// Body "abc", padding 5: 16 bytes, no payload stated.
const std::string kFrame = bytes("03000000 00000000 616263 0000000000");
// The same body with payload length 100.
const std::string kFrameWithPayload = bytes("03000000 64000000 616263 0000000000");

// One read on its own context (the frame has no empty value to spawn with).
std::expected<common::message::OrbelMessage, GatewayError> read_frame(message::MessageStream& stream) {
    asio::io_context io;
    WebSocketOrbelMessageReader reader(stream);
    std::optional<std::expected<common::message::OrbelMessage, GatewayError>> read;
    // The closure is a temporary that lives until the end of this statement, and the coroutine
    // works through its captures. run_async therefore has to finish the coroutine before it
    // returns; the dereference below relies on that as well.
    testing::run_async(io, [&]() -> asio::awaitable<void> { read.emplace(co_await reader.read_next_message()); }());
    return std::move(*read);
}

// No side appears in this text, unlike the "ConnectionClosed(Closed) - ServerSide" form expected
// when the read itself fails with error::closed.
const std::string kEnded = "[ConnectionClosed(Closed)] Error reading WebSocket message";

TEST(WebSocketOrbelMessageReader, ReadsFrames) {
    struct Case {
        const char* name;
        std::vector<ReadResult> script;
        std::string buffer;
        std::optional<std::string> payload;
        int reads;
    };
    // The read count shows what was left alone. A stated payload length of 0 stops the reader
    // after one read, so "next" stays in the script. A stated 100 makes it fetch a second message,
    // and 3 bytes are accepted for it; with a pong and a ping in the way that takes 4 reads.
    const std::vector<Case> cases = {
        {"binary without payload", {binary(kFrame), binary("next")}, kFrame, std::nullopt, 1},
        {"text without payload", {msg(MessageKind::Text, kFrame)}, kFrame, std::nullopt, 1},
        {"payload shorter than stated", {binary(kFrameWithPayload), binary("xyz")}, kFrameWithPayload, "xyz", 2},
        {"pings and pongs skipped",
         {msg(MessageKind::Pong, "a"), binary(kFrameWithPayload), msg(MessageKind::Ping, "b"), binary("xyz")},
         kFrameWithPayload,
         "xyz",
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStream stream(Side::ClientSide, c.script);
        auto read = read_frame(stream);
        ASSERT_TRUE(read.has_value()) << read.error().log_form();
        EXPECT_EQ(std::string(read->buffer().begin(), read->buffer().end()), c.buffer);
        EXPECT_EQ(read->body_length(), 3U);
        if (c.payload) {
            ASSERT_TRUE(read->payload().has_value());
            EXPECT_EQ(std::string(read->payload()->begin(), read->payload()->end()), *c.payload);
        } else {
            EXPECT_FALSE(read->payload().has_value());
        }
        EXPECT_EQ(stream.reads(), c.reads);
    }
}

// A close ends the read as the end of the stream does, wherever it comes: its reason is
// never taken for a header or a payload.
TEST(WebSocketOrbelMessageReader, RefusesWhatIsNoFrame) {
    struct Case {
        const char* name;
        Side side;
        std::vector<ReadResult> script;
        std::string log_form;
    };
    // The malformed frames fail at different steps. "hello" is too short for the 8 bytes of
    // lengths. 28 a0 00 00 reads as 0xa028, 41000, and is refused as too big although only a
    // header was sent, so the limit is judged before the actual size. kFrame plus "tail" has
    // acceptable lengths, but 20 bytes where 8 + 3 + 5 = 16 are stated.
    const std::vector<Case> cases = {
        {"end of stream", Side::ClientSide, {}, kEnded},
        {"close without frame", Side::ClientSide, {msg(MessageKind::Close, "")}, kEnded},
        {"close whose reason looks like a frame",
         Side::ClientSide,
         {msg(MessageKind::Close, "", CloseFrame{1000, std::string(kFrame.begin(), kFrame.begin() + 8)})},
         kEnded},
        {"close instead of the payload",
         Side::ServerSide,
         {binary(kFrameWithPayload), msg(MessageKind::Close, "", CloseFrame{4000, "bye"})},
         kEnded},
        {"end instead of the payload", Side::ServerSide, {binary(kFrameWithPayload)}, kEnded},
        {"five bytes",
         Side::ClientSide,
         {binary("hello")},
         "[ConnectionTerminated(BadInput(MessageHeader))] Unable to parse ORBEL message header: Cannot extract "
         "length: buffer only 5 bytes long >> Cannot extract length: buffer only 5 bytes long"},
        {"stated lengths too big",
         Side::ClientSide,
         {binary(bytes("28a00000 01000000"))},
         "[ConnectionTerminated(BadInput(MessageHeader))] Unable to parse ORBEL message header: Stated length are "
         "too big: body 41000, payload 1 >> Stated length are too big: body 41000, payload 1"},
        {"four bytes after the padding",
         Side::ServerSide,
         {binary(kFrame + "tail")},
         "[ConnectionTerminated(BadInput(InvalidOrbelMessage))] Invalid ORBEL Message: Message length mismatch: "
         "stated 16, actual 20 >> Message length mismatch: stated 16, actual 20"},
        {"server closed",
         Side::ServerSide,
         {failure(websocket::error::closed)},
         "[ConnectionClosed(Closed) - ServerSide] Connection closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStream stream(c.side, c.script);
        auto read = read_frame(stream);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().log_form(), c.log_form);
    }
}

// The connection's errors, classified by the connection they came from.
TEST(WebSocketOrbelMessageReader, ConnectionErrorsKeepTheirSide) {
    struct Case {
        Side side;
        std::error_code code;
        gw::ErrorKind kind;
    };
    // The same bad_data_frame is blamed on the client's message or on the server's protocol,
    // depending only on the side of the stream it came from.
    const Case cases[] = {
        {Side::ClientSide, boost::system::error_code(websocket::error::bad_data_frame),
         gw::ConnectionTerminated{gw::BadInput{gw::BadInputKind::ClientMessage}}},
        {Side::ServerSide, boost::system::error_code(websocket::error::bad_data_frame),
         gw::ConnectionTerminated{gw::BadInput{gw::BadInputKind::ServerProtocol}}},
        {Side::ServerSide, std::error_code(ECONNRESET, std::system_category()),
         gw::ConnectionClosed{gw::CloseReason::ErrorIO}},
        // A server's response above the server connection's limit is ours to blame.
        {Side::ServerSide, boost::system::error_code(websocket::error::message_too_big), gw::Internal{}},
    };
    for (const Case& c : cases) {
        ScriptedStream stream(c.side, {std::unexpected(c.code)});
        auto read = read_frame(stream);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind(), c.kind) << read.error().log_form();
        // ErrorIO and Internal don't show a side in their kind, hence the separate check.
        EXPECT_EQ(read.error().side(), c.side) << read.error().log_form();
    }
}

// Over a real client connection: the frame and its payload as two messages, and a first
// message above the connection's limit refused before the reader sees any of it.
TEST(WebSocketOrbelMessageReader, ReadsAClientConnection) {
    using asio::ip::tcp;
    using websocket_protocol::Role;
    asio::io_context io;
    auto [connecting, accepted] = testing::socket_pair(io);
    // The limit that matters below is the one on this receiving end: the client's send of one byte
    // too many succeeds, and the gateway's read fails.
    auto gateway_end = message::make_message_stream(websocket_protocol::WebSocketStream<Role::Server, tcp::socket>(
        std::move(accepted), websocket_protocol::kInitialClientMessageLimit));
    auto client = message::make_message_stream(websocket_protocol::WebSocketStream<Role::Client, tcp::socket>(
        std::move(connecting), websocket_protocol::kMessageLimit));
    WebSocketOrbelMessageReader reader(*gateway_end);

    testing::run_async(io, [&]() -> asio::awaitable<void> {
        // Named messages moved in, the rule for values handed on to coroutines under g++ 12.
        Message header{Side::ServerSide, MessageKind::Binary, kFrameWithPayload, std::nullopt};
        // A Text message serves as payload just as a Binary one does, and 3 bytes are enough
        // although the header states 100.
        Message payload{Side::ServerSide, MessageKind::Text, "xyz", std::nullopt};
        EXPECT_FALSE(co_await client->send(std::move(header)));
        EXPECT_FALSE(co_await client->send(std::move(payload)));
        auto frame = co_await reader.read_next_message();
        CO_ASSERT(frame.has_value());
        EXPECT_EQ(frame->payload(), std::optional(common::message::OrbelMessage::Bytes{'x', 'y', 'z'}));

        // Starts as a valid frame and is filled with zero bytes to one byte over the limit. Had
        // the reader got it, the length mismatch would give BadInput(InvalidOrbelMessage); the
        // ClientMessage kind expected below shows that the connection refused it first.
        std::string oversized = kFrame;
        oversized.resize(websocket_protocol::kInitialClientMessageLimit + 1);
        Message too_large{Side::ServerSide, MessageKind::Binary, std::move(oversized), std::nullopt};
        EXPECT_FALSE(co_await client->send(std::move(too_large)));
        auto refused = co_await reader.read_next_message();
        CO_ASSERT(!refused.has_value());
        EXPECT_EQ(refused.error().kind(),
                  gw::ErrorKind(gw::ConnectionTerminated{gw::BadInput{gw::BadInputKind::ClientMessage}}));
        EXPECT_EQ(refused.error().side(), Side::ClientSide);
        // The refusal reaches the peer too: the client receives a close frame with 1009, the code
        // for a message that is too big.
        auto close = co_await client->read();
        // Two layers: the first test rules out a read error, the second the end of the stream,
        // which is a successful but empty result.
        CO_ASSERT(close && *close);
        EXPECT_EQ((*close)->close_code(), 1009);
    }());
}

}  // namespace
}  // namespace kestrune::http::orbelreader

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sync/race.hpp"
#include "http/websocket_protocol/frame.hpp"
#include "http/websocket_protocol/websocket_stream.hpp"
#include "support/co_assert.hpp"
#include "support/hex_bytes.hpp"
#include "support/run_async.hpp"
#include "support/socket_pair.hpp"

namespace kestrune::http::websocket_protocol {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using ServerStream = WebSocketStream<Role::Server, tcp::socket>;
using ClientStream = WebSocketStream<Role::Client, tcp::socket>;

using testing::socket_pair;

Message binary(Side side, std::string payload) { return {side, MessageKind::Binary, std::move(payload), std::nullopt}; }

asio::awaitable<std::string> read_exactly(tcp::socket& socket, std::size_t size) {
    std::string bytes(size, '\0');
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    bytes.resize(n);
    co_return bytes;
}

asio::awaitable<void> write_hex(tcp::socket& socket, std::string_view hex) {
    const auto bytes = testing::hex_bytes(hex);
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
}

// Reads frames from `peer` as our client would, up to the message with `last_payload`
// (or until the connection ends or a frame is refused).
asio::awaitable<std::vector<Message>> read_until(tcp::socket& peer, std::string_view last_payload) {
    FrameParser parser(Role::Client, kMessageLimit);
    std::vector<Message> received;
    for (;;) {
        std::array<std::uint8_t, 4096> chunk{};
        auto [ec, n] = co_await peer.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return received;
        std::span<const std::uint8_t> input(chunk.data(), n);
        while (!input.empty()) {
            auto result = parser.parse(input);
            if (!result) co_return received;
            if (!*result) continue;
            received.push_back(std::move(**result));
            if (received.back().payload == last_payload) co_return received;
        }
    }
}

TEST(WebSocketStream, RelaysKindsAnswersPingsAndEndsAfterCloses) {
    asio::io_context io;
    auto [client_socket, server_socket] = socket_pair(io);
    // Bytes that came behind the handshake are the first frame read.
    std::string early;
    append_message_frames(early, {Side::ClientSide, MessageKind::Text, "early", std::nullopt}, Role::Client);
    ServerStream server(std::move(server_socket), kInitialClientMessageLimit, early);
    ClientStream client(std::move(client_socket), kMessageLimit);

    testing::run_async(io, [&]() -> asio::awaitable<void> {
        auto first = co_await server.read();
        CO_ASSERT(first && *first);
        EXPECT_EQ((*first)->payload, "early");

        const std::string big(100 * 1024, 'b');
        // g++ 12 mishandles co_await inside gtest's macros and on prvalue arguments:
        // results and messages go through named locals.
        Message big_message = binary(Side::ClientSide, big);
        std::error_code sent = co_await client.send(std::move(big_message));
        EXPECT_FALSE(sent);
        Message ping{Side::ClientSide, MessageKind::Ping, std::string(3, '\0'), {}};
        sent = co_await client.send(std::move(ping));
        EXPECT_FALSE(sent);
        auto got = co_await server.read();
        CO_ASSERT(got && *got);
        EXPECT_EQ(**got, binary(Side::ClientSide, big));
        // The ping is delivered, and the stream answered it on its own.
        got = co_await server.read();
        CO_ASSERT(got && *got);
        EXPECT_EQ((*got)->kind, MessageKind::Ping);
        auto pong = co_await client.read();
        CO_ASSERT(pong && *pong);
        EXPECT_EQ(**pong, (Message{Side::ServerSide, MessageKind::Pong, std::string(3, '\0'), {}}));

        // A close is delivered and not answered: the other side echoes it itself.
        const Message bye{Side::ClientSide, MessageKind::Close, "", CloseFrame{4000, "bye"}};
        Message bye_copy = bye;
        sent = co_await client.send(std::move(bye_copy));
        EXPECT_FALSE(sent);
        got = co_await server.read();
        CO_ASSERT(got && *got);
        EXPECT_EQ(**got, bye);
        Message echo = **got;
        sent = co_await server.send(std::move(echo));
        EXPECT_FALSE(sent);
        got = co_await client.read();
        CO_ASSERT(got && *got);
        EXPECT_EQ((*got)->close_code(), 4000);
        Message late = binary(Side::ClientSide, "late");
        sent = co_await client.send(std::move(late));
        EXPECT_EQ(sent, std::error_code(boost::system::error_code(websocket::error::closed)));

        // The server ends the transport; the client sees a clean end of stream.
        (void)co_await server.close();
        got = co_await client.read();
        CO_ASSERT(got);
        EXPECT_FALSE(*got);
    }());
}

// Reads everything the other end sends until it ends the transport.
asio::awaitable<std::string> read_to_end(tcp::socket& peer) {
    std::string bytes;
    for (;;) {
        std::array<char, 4096> chunk{};
        auto [ec, n] = co_await peer.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        bytes.append(chunk.data(), n);
        if (ec) co_return bytes;
    }
}

// The bytes `peer` receives until the transport ends, or nothing when it is still open after `bound`.
asio::awaitable<std::optional<std::string>> bytes_until_end(tcp::socket& peer, std::chrono::milliseconds bound) {
    asio::steady_timer timer(peer.get_executor(), bound);
    auto raced = co_await common::sync::race(read_to_end(peer), timer.async_wait(asio::deferred));
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(raced));
}

std::string close_frame_from(Role role) {
    std::string frame;
    append_message_frames(frame, {Side::ClientSide, MessageKind::Close, "", CloseFrame{1000, ""}}, role);
    return frame;
}

// Once closes went both ways, in either order, the server ends the transport at once.
TEST(WebSocketStream, AServerEndsTheTransportOnceClosesWentBothWays) {
    for (const bool peer_first : {true, false}) {
        SCOPED_TRACE(peer_first ? "the client closes first" : "the server closes first");
        asio::io_context io;
        auto [peer, server_socket] = socket_pair(io);
        ServerStream server(std::move(server_socket), kMessageLimit);
        testing::run_async(io, [&]() -> asio::awaitable<void> {
            const std::string from_client = close_frame_from(Role::Client);
            Message close{Side::ServerSide, MessageKind::Close, "", CloseFrame{1000, ""}};
            std::error_code sent;
            if (!peer_first) sent = co_await server.send(std::move(close));
            co_await asio::async_write(peer, asio::buffer(from_client), asio::use_awaitable);
            auto got = co_await server.read();
            CO_ASSERT(got && *got);
            EXPECT_EQ((*got)->close_code(), 1000);
            if (peer_first) sent = co_await server.send(std::move(close));
            EXPECT_FALSE(sent);
            // The close frame, then the end, with nobody asking the stream to close.
            auto received = co_await bytes_until_end(peer, std::chrono::milliseconds(5000));
            CO_ASSERT(received);
            EXPECT_EQ(*received, close_frame_from(Role::Server));
        }());
    }
}

// A client gives the server a grace period to end the transport first, then ends it itself.
TEST(WebSocketStream, AClientGivesTheServerItsGraceThenEndsTheTransport) {
    asio::io_context io;
    auto [peer, client_socket] = socket_pair(io);
    ClientStream client(std::move(client_socket), kMessageLimit);
    testing::run_async(io, [&]() -> asio::awaitable<void> {
        Message close{Side::ClientSide, MessageKind::Close, "", CloseFrame{1000, ""}};
        std::error_code sent = co_await client.send(std::move(close));
        EXPECT_FALSE(sent);
        const std::string masked = co_await read_exactly(peer, close_frame_from(Role::Client).size());
        EXPECT_EQ(static_cast<unsigned char>(masked.at(0)), 0x88) << "one final close frame";
        const std::string from_server = close_frame_from(Role::Server);
        co_await asio::async_write(peer, asio::buffer(from_server), asio::use_awaitable);
        auto got = co_await client.read();
        CO_ASSERT(got && *got);
        EXPECT_EQ((*got)->close_code(), 1000);
        // Half the grace: the connection is still the server's to end.
        auto received = co_await bytes_until_end(peer, std::chrono::milliseconds(kServerCloseGrace) / 2);
        EXPECT_FALSE(received) << "the client ended the transport before its grace was over";
        received = co_await bytes_until_end(peer, std::chrono::milliseconds(5000));
        CO_ASSERT(received);
        EXPECT_EQ(*received, "") << "nothing is sent after the close frame";
    }());
}

// A faulty peer gets one close frame with the fault's code, then the connection drops.
TEST(WebSocketStream, FaultsSendOneCloseFrameThenDrop) {
    struct Case {
        const char* name;
        std::string frames_hex;
        websocket::error fault;
        const char* close_hex;
    };
    const std::vector<Case> cases = {
        {"unmasked client frame", "81 01 41", websocket::error::bad_unmasked_frame, "8802 03ea"},
        {"over the first-message limit", "82 ff 00 00 00 00 00 02 00 01 00 00 00 00", websocket::error::message_too_big,
         "8802 03f1"},
        {"text not UTF-8", "81 82 00 00 00 00 c0 80", websocket::error::bad_frame_payload, "8802 03ef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [peer, server_socket] = socket_pair(io);
        ServerStream server(std::move(server_socket), kInitialClientMessageLimit);
        testing::run_async(io, [&]() -> asio::awaitable<void> {
            co_await write_hex(peer, c.frames_hex);
            const auto result = co_await server.read();
            CO_ASSERT(!(result));
            EXPECT_EQ(result.error(), std::error_code(boost::system::error_code(c.fault)));
            const std::string wire = co_await read_exactly(peer, 8);  // more than the frame: the drop ends it
            EXPECT_EQ(testing::to_hex({reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()}),
                      testing::to_hex(testing::hex_bytes(c.close_hex)));
        }());
    }
}

TEST(WebSocketStream, EndOfStreamInsideAFrameIsAnError) {
    asio::io_context io;
    auto [peer, client_socket] = socket_pair(io);
    ClientStream client(std::move(client_socket), kMessageLimit);
    testing::run_async(io, [&]() -> asio::awaitable<void> {
        co_await write_hex(peer, "82 05 01 02");
        peer.shutdown(tcp::socket::shutdown_send);
        const auto result = co_await client.read();
        CO_ASSERT(!(result));
        EXPECT_EQ(result.error(), std::error_code(boost::system::error_code(asio::error::eof)));
    }());
}

// A message the reader keeps is refilled in the buffer it already has, whatever comes
// between (a text, a ping), and goes back out from there unchanged; a buffer above the
// kept size is not held on to.
TEST(WebSocketStream, AKeptMessageIsRefilledInItsOwnBuffer) {
    asio::io_context io;
    auto [client_socket, server_socket] = socket_pair(io);
    ServerStream server(std::move(server_socket), kMessageLimit);
    ClientStream client(std::move(client_socket), kMessageLimit);
    testing::run_async(io, [&]() -> asio::awaitable<void> {
        const std::vector<Message> sent = {
            binary(Side::ClientSide, std::string(100 * 1024, 'a')),
            {Side::ClientSide, MessageKind::Text, "hi", std::nullopt},
            {Side::ClientSide, MessageKind::Ping, "p", std::nullopt},
            binary(Side::ClientSide, std::string(60 * 1024, 'b')),
            binary(Side::ClientSide, std::string(kKeptPayloadLimit + 1, 'c')),
        };
        for (const Message& message : sent) {
            Message copy = message;
            const std::error_code written = co_await client.send(std::move(copy));
            CO_ASSERT(!written);
        }
        Message kept;
        const char* buffer = nullptr;
        for (const Message& expected : sent) {
            const auto got = co_await server.read_into(kept);
            CO_ASSERT(got && *got);
            EXPECT_TRUE(kept == expected) << name(kept.kind) << " of " << kept.payload.size() << " bytes";
            if (buffer == nullptr) buffer = kept.payload.data();
            if (kept.payload.size() <= kKeptPayloadLimit) {
                EXPECT_EQ(kept.payload.data(), buffer);
            }
            if (kept.kind == MessageKind::Ping) continue;
            const std::error_code echoed = co_await server.send_in_place(kept);
            CO_ASSERT(!echoed);
            auto back = co_await client.read();
            if (back && *back && (*back)->kind == MessageKind::Pong) back = co_await client.read();
            CO_ASSERT(back && *back);
            EXPECT_TRUE((*back)->payload == expected.payload) << (*back)->payload.size() << " bytes";
        }
        Message last = binary(Side::ClientSide, "last");
        const std::error_code last_sent = co_await client.send(std::move(last));
        CO_ASSERT(!last_sent);
        const auto got = co_await server.read_into(kept);
        CO_ASSERT(got && *got);
        EXPECT_EQ(kept.payload, "last");
        EXPECT_LE(kept.payload.capacity(), kKeptPayloadLimit);
    }());
}

// A TCP socket that counts the reads made on it, in `reads`.
class CountingSocket {
public:
    using executor_type = tcp::socket::executor_type;

    CountingSocket(tcp::socket socket, int& reads) : socket_(std::move(socket)), reads_(&reads) {}

    executor_type get_executor() { return socket_.get_executor(); }
    tcp::socket& next_layer() { return socket_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        ++*reads_;
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    tcp::socket socket_;
    int* reads_;
};

// The buffer an idle stream reads headers and small frames into is small: a message up to a
// control frame's size still comes in one read, and larger ones arrive whole across it.
TEST(WebSocketStream, MessagesArriveWholeAcrossTheIdleReadBufferAndSmallOnesInOneRead) {
    struct Case {
        MessageKind kind;
        std::size_t size;
    };
    const Case cases[] = {
        {MessageKind::Ping, 0},     {MessageKind::Ping, 125},    {MessageKind::Text, 1},     {MessageKind::Binary, 125},
        {MessageKind::Binary, 126}, {MessageKind::Binary, 218},  {MessageKind::Binary, 219}, {MessageKind::Binary, 300},
        {MessageKind::Binary, 513}, {MessageKind::Binary, 4000}, {MessageKind::Text, 2},
    };
    asio::io_context io;
    auto [peer, server_socket] = socket_pair(io);
    int reads = 0;
    WebSocketStream<Role::Server, CountingSocket> server(CountingSocket(std::move(server_socket), reads),
                                                         kMessageLimit);
    testing::run_async(io, [&]() -> asio::awaitable<void> {
        Message kept;
        for (const Case& test : cases) {
            const Message sent{Side::ClientSide, test.kind, std::string(test.size, 'x'), std::nullopt};
            std::string frames;
            append_message_frames(frames, sent, Role::Client);
            co_await asio::async_write(peer, asio::buffer(frames), asio::use_awaitable);
            reads = 0;
            const auto got = co_await server.read_into(kept);
            CO_ASSERT(got && *got);
            EXPECT_TRUE(kept == sent) << name(test.kind) << " of " << test.size << " bytes";
            if (test.size <= 125) {
                EXPECT_EQ(reads, 1) << name(test.kind) << " of " << test.size << " bytes";
            }
        }
    }());
}

// A send that the peer does not take keeps its turn, and reads go on meanwhile: a ping is
// delivered at once and its pong follows the message being sent.
TEST(WebSocketStream, ReadsDoNotWaitForAStalledSend) {
    asio::io_context io;
    auto [peer, server_socket] = socket_pair(io);
    server_socket.set_option(asio::socket_base::send_buffer_size(4096));
    peer.set_option(asio::socket_base::receive_buffer_size(4096));
    ServerStream server(std::move(server_socket), kInitialClientMessageLimit);
    testing::run_async(io, [&]() -> asio::awaitable<void> {
        bool send_done = false;
        Message big = binary(Side::ServerSide, std::string(1 << 20, 'm'));
        asio::co_spawn(io, server.send(std::move(big)), [&](std::exception_ptr, std::error_code ec) {
            EXPECT_FALSE(ec);
            send_done = true;
        });
        std::string ping;
        append_message_frames(ping, {Side::ClientSide, MessageKind::Ping, "p", {}}, Role::Client);
        co_await asio::async_write(peer, asio::buffer(ping), asio::use_awaitable);
        const auto got = co_await server.read();
        CO_ASSERT(got && *got);
        EXPECT_EQ((*got)->kind, MessageKind::Ping);
        EXPECT_FALSE(send_done);

        const std::vector<Message> received = co_await read_until(peer, "p");
        CO_ASSERT(received.size() == 2);
        EXPECT_EQ(received[0].payload.size(), 1U << 20);
        EXPECT_EQ(received[1], (Message{Side::ServerSide, MessageKind::Pong, "p", {}}));
    }());
}

// Many pings in a row while the stream's writer is busy: the pongs coalesce to the newest
// payload, every ping is still delivered.
TEST(WebSocketStream, PongsCoalesceWhileTheWriterIsBusy) {
    asio::io_context io;
    auto [peer, server_socket] = socket_pair(io);
    ServerStream server(std::move(server_socket), kInitialClientMessageLimit);
    testing::run_async(io, [&]() -> asio::awaitable<void> {
        std::string pings;
        for (int i = 0; i < 100; ++i) {
            append_message_frames(pings, {Side::ClientSide, MessageKind::Ping, std::to_string(i), {}}, Role::Client);
        }
        co_await asio::async_write(peer, asio::buffer(pings), asio::use_awaitable);
        for (int i = 0; i < 100; ++i) {
            const auto got = co_await server.read();
            CO_ASSERT(got && *got);
            EXPECT_EQ((*got)->payload, std::to_string(i));
        }
        // The pings were read in a few reads, so a few pongs answer them all; the last one
        // carries the newest payload.
        const std::vector<Message> pongs = co_await read_until(peer, "99");
        CO_ASSERT(!pongs.empty());
        EXPECT_LT(pongs.size(), 10U);
        for (const auto& pong : pongs) EXPECT_EQ(pong.kind, MessageKind::Pong);
        EXPECT_EQ(pongs.back().payload, "99");
    }());
}

}  // namespace
}  // namespace kestrune::http::websocket_protocol

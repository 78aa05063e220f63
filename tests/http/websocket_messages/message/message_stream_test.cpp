#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/websocket_messages/message/message_stream.hpp"
#include "support/co_assert.hpp"
#include "support/run_async.hpp"
#include "support/socket_pair.hpp"

namespace kestrune::http::message {
namespace {

namespace asio = boost::asio;
namespace gw = common::gateway_errors;
using tcp = asio::ip::tcp;
using websocket_protocol::Role;

// One connection: `ours` in `kRole`, `peer` in the other role.
template <Role kRole>
std::pair<std::unique_ptr<MessageStream>, std::unique_ptr<MessageStream>> connection(asio::io_context& io) {
    constexpr Role kPeer = kRole == Role::Server ? Role::Client : Role::Server;
    auto [connecting, accepted] = testing::socket_pair(io);
    auto ours = make_message_stream(websocket_protocol::WebSocketStream<kRole, tcp::socket>(
        std::move(accepted), websocket_protocol::kMessageLimit));
    auto peer = make_message_stream(websocket_protocol::WebSocketStream<kPeer, tcp::socket>(
        std::move(connecting), websocket_protocol::kMessageLimit));
    return {std::move(ours), std::move(peer)};
}

Message make(Side side, MessageKind kind, std::string payload, std::optional<CloseFrame> close = std::nullopt) {
    return {side, kind, std::move(payload), std::move(close)};
}

// A message read on one connection and sent on the other arrives as it was read: kind,
// payload, close code (whatever its range) and reason; the receiver sees its own side.
TEST(MessageStream, MessagesCrossBetweenTheConnectionsUnchanged) {
    const Message cases[] = {
        make(Side::ClientSide, MessageKind::Text, "hi"),
        make(Side::ClientSide, MessageKind::Binary, std::string("\x00\xff\x10", 3)),
        make(Side::ClientSide, MessageKind::Ping, std::string(3, '\0')),  // the relay's ping
        make(Side::ServerSide, MessageKind::Pong, "p"),
        make(Side::ServerSide, MessageKind::Close, "", CloseFrame{4000, "bye"}),
        make(Side::ServerSide, MessageKind::Close, "", CloseFrame{1004, ""}),
        make(Side::ClientSide, MessageKind::Close, "", CloseFrame{0, "zero"}),
        make(Side::ClientSide, MessageKind::Close, ""),  // a close without frame
    };
    for (const Message& sent : cases) {
        SCOPED_TRACE(std::string(websocket_protocol::name(sent.kind)) + " from " + std::string(gw::name(sent.side)));
        asio::io_context io;
        // A client-side message goes out on the server connection, and the other way round.
        auto [ours, peer] = sent.side == Side::ClientSide ? connection<Role::Client>(io) : connection<Role::Server>(io);
        auto received = testing::run_async(io, [&]() -> asio::awaitable<ReadResult> {
            Message copy = sent;
            EXPECT_FALSE(co_await ours->send(std::move(copy)));
            co_return co_await peer->read();
        }());
        ASSERT_TRUE(received.has_value());
        ASSERT_TRUE(received->has_value());
        const Message& got = **received;
        EXPECT_EQ(got.side, peer->side());
        EXPECT_EQ(got.kind, sent.kind);
        EXPECT_EQ(got.payload, sent.payload);
        EXPECT_EQ(got.close, sent.close);
        EXPECT_EQ(got.close_code(), sent.close_code());
    }
}

TEST(MessageStream, EachConnectionNamesItsSide) {
    asio::io_context io;
    auto [client_end, client] = connection<Role::Server>(io);
    auto [server_end, server] = connection<Role::Client>(io);
    EXPECT_EQ(client_end->side(), Side::ClientSide);
    EXPECT_EQ(server_end->side(), Side::ServerSide);
}

TEST(MessageStream, OnlyACloseWithAFrameHasACode) {
    EXPECT_EQ(make(Side::ServerSide, MessageKind::Close, "", CloseFrame{4000, "x"}).close_code(), 4000);
    EXPECT_EQ(make(Side::ServerSide, MessageKind::Close, "").close_code(), std::nullopt);
    for (const MessageKind kind : {MessageKind::Text, MessageKind::Binary, MessageKind::Ping, MessageKind::Pong}) {
        EXPECT_EQ(make(Side::ClientSide, kind, "ab").close_code(), std::nullopt) << websocket_protocol::name(kind);
    }
}

// The limit set through the interface holds: a larger message is the connection's error,
// classified as the client connection's, and the peer is told 1009.
TEST(MessageStream, ALimitSetThroughTheInterfaceRefusesLargerMessages) {
    asio::io_context io;
    auto [ours, peer] = connection<Role::Server>(io);
    ours->set_max_message_size(4);
    testing::run_async(io, [&]() -> asio::awaitable<void> {
        // Named messages moved in, the rule for values handed on to coroutines under g++ 12.
        Message fitting = make(Side::ServerSide, MessageKind::Binary, "1234");
        Message larger = make(Side::ServerSide, MessageKind::Binary, "12345");
        EXPECT_FALSE(co_await peer->send(std::move(fitting)));
        EXPECT_FALSE(co_await peer->send(std::move(larger)));
        auto fits = co_await ours->read();
        CO_ASSERT(fits && *fits);
        EXPECT_EQ((*fits)->payload, "1234");
        auto refused = co_await ours->read();
        CO_ASSERT(!refused);
        const auto error = to_gateway_error(ours->side(), refused.error());
        EXPECT_EQ(error.kind(), gw::ErrorKind(gw::ConnectionTerminated{gw::BadInput{gw::BadInputKind::ClientMessage}}));
        EXPECT_EQ(error.side(), Side::ClientSide);
        auto close = co_await peer->read();
        CO_ASSERT(close && *close);
        EXPECT_EQ((*close)->close_code(), 1009);
    }());
}

}  // namespace
}  // namespace kestrune::http::message

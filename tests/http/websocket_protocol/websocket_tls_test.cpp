/*
 * Runs WebSocket streams over real TLS on loopback and checks how the end of a connection is
 * reported to a reader. A finished closing handshake has to read as an empty result, while a bare
 * TCP end has to read as an error. The pair is built first and completes the TLS handshake in its
 * constructor, so the tests can move its two streams straight into WebSocket streams. Each test
 * then drives both ends from one coroutine on its own io_context.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <utility>

#include "common/lifecycle/timeout_stream/timeout_stream.hpp"
#include "http/websocket_protocol/websocket_stream.hpp"
#include "support/co_assert.hpp"
#include "support/run_async.hpp"
#include "support/test_pki.hpp"

namespace kestrune::http::websocket_protocol {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = common::timeout_stream::TimeoutStream<asio::ssl::stream<tcp::socket>>;

// Both ends of a TLS connection on loopback over the stream the gateway uses, after
// their handshakes.
struct TlsPair {
    asio::ssl::context server_context{asio::ssl::context::tls_server};
    asio::ssl::context client_context{asio::ssl::context::tls_client};
    std::optional<TlsStream> client;
    std::optional<TlsStream> server;

    explicit TlsPair(asio::io_context& io) {
        const auto cert = testing::make_cert({.common_name = "localhost", .dns_names = {"localhost"}});
        // OpenSSL takes its own references to the certificate and key, so `cert` may go out of
        // scope when the constructor ends.
        SSL_CTX_use_certificate(server_context.native_handle(), cert.cert.get());
        SSL_CTX_use_PrivateKey(server_context.native_handle(), cert.key.get());
        client_context.set_verify_mode(asio::ssl::verify_none);
        // Port 0 lets the system pick a free port. The blocking connect can come before accept on
        // one thread because the kernel completes it from the listen backlog.
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        tcp::socket client_socket(io);
        client_socket.connect(acceptor.local_endpoint());
        tcp::socket server_socket = acceptor.accept();
        client.emplace(asio::ssl::stream<tcp::socket>(std::move(client_socket), client_context),
                       std::chrono::seconds(10), false);
        server.emplace(asio::ssl::stream<tcp::socket>(std::move(server_socket), server_context),
                       std::chrono::seconds(10), true);
        // Each handshake waits for messages from the other, so they run as a group; awaiting one
        // before starting the other would hang. They are started on the TLS layer beneath the
        // timeout wrapper.
        testing::run_async(io, [this]() -> asio::awaitable<void> {
            auto [order, client_ec, server_ec] =
                co_await asio::experimental::make_parallel_group(
                    client->next_layer().async_handshake(asio::ssl::stream_base::client, asio::deferred),
                    server->next_layer().async_handshake(asio::ssl::stream_base::server, asio::deferred))
                    .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
            (void)order;
            EXPECT_FALSE(client_ec);
            EXPECT_FALSE(server_ec);
        }());
    }
};

// After closes both ways the server ends TLS and TCP; the client reads a clean end.
TEST(WebSocketOverTls, ClosingHandshakeEndsCleanly) {
    asio::io_context io;
    TlsPair pair(io);
    // The server's halves go to a reading and a writing loop, as a relay holds them.
    auto [server_in, server_out] =
        WebSocketStream<Role::Server, TlsStream>(std::move(*pair.server), kInitialClientMessageLimit).split();
    WebSocketStream<Role::Client, TlsStream> client(std::move(*pair.client), kMessageLimit);
    testing::run_async(io, [&]() -> asio::awaitable<void> {
        Message bye{Side::ServerSide, MessageKind::Close, "", CloseFrame{1000, ""}};
        std::error_code sent = co_await client.send(std::move(bye));
        EXPECT_FALSE(sent);
        auto got = co_await server_in.read();
        CO_ASSERT(got && *got);
        Message echo = std::move(**got);
        sent = co_await server_out.send(std::move(echo));
        EXPECT_FALSE(sent);
        got = co_await client.read();
        CO_ASSERT(got && *got);
        EXPECT_EQ((*got)->close_code(), 1000);

        // The server's close and the client's read run together, because a TLS shutdown can wait
        // for the peer's answer, which needs the client to be reading. Each spawned coroutine
        // yields an exception pointer before its result. The close's own result is dropped: what
        // the client sees decides the test.
        auto [order, server_thrown, server_closed, client_thrown, client_end] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(io, server_out.close(), asio::deferred),
                                                             asio::co_spawn(io, client.read(), asio::deferred))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        (void)server_closed;
        EXPECT_FALSE(server_thrown || client_thrown);
        CO_ASSERT(client_end);
        EXPECT_FALSE(*client_end) << "no message: the end of the stream";
    }());
}

// A TCP end without close_notify and without a closing handshake is a truncation.
TEST(WebSocketOverTls, CutWithoutCloseNotifyIsAnError) {
    asio::io_context io;
    TlsPair pair(io);
    WebSocketStream<Role::Server, TlsStream> server(std::move(*pair.server), kInitialClientMessageLimit);
    // The first next_layer() reaches the TLS stream, the second the TCP socket. Shutting down
    // there sends a TCP end with no TLS alert before it.
    pair.client->next_layer().next_layer().shutdown(tcp::socket::shutdown_send);
    testing::run_async(io, [&]() -> asio::awaitable<void> {
        const auto got = co_await server.read();
        CO_ASSERT(!got);
        // Asio reports this end as stream_truncated, not eof, and the stream has to pass that code
        // on unchanged.
        EXPECT_EQ(got.error(), std::error_code(boost::system::error_code(asio::ssl::error::stream_truncated)));
    }());
}

}  // namespace
}  // namespace kestrune::http::websocket_protocol

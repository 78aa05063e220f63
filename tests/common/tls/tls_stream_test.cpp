// The server TLS stream against Asio's client stream on loopback: bytes both ways whatever
// the pieces, output larger than the socket takes at once, and the ends of a connection.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/tls/tls_stream.hpp"
#include "support/loopback_tls.hpp"

namespace kestrune::common::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class TlsStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = testing::listen_with_test_ca(acceptor_, server_tls_, dir_.path() / "ca.pem",
                                             {.common_name = "localhost", .ip_addresses = {"127.0.0.1"}});
        client_tls_.set_verify_mode(asio::ssl::verify_none);
    }

    // Runs `server` on an accepted connection's TLS stream and `client` on a connected
    // client stream, until both end.
    template <class Server, class Client>
    void run(Server server, Client client) {
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                auto [accept_error, socket] = co_await acceptor_.async_accept(kTuple);
                EXPECT_FALSE(accept_error);
                auto stream = TlsStream::server(std::move(socket), server_tls_);
                EXPECT_TRUE(stream.has_value());
                if (stream) co_await server(*stream);
            },
            asio::detached);
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                asio::ssl::stream<tcp::socket> stream(io_, client_tls_);
                auto [connect_error] = co_await stream.next_layer().async_connect(
                    tcp::endpoint(asio::ip::address_v4::loopback(), port_), kTuple);
                EXPECT_FALSE(connect_error);
                co_await client(stream);
            },
            asio::detached);
        io_.run();
    }

    testing::TempDir dir_;
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    asio::ssl::context server_tls_{asio::ssl::context::tls_server};
    asio::ssl::context client_tls_{asio::ssl::context::tls_client};
    std::uint16_t port_ = 0;
};

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

// Records read a few bytes at a time (a read that completes without waiting must not lose
// what the library holds), then a reply far larger than the socket's buffers, then the
// client's close_notify as eof.
TEST_F(TlsStreamTest, CarriesBytesBothWaysInAnyPiecesUntilCloseNotify) {
    const std::string request = pattern(3 * 1000);
    const std::string reply = pattern(4 * 1024 * 1024);
    std::string received_by_server;
    std::string received_by_client;
    error_code server_end;
    run(
        [&](TlsStream& stream) -> asio::awaitable<void> {
            auto [handshake_error] = co_await stream.async_handshake(kTuple);
            EXPECT_FALSE(handshake_error) << handshake_error.message();
            char piece[7];
            while (received_by_server.size() < request.size()) {
                auto [error, got] = co_await stream.async_read_some(asio::buffer(piece), kTuple);
                if (error) break;
                received_by_server.append(piece, got);
            }
            auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(reply), kTuple);
            EXPECT_FALSE(write_error) << write_error.message();
            EXPECT_EQ(written, reply.size());
            auto [end, nothing] = co_await stream.async_read_some(asio::buffer(piece), kTuple);
            server_end = end;
        },
        [&](asio::ssl::stream<tcp::socket>& stream) -> asio::awaitable<void> {
            auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
            EXPECT_FALSE(handshake_error) << handshake_error.message();
            // Three records, one after the other.
            for (std::size_t at = 0; at < request.size(); at += 1000) {
                auto [error, written] = co_await asio::async_write(stream, asio::buffer(request.data() + at, 1000),
                                                                   kTuple);
                EXPECT_FALSE(error);
            }
            received_by_client.resize(reply.size());
            auto [read_error, got] = co_await asio::async_read(stream, asio::buffer(received_by_client), kTuple);
            EXPECT_FALSE(read_error) << read_error.message();
            auto [shutdown_error] = co_await stream.async_shutdown(kTuple);
            (void)shutdown_error;  // the server closes without answering the close_notify
        });
    EXPECT_EQ(received_by_server, request);
    EXPECT_TRUE(received_by_client == reply);
    EXPECT_EQ(server_end, asio::error::eof) << server_end.message();
}

// A read that never waits: nothing before a record has come, the record once it is there,
// eof after the peer's close_notify.
TEST_F(TlsStreamTest, ReadNowGivesWhatHasComeWithoutWaiting) {
    std::vector<error_code> codes;
    std::string got;
    run(
        [&](TlsStream& stream) -> asio::awaitable<void> {
            auto [handshake_error] = co_await stream.async_handshake(kTuple);
            EXPECT_FALSE(handshake_error);
            char buffer[64];
            std::size_t read = 0;
            codes.push_back(stream.read_now(asio::buffer(buffer), read));
            std::size_t written = 0;
            bool queued = false;
            EXPECT_FALSE(stream.write_now(asio::buffer(std::string_view("go")), written, queued));
            // The record and the close_notify may come in one segment: the socket is waited on
            // only while nothing is held, or the second wait would never end.
            while (codes.size() < 3) {
                const error_code code = stream.read_now(asio::buffer(buffer), read);
                if (code == asio::error::would_block) {
                    auto [wait_error] = co_await stream.next_layer().async_wait(tcp::socket::wait_read, kTuple);
                    if (wait_error) break;
                    continue;
                }
                codes.push_back(code);
                got.append(buffer, read);
            }
        },
        [&](asio::ssl::stream<tcp::socket>& stream) -> asio::awaitable<void> {
            auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
            EXPECT_FALSE(handshake_error);
            char go[2];
            (void)co_await asio::async_read(stream, asio::buffer(go), kTuple);
            (void)co_await asio::async_write(stream, asio::buffer(std::string_view("request")), kTuple);
            (void)co_await stream.async_shutdown(kTuple);
        });
    const std::vector<error_code> expected = {asio::error::would_block, {}, asio::error::eof};
    EXPECT_EQ(codes, expected);
    EXPECT_EQ(got, "request");
}

// A write that never waits: what the socket does not take stays queued, no other write
// goes before it, and a write of nothing sends it.
TEST_F(TlsStreamTest, WriteNowQueuesWhatTheSocketDoesNotTakeForTheNextWrite) {
    const std::string piece = pattern(16 * 1024);
    std::size_t sent_total = 0;
    std::string received;
    run(
        [&](TlsStream& stream) -> asio::awaitable<void> {
            auto [handshake_error] = co_await stream.async_handshake(kTuple);
            EXPECT_FALSE(handshake_error);
            std::size_t written = 0;
            bool queued = false;
            EXPECT_FALSE(stream.write_now(asio::buffer(piece.data(), 5), written, queued));
            EXPECT_EQ(written, 5U);
            EXPECT_FALSE(queued);
            sent_total = written;
            // The client reads nothing yet: the socket's buffers fill up.
            while (!queued && sent_total < 256U * 1024 * 1024) {
                const auto error = stream.write_now(asio::buffer(piece), written, queued);
                EXPECT_FALSE(error) << error.message();
                EXPECT_EQ(written, piece.size());
                sent_total += written;
                if (error) co_return;
            }
            EXPECT_TRUE(queued);
            EXPECT_EQ(stream.write_now(asio::buffer(piece), written, queued), asio::error::would_block);
            EXPECT_EQ(written, 0U);
            auto [flushed, none] = co_await stream.async_write_some(asio::const_buffer(), kTuple);
            EXPECT_FALSE(flushed) << flushed.message();
            EXPECT_EQ(none, 0U);
            EXPECT_FALSE(stream.write_now(asio::buffer(piece.data(), 3), written, queued));
            EXPECT_FALSE(queued);
            sent_total += written;
        },
        [&](asio::ssl::stream<tcp::socket>& stream) -> asio::awaitable<void> {
            auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
            EXPECT_FALSE(handshake_error);
            char buffer[64 * 1024];
            for (;;) {
                auto [error, got] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
                if (error) break;
                received.append(buffer, got);
            }
        });
    ASSERT_EQ(received.size(), sent_total);
    std::string expected = piece.substr(0, 5);
    while (expected.size() + piece.size() <= sent_total - 3) expected += piece;
    expected += piece.substr(0, 3);
    EXPECT_TRUE(received == expected);
}

// The transport's end without close_notify is a truncation; a peer that speaks no TLS
// fails the handshake with the library's error.
TEST_F(TlsStreamTest, TellsTruncationAndRefusedHandshakes) {
    error_code truncated;
    run(
        [&](TlsStream& stream) -> asio::awaitable<void> {
            auto [handshake_error] = co_await stream.async_handshake(kTuple);
            EXPECT_FALSE(handshake_error);
            char byte;
            std::tie(truncated, std::ignore) = co_await stream.async_read_some(asio::buffer(&byte, 1), kTuple);
        },
        [&](asio::ssl::stream<tcp::socket>& stream) -> asio::awaitable<void> {
            auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
            EXPECT_FALSE(handshake_error);
            stream.next_layer().close();
        });
    EXPECT_EQ(truncated, asio::ssl::error::stream_truncated) << truncated.message();

    io_.restart();
    error_code refused;
    std::size_t first = 0;
    run(
        [&](TlsStream& stream) -> asio::awaitable<void> {
            std::tie(refused, first) = co_await stream.async_receive_first(kTuple);
            EXPECT_FALSE(refused);
            std::tie(refused) = co_await stream.async_handshake(kTuple);
        },
        [&](asio::ssl::stream<tcp::socket>& stream) -> asio::awaitable<void> {
            const std::string plain = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
            (void)co_await asio::async_write(stream.next_layer(), asio::buffer(plain), kTuple);
            char byte;
            (void)co_await stream.next_layer().async_read_some(asio::buffer(&byte, 1), kTuple);
        });
    EXPECT_GT(first, 0U);
    EXPECT_EQ(refused.category(), asio::error::get_ssl_category()) << refused.message();
}

}  // namespace
}  // namespace kestrune::common::tls

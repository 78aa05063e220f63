// Our TLS stream against Asio's stream on loopback, as server and as client: bytes both ways
// whatever the pieces, output larger than the socket takes at once, the ends of a connection,
// and the records a write of several buffers makes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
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

    // The next accepted connection's TLS stream, not yet shaken hands.
    asio::awaitable<std::optional<TlsStream>> accept_server_stream() {
        auto [accept_error, socket] = co_await acceptor_.async_accept(kTuple);
        EXPECT_FALSE(accept_error);
        auto stream = TlsStream::server(std::move(socket), server_tls_);
        EXPECT_TRUE(stream.has_value());
        if (!stream) co_return std::nullopt;
        co_return std::move(*stream);
    }

    // The next accepted connection's TLS stream once its handshake has ended.
    asio::awaitable<std::optional<TlsStream>> accept_and_shake_hands() {
        auto stream = co_await accept_server_stream();
        if (!stream) co_return std::nullopt;
        auto [handshake_error] = co_await stream->async_handshake(kTuple);
        EXPECT_FALSE(handshake_error) << handshake_error.message();
        if (handshake_error) co_return std::nullopt;
        co_return std::move(*stream);
    }

    // A blocking socket of the test's own, connected to the server (-1 when it failed), for a
    // client that drives the TLS library by hand.
    [[nodiscard]] int connect_by_hand(timeval patience = {}) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        ::close(fd);
        return -1;
    }

    // Runs `server` on an accepted connection's TLS stream and `client` on a connected
    // client stream, until both end.
    template <class Server, class Client>
    void run(Server server, Client client) {
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                auto stream = co_await accept_server_stream();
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

// Bytes that come with the peer's last handshake flight are received with it, during the
// handshake: the first read after it gives them, whole and in order. The client (the TLS
// library itself, blocking, on a thread of its own) holds still once the server's flight
// has reached it until the server's context has stopped running, then sends its Finished
// and a request before the server runs again, so both are in the socket at its next receive.
TEST_F(TlsStreamTest, BytesReceivedWithTheLastHandshakeFlightAreReadAfterIt) {
    const std::string request = pattern(3000);
    std::promise<void> flight_arrived;
    std::promise<void> server_stopped;
    std::promise<void> request_written;
    struct Hold {
        std::promise<void>* arrived;
        std::shared_future<void> stopped;
        bool held = false;
    } hold{&flight_arrived, server_stopped.get_future().share()};
    std::string reply;
    std::thread client([&] {
        // A server that lost the request never answers: the client's read gives up instead.
        const int fd = connect_by_hand({.tv_sec = 30, .tv_usec = 0});
        const bool connected = fd >= 0;
        SSL* ssl = SSL_new(client_tls_.native_handle());
        SSL_set_fd(ssl, fd);
        SSL_set_msg_callback_arg(ssl, &hold);
        SSL_set_msg_callback(ssl, [](int write_p, int, int content_type, const void*, std::size_t, SSL*, void* arg) {
            auto& h = *static_cast<Hold*>(arg);
            if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE || std::exchange(h.held, true)) return;
            h.arrived->set_value();
            h.stopped.wait();
        });
        if (connected && SSL_connect(ssl) == 1 &&
            SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
            request_written.set_value();
            char piece[64];
            const int got = SSL_read(ssl, piece, sizeof piece);
            if (got > 0) reply.assign(piece, static_cast<std::size_t>(got));
        } else {
            if (!hold.held) flight_arrived.set_value();
            request_written.set_value();
        }
        SSL_free(ssl);
        ::close(fd);
    });
    std::string received;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            auto stream = co_await accept_and_shake_hands();
            if (!stream) co_return;
            received.resize(request.size());
            auto [read_error, got] = co_await asio::async_read(*stream, asio::buffer(received), kTuple);
            EXPECT_FALSE(read_error) << read_error.message();
            (void)co_await asio::async_write(*stream, asio::buffer(std::string_view("done")), kTuple);
        },
        asio::detached);
    auto arrived = flight_arrived.get_future();
    while (arrived.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.poll();
    server_stopped.set_value();
    request_written.get_future().wait();
    io_.run();
    client.join();
    EXPECT_TRUE(received == request);
    EXPECT_EQ(reply, "done");
}

// A read's receive lands in the reader's own buffer, which the library then writes the
// plaintext into: bytes it has no room for at once (its record buffer holds the head of a
// record that came apart) must leave that buffer first. The client's records come as a
// piece that ends inside the first record, then all the rest at once; the server's context
// runs between the pieces, so that its read waits in between.
TEST_F(TlsStreamTest, ARecordThatCameApartAndTheRecordsAfterItAreReadWhole) {
    const std::string records = pattern(3 * stream_detail::kRecordPlain);
    std::atomic<bool> client_ready = false;
    SSL* client_ssl = nullptr;
    int client_fd = -1;
    std::thread client([&] {
        client_fd = connect_by_hand();
        const bool connected = client_fd >= 0;
        client_ssl = SSL_new(client_tls_.native_handle());
        SSL_set_fd(client_ssl, client_fd);
        EXPECT_TRUE(connected && SSL_connect(client_ssl) == 1);
        client_ready = true;
    });
    bool server_shook_hands = false;
    std::string received;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            auto stream = co_await accept_and_shake_hands();
            server_shook_hands = true;
            if (!stream) co_return;
            std::vector<char> room(64 * 1024);
            while (received.size() < records.size()) {
                auto [error, got] = co_await stream->async_read_some(asio::buffer(room), kTuple);
                EXPECT_FALSE(error) << error.message();
                if (error) break;
                received.append(room.data(), got);
            }
        },
        asio::detached);
    while (!client_ready || !server_shook_hands) io_.poll();
    client.join();
    ASSERT_NE(client_ssl, nullptr);

    // The client's records, sealed into memory and sent by hand.
    BIO* sealed = BIO_new(BIO_s_mem());
    SSL_set0_wbio(client_ssl, sealed);
    ASSERT_EQ(SSL_write(client_ssl, records.data(), static_cast<int>(records.size())),
              static_cast<int>(records.size()));
    char* wire = nullptr;
    const auto wire_size = static_cast<std::size_t>(BIO_get_mem_data(sealed, &wire));
    const std::size_t first_piece = 10000;  // inside the first record
    ASSERT_GT(wire_size, 3 * stream_detail::kRecordPlain);
    const auto send_all = [&](const char* bytes, std::size_t size) {
        while (size > 0) {
            const ssize_t sent = ::send(client_fd, bytes, size, MSG_NOSIGNAL);
            ASSERT_GT(sent, 0);
            bytes += sent;
            size -= static_cast<std::size_t>(sent);
        }
    };
    send_all(wire, first_piece);
    for (int round = 0; round < 8; ++round) io_.poll();
    EXPECT_TRUE(received.empty());
    send_all(wire + first_piece, wire_size - first_piece);
    io_.run();
    SSL_free(client_ssl);
    ::close(client_fd);
    EXPECT_TRUE(received == records) << received.size() << " bytes read";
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

// The sends of queued records stop only at a terminal cancellation: a partial or total one
// finds records half sent, which cannot be taken back, and the flush goes on.
TEST_F(TlsStreamTest, OnlyATerminalCancellationCutsAFlush) {
    const std::string piece = pattern(16 * 1024);
    std::vector<error_code> flushes;
    std::size_t sent_total = 0;
    std::size_t sent_before_release = 0;
    std::size_t received = 0;
    // The client reads nothing until released, reads what was sent until then, and holds
    // its end open until the server is done.
    asio::steady_timer client_may_read(io_, asio::steady_timer::time_point::max());
    asio::steady_timer client_has_read(io_, asio::steady_timer::time_point::max());
    asio::steady_timer server_done(io_, asio::steady_timer::time_point::max());
    run(
        [&](TlsStream& stream) -> asio::awaitable<void> {
            auto [handshake_error] = co_await stream.async_handshake(kTuple);
            EXPECT_FALSE(handshake_error);
            for (const auto type : {asio::cancellation_type::partial | asio::cancellation_type::total,
                                    asio::cancellation_type::terminal}) {
                std::size_t written = 0;
                bool queued = false;
                while (!queued && !stream.write_now(asio::buffer(piece), written, queued)) sent_total += written;
                EXPECT_TRUE(queued);
                asio::cancellation_signal stop;
                std::optional<error_code> flushed;
                stream.async_write_some(
                    asio::const_buffer(),
                    asio::bind_cancellation_slot(stop.slot(), [&](error_code error, std::size_t) { flushed = error; }));
                stop.emit(type);
                if (type != asio::cancellation_type::terminal) {
                    sent_before_release = sent_total;
                    client_may_read.cancel();
                }
                while (!flushed) co_await asio::post(io_, asio::use_awaitable);
                flushes.push_back(*flushed);
                if (type != asio::cancellation_type::terminal) co_await client_has_read.async_wait(kTuple);
            }
            server_done.cancel();
        },
        [&](asio::ssl::stream<tcp::socket>& stream) -> asio::awaitable<void> {
            auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
            EXPECT_FALSE(handshake_error);
            co_await client_may_read.async_wait(kTuple);
            std::vector<char> buffer(64 * 1024);
            while (received < sent_before_release) {
                auto [error, got] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
                if (error) break;
                received += got;
            }
            client_has_read.cancel();
            co_await server_done.async_wait(kTuple);
        });
    EXPECT_EQ(received, sent_before_release);
    const std::vector<error_code> expected = {{}, asio::error::operation_aborted};
    EXPECT_EQ(flushes, expected);
}

// Operations that complete without waiting (the records are in already) complete after
// the call that started them, whatever their handler carries: a handler too large for the
// stream's operation blocks takes memory as any other.
TEST_F(TlsStreamTest, CompletesAfterTheStartingCallWithHandlersOfAnySize) {
    std::string got;
    int inside_the_call = 0;
    run(
        [&](TlsStream& stream) -> asio::awaitable<void> {
            auto [handshake_error] = co_await stream.async_handshake(kTuple);
            EXPECT_FALSE(handshake_error);
            // The client sends its request once this comes, so that the request cannot come
            // with its last flight (the handshake would hold it, and the socket would stay dry).
            auto [go_error, go_written] = co_await asio::async_write(stream, asio::buffer(std::string_view("go")),
                                                                     kTuple);
            EXPECT_FALSE(go_error);
            auto [wait_error] = co_await stream.next_layer().async_wait(tcp::socket::wait_read, kTuple);
            EXPECT_FALSE(wait_error);
            bool starting = false;
            int completions = 0;
            const auto take = [&](error_code error, std::size_t n, const char* from) {
                EXPECT_FALSE(error) << error.message();
                if (starting) ++inside_the_call;
                got.append(from, n);
                ++completions;
            };
            char small_room[4];
            std::array<char, 2048> carried{};  // makes the second handler larger than a block
            starting = true;
            stream.async_read_some(asio::buffer(small_room),
                                   [&](error_code error, std::size_t n) { take(error, n, small_room); });
            starting = false;
            co_await asio::post(io_, asio::use_awaitable);
            starting = true;
            stream.async_read_some(asio::buffer(carried), [&, carried_copy = carried](error_code error, std::size_t n) {
                EXPECT_EQ(carried_copy[0], 0);
                take(error, n, carried.data());
            });
            starting = false;
            while (completions < 2) co_await asio::post(io_, asio::use_awaitable);
        },
        [&](asio::ssl::stream<tcp::socket>& stream) -> asio::awaitable<void> {
            auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
            EXPECT_FALSE(handshake_error);
            char go[2];
            (void)co_await asio::async_read(stream, asio::buffer(go), kTuple);
            (void)co_await asio::async_write(stream, asio::buffer(std::string_view("request")), kTuple);
            char nothing[1];
            (void)co_await stream.async_read_some(asio::buffer(nothing), kTuple);
        });
    EXPECT_EQ(got, "request");
    EXPECT_EQ(inside_the_call, 0);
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

// The length of the TLS record whose header starts `bytes`.
std::size_t record_length(const std::array<std::uint8_t, 5>& header) {
    return static_cast<std::size_t>(header[3]) << 8 | header[4];
}

// A write of several buffers seals small ones together, so a WebSocket frame's header and
// payload make one record, and a large payload's head goes into the header's record rather
// than leaving the header a record of its own. The client reads the records as they are
// on the wire.
TEST_F(TlsStreamTest, GathersTheBuffersOfAWriteIntoFullRecords) {
    // TLS 1.3 adds the content type and a 16-byte tag to each record's plain bytes.
    constexpr std::size_t kOverhead = 17;
    struct Case {
        std::vector<std::size_t> parts;
        std::size_t first_record_plain;
    };
    const Case cases[] = {
        {{2, 100}, 102},
        {{2, 1, 3, 125}, 131},
        {{4, 40000}, 16384},
        {{16384}, 16384},
    };
    SSL_CTX_set_num_tickets(server_tls_.native_handle(), 0);  // nothing but our records after the handshake
    for (const Case& c : cases) {
        std::vector<std::string> texts;
        for (const std::size_t size : c.parts) texts.push_back(pattern(size));
        std::size_t total = 0;
        for (const auto& text : texts) total += text.size();
        std::size_t written = 0;
        std::size_t first_record = 0;
        io_.restart();
        run(
            [&](TlsStream& stream) -> asio::awaitable<void> {
                auto [handshake_error] = co_await stream.async_handshake(kTuple);
                EXPECT_FALSE(handshake_error);
                std::vector<asio::const_buffer> buffers;
                for (const auto& text : texts) buffers.push_back(asio::buffer(text));
                auto [write_error, n] = co_await stream.async_write_some(buffers, kTuple);
                EXPECT_FALSE(write_error) << write_error.message();
                written = n;
            },
            [&](asio::ssl::stream<tcp::socket>& stream) -> asio::awaitable<void> {
                auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
                EXPECT_FALSE(handshake_error);
                std::array<std::uint8_t, 5> header{};
                auto [read_error, got] = co_await asio::async_read(stream.next_layer(), asio::buffer(header), kTuple);
                EXPECT_FALSE(read_error);
                first_record = record_length(header);
            });
        EXPECT_EQ(written, total) << c.parts.size() << " buffers";
        EXPECT_EQ(first_record, c.first_record_plain + kOverhead) << c.parts.size() << " buffers";
    }
}

// The client side: the context's verification and the name set on the connection decide
// the handshake, whose refusal is the library's error; past it, bytes go both ways.
TEST_F(TlsStreamTest, ClientSideChecksTheServerAndCarriesBytes) {
    struct Case {
        bool trusts_the_ca;
        const char* expected_name;
        bool succeeds;
    };
    const Case cases[] = {{true, "localhost", true}, {false, "localhost", false}, {true, "elsewhere", false}};
    for (const Case& c : cases) {
        asio::ssl::context client_tls(asio::ssl::context::tls_client);
        client_tls.set_verify_mode(asio::ssl::verify_peer);
        if (c.trusts_the_ca) client_tls.load_verify_file((dir_.path() / "ca.pem").string());
        error_code handshake_result;
        std::string echoed;
        io_.restart();
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                auto [accept_error, socket] = co_await acceptor_.async_accept(kTuple);
                EXPECT_FALSE(accept_error);
                asio::ssl::stream<tcp::socket> stream(std::move(socket), server_tls_);
                auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
                if (handshake_error) co_return;
                char buffer[64];
                auto [read_error, got] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
                if (!read_error) (void)co_await asio::async_write(stream, asio::buffer(buffer, got), kTuple);
            },
            asio::detached);
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                tcp::socket socket(io_);
                auto [connect_error] = co_await socket.async_connect(
                    tcp::endpoint(asio::ip::address_v4::loopback(), port_), kTuple);
                EXPECT_FALSE(connect_error);
                auto stream = TlsStream::client(std::move(socket), client_tls);
                EXPECT_TRUE(stream.has_value());
                if (!stream) co_return;
                SSL_set1_host(stream->native_handle(), c.expected_name);
                std::tie(handshake_result) = co_await stream->async_handshake(kTuple);
                if (handshake_result) co_return;
                const std::array<asio::const_buffer, 2> request{asio::buffer(std::string_view("he")),
                                                                asio::buffer(std::string_view("llo"))};
                (void)co_await asio::async_write(*stream, request, kTuple);
                echoed.resize(5);
                auto [read_error, got] = co_await asio::async_read(*stream, asio::buffer(echoed), kTuple);
                EXPECT_FALSE(read_error) << read_error.message();
            },
            asio::detached);
        io_.run();
        if (c.succeeds) {
            EXPECT_FALSE(handshake_result) << handshake_result.message();
            EXPECT_EQ(echoed, "hello");
        } else {
            EXPECT_EQ(handshake_result.category(), asio::error::get_ssl_category()) << c.expected_name;
            EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(handshake_result.value())),
                      SSL_R_CERTIFICATE_VERIFY_FAILED)
                << handshake_result.message();
        }
    }
}

}  // namespace
}  // namespace kestrune::common::tls

#pragma once

// Two hallet endpoints on loopback, one io_context, real TLS with a test certificate: a
// server endpoint and a client endpoint whose default client configuration trusts anything.
// Every run is bounded in real time, so a test that would hang fails instead.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "../../../hallet_proto/tests/endpoint/endpoint_fixture.hpp"
#include "common/quic_tls_settings/quic_tls_settings.hpp"
#include "hallet/connection/connection.hpp"
#include "hallet/endpoint/endpoint.hpp"
#include "hallet/incoming/incoming.hpp"
#include "hallet/runtime/runtime.hpp"
#include "hallet_proto/config.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"
#include "hallet_proto_tls/crypto/tls/quic_client_config.hpp"
#include "hallet_proto_tls/crypto/tls/quic_server_config.hpp"
#include "support/test_pki.hpp"

namespace hallet::testing {

namespace asio = boost::asio;
using hallet_proto::token::SocketAddress;

// The core's endpoint tests' TLS sides: a test certificate for "localhost", a client that
// trusts anything.
using hallet_proto::endpoint::testing::client_crypto;
using hallet_proto::endpoint::testing::server_crypto;

inline std::shared_ptr<hallet_proto::config::TransportConfig> transport() {
    auto t = std::make_shared<hallet_proto::config::TransportConfig>();
    t->datagram_receive_buffer_size(std::size_t{1} << 20);
    return t;
}

inline std::shared_ptr<hallet_proto::config::ServerConfig> server_config() {
    auto config = std::make_shared<hallet_proto::config::ServerConfig>(
        server_crypto(), hallet_proto_tls::crypto::primitives::HkdfTokenKey::random());
    config->transport(transport());
    return config;
}

inline hallet_proto::config::ClientConfig client_config() {
    hallet_proto::config::ClientConfig config(client_crypto());
    config.transport_config(transport());
    return config;
}

// A UDP socket bound to 127.0.0.1 on an ephemeral port.
inline int bound_udp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const ::sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot bind a loopback UDP socket");
    }
    return fd;
}

// Runs `coroutine` on `io` to its end, failing the test after `limit` of real time. A run that
// gives up cancels the coroutine and lets it unwind (for at most 10 s more) before it fails:
// what its caller tears down next (the handles and buffers the coroutine works with) is then
// no longer in use.
template <class T>
T run_bounded(asio::io_context& io, asio::awaitable<T> coroutine,
              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    asio::cancellation_signal cancel;
    auto future = asio::co_spawn(io, std::move(coroutine),
                                 asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    auto ended = [&future] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    auto run_until = [&io, &ended](std::chrono::steady_clock::time_point until) {
        io.restart();
        while (!ended() && std::chrono::steady_clock::now() < until) {
            io.run_one_for(std::chrono::milliseconds(10));
            io.restart();
        }
    };
    run_until(std::chrono::steady_clock::now() + limit);
    if (!ended()) {
        cancel.emit(asio::cancellation_type::terminal);
        run_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        throw std::runtime_error("run_bounded: timed out");
    }
    return future.get();
}

// Waits (in short steps of the io_context's clock) until `done` holds; false after 30 s. The
// bound only ends a case that would hang: on a loaded machine a close that waits for loss
// recovery on real timers took more than 5 s.
inline asio::awaitable<bool> eventually(std::function<bool()> done) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) co_return false;
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + seed);
    return out;
}

// Reads a whole stream into `out`.
inline asio::awaitable<bool> read_all(recv_stream::RecvStream& stream, std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        auto n = co_await stream.read(buf);
        if (!n) co_return false;
        if (!*n) co_return true;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
    }
}

// Answers the first stream the peer opens with the same bytes, then the FIN.
inline asio::awaitable<void> echo_one_stream(connection::Connection conn) {
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        auto n = co_await stream->second.read(buf);
        if (!n || !*n) break;
        auto written = co_await stream->first.write_all(std::span(buf).first(**n));
        if (!written) co_return;
    }
    (void)stream->first.finish();
    (void)co_await stream->first.acknowledged();
}

inline asio::awaitable<void> write_and_finish(send_stream::SendStream stream, std::vector<std::uint8_t> data) {
    auto written = co_await stream.write_all(data);
    if (written) (void)stream.finish();
    (void)co_await stream.acknowledged();
}

// Sends `data` on a new stream of `conn` and gives back what the peer echoed.
inline asio::awaitable<std::vector<std::uint8_t>> echo_through(connection::Connection conn,
                                                               std::vector<std::uint8_t> data) {
    auto stream = co_await conn.open_bi();
    EXPECT_TRUE(stream.has_value());
    auto executor = co_await asio::this_coro::executor;
    auto send = std::move(stream->first);
    asio::co_spawn(executor, write_and_finish(std::move(send), std::move(data)), asio::detached);
    std::vector<std::uint8_t> echoed;
    const bool whole = co_await read_all(stream->second, echoed);
    EXPECT_TRUE(whole);
    co_return echoed;
}

// The real socket, whose receive can be made to fail as a broken readiness wait would, and
// whose sends can fail with an error other than would-block.
class FailingSocket final : public runtime::AsyncUdpSocket {
public:
    explicit FailingSocket(std::shared_ptr<runtime::AsyncUdpSocket> real) : real_(std::move(real)) {}
    [[nodiscard]] std::string debug_string() const override { return "FailingSocket"; }
    [[nodiscard]] std::unique_ptr<runtime::UdpPoller> create_io_poller() override { return real_->create_io_poller(); }
    [[nodiscard]] std::expected<void, std::error_code> try_send(const runtime::UdpTransmit& transmit) override {
        if (fail_send) return std::unexpected(std::error_code(EIO, std::generic_category()));
        return real_->try_send(transmit);
    }
    [[nodiscard]] runtime::Poll<std::expected<std::size_t, std::error_code>> poll_recv(
        const std::shared_ptr<runtime::Waker>& waker, std::span<const std::span<std::uint8_t>> buffers,
        std::span<runtime::RecvMeta> meta) override {
        if (fail_receive) {
            return std::expected<std::size_t, std::error_code>(
                std::unexpected(std::error_code(EIO, std::generic_category())));
        }
        return real_->poll_recv(waker, buffers, meta);
    }
    [[nodiscard]] std::expected<SocketAddress, std::error_code> local_addr() const override {
        return real_->local_addr();
    }
    [[nodiscard]] std::size_t max_transmit_segments() const override { return real_->max_transmit_segments(); }
    [[nodiscard]] std::size_t max_receive_segments() const override { return real_->max_receive_segments(); }
    [[nodiscard]] bool may_fragment() const override { return real_->may_fragment(); }
    [[nodiscard]] runtime::SocketBuffers buffers() const override { return real_->buffers(); }
    [[nodiscard]] std::uint64_t receive_drops() const override { return real_->receive_drops(); }

    std::atomic<bool> fail_receive{false};
    std::atomic<bool> fail_send{false};

private:
    std::shared_ptr<runtime::AsyncUdpSocket> real_;
};

// A server socket that fails on demand; `made` points to it while the fixture lives.
inline std::function<std::shared_ptr<runtime::AsyncUdpSocket>(runtime::Runtime&)> failing_server(FailingSocket*& made) {
    return [&made](runtime::Runtime& rt) {
        auto socket = std::make_shared<FailingSocket>(*rt.wrap_udp_socket(bound_udp(), runtime::SocketOptions{}));
        made = socket.get();
        return socket;
    };
}

// A PROXY v2 header (PROXY, UDP over IPv4) claiming `source` as the client.
inline std::vector<std::uint8_t> ppv2_header(std::array<std::uint8_t, 4> source, std::uint16_t port) {
    std::vector<std::uint8_t> out{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51,
                                  0x55, 0x49, 0x54, 0x0A, 0x21, 0x12, 0x00, 0x0C};
    out.insert(out.end(), source.begin(), source.end());
    out.insert(out.end(), {127, 0, 0, 1});
    out.insert(out.end(), {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0x01, 0xbb});
    return out;
}

// Stands in front of the server as a load balancer would: the client's first datagram gets
// `first`, every later one `later`; the server's datagrams go back unchanged.
inline asio::awaitable<void> prefixing_relay(asio::ip::udp::socket& relay, asio::ip::udp::endpoint server,
                                             std::vector<std::uint8_t> first, std::vector<std::uint8_t> later) {
    std::vector<std::uint8_t> buf(65536);
    asio::ip::udp::endpoint from;
    asio::ip::udp::endpoint client;
    bool prefixed_one = false;
    for (;;) {
        auto [error, n] = co_await relay.async_receive_from(asio::buffer(buf), from,
                                                            asio::as_tuple(asio::use_awaitable));
        if (error) co_return;  // closed: the test is over
        if (from == server) {
            (void)co_await relay.async_send_to(asio::buffer(buf.data(), n), client,
                                               asio::as_tuple(asio::use_awaitable));
            continue;
        }
        client = from;
        auto out = prefixed_one ? later : first;
        prefixed_one = true;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        (void)co_await relay.async_send_to(asio::buffer(out), server, asio::as_tuple(asio::use_awaitable));
    }
}

struct Pair {
    connection::Connection client;
    connection::Connection server;
};

// A handshake through `accept` on `server` and `connect` (its default configuration) on `client`.
inline asio::awaitable<Pair> connect_pair(const endpoint::Endpoint& server, const endpoint::Endpoint& client) {
    auto connecting = client.connect(*server.local_addr(), "localhost");
    EXPECT_TRUE(connecting.has_value());
    auto incoming = co_await server.accept();
    EXPECT_TRUE(incoming.has_value());
    auto accepted = std::move(*incoming).accept();
    EXPECT_TRUE(accepted.has_value());
    auto server_side = co_await accepted->established();
    auto client_side = co_await connecting->established();
    if (!server_side || !client_side)
        throw std::runtime_error(fmt::format("handshake failed: server {}, client {}",
                                             server_side ? std::string("ok") : fmt::format("{}", server_side.error()),
                                             client_side ? std::string("ok") : fmt::format("{}", client_side.error())));
    co_return Pair{std::move(*client_side), std::move(*server_side)};
}

class Loopback {
public:
    // `wrap_server` makes the server's socket on the fixture's runtime (a plain one by default).
    using WrapServer = std::function<std::shared_ptr<runtime::AsyncUdpSocket>(runtime::Runtime&)>;
    // With `threads`, that many threads run the io_context besides the test's own.
    // `config` replaces the server's configuration.
    explicit Loopback(const WrapServer& wrap_server = {}, std::size_t threads = 0,
                      std::shared_ptr<const hallet_proto::config::ServerConfig> config = server_config())
        : runtime_(std::make_shared<runtime::TaskRuntime>(io.get_executor())),
          server_holder_(make_server(wrap_server ? wrap_server(*runtime_) : nullptr, std::move(config))),
          client_holder_(*endpoint::Endpoint::create(std::make_shared<hallet_proto::config::EndpointConfig>(
                                                         hallet_proto_tls::crypto::primitives::HmacSha256Key::random()),
                                                     nullptr, bound_udp(), runtime_)),
          server(*server_holder_),
          client(*client_holder_),
          server_addr(*server.local_addr()) {
        client.set_default_client_config(client_config());
        for (std::size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { io.run(); });
        }
    }

    // Every handle of the test is gone by now: the endpoints run until their connections
    // drained, and then end, so nothing is left behind.
    ~Loopback() {
        std::weak_ptr<endpoint::EndpointInner> server_inner = server.shared();
        std::weak_ptr<endpoint::EndpointInner> client_inner = client.shared();
        server_holder_.reset();
        client_holder_.reset();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        io.restart();
        while (!server_inner.expired() || !client_inner.expired()) {
            if (std::chrono::steady_clock::now() > give_up) {
                ADD_FAILURE() << "the endpoints did not end";
                break;
            }
            if (threads_.empty()) {
                io.run_one_for(std::chrono::milliseconds(10));
                io.restart();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the threads run it
            }
        }
        work_.reset();
        io.stop();
        for (auto& thread : threads_) thread.join();
    }

    const std::shared_ptr<runtime::TaskRuntime>& runtime() const { return runtime_; }

    template <class T>
    T run(asio::awaitable<T> coroutine) {
        if (threads_.empty()) return run_bounded(io, std::move(coroutine));
        auto future = asio::co_spawn(io, std::move(coroutine), asio::use_future);
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            throw std::runtime_error("run: timed out");
        }
        return future.get();
    }

    // A handshake through `accept` on the server and `connect` on the client.
    asio::awaitable<Pair> connect_pair() { return testing::connect_pair(server, client); }

    // Declared first: the endpoints' sockets are registered with it.
    asio::io_context io;

private:
    endpoint::Endpoint make_server(std::shared_ptr<runtime::AsyncUdpSocket> socket,
                                   std::shared_ptr<const hallet_proto::config::ServerConfig> config) {
        auto endpoint_config = std::make_shared<hallet_proto::config::EndpointConfig>(
            hallet_proto_tls::crypto::primitives::HmacSha256Key::random());
        if (!socket) return *endpoint::Endpoint::create(endpoint_config, std::move(config), bound_udp(), runtime_);
        return *endpoint::Endpoint::with_socket(endpoint_config, std::move(config), std::move(socket), runtime_);
    }

    std::shared_ptr<runtime::TaskRuntime> runtime_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
    std::vector<std::thread> threads_;
    std::optional<endpoint::Endpoint> server_holder_;
    std::optional<endpoint::Endpoint> client_holder_;

public:
    endpoint::Endpoint& server;
    endpoint::Endpoint& client;
    SocketAddress server_addr;
};

}  // namespace hallet::testing

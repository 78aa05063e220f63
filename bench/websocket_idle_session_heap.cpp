// The heap an idle relayed WebSocket session holds in the gateway, by owner: the accepted
// TLS connection, the client's WebSocket stream over it, the server leg as the connector
// makes it (TCP, TLS, time-out stream, WebSocket layer) and the relay between the two,
// idle after its first pings. A child process plays the browsers and the remote-display
// server, so that this process holds the gateway's half of each session alone; the heap in
// use (glibc's mallinfo2, the TLS library's allocations included) is read around the
// making of each owner for all sessions, after two sessions made first so that what the
// process makes once is not counted. Figures are bytes per session.
// The server leg's figure holds the TLS read buffer (about 17 kB) that the upgrade's answer
// came through: the TLS library gives an emptied read buffer back only when a later read
// finds nothing to receive, and the relay's first read is that read, so the relay's figure
// is the relay's own heap less that buffer, below zero when the buffer weighs more. Their
// sum is what the two hold while idle.
// A sanitizer build's allocator is not glibc's: there the figures read 0.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/lifecycle/timeout_stream/timeout_stream.hpp"
#include "common/logging/log.hpp"
#include "common/tls/self_signed/self_signed.hpp"
#include "common/tls/tls_builders.hpp"
#include "common/tls/tls_stream.hpp"
#include "http/websocket/connector/connector.hpp"
#include "http/websocket/splicer/relay.hpp"
#include "http/websocket_messages/message/message_stream.hpp"
#include "http/websocket_protocol/handshake.hpp"
#include "http/websocket_protocol/websocket_stream.hpp"
#include "support/heap.hpp"
#include "support/ratio.hpp"
#include "support/smoke.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = kestrune::http::websocket_protocol;
namespace message = kestrune::http::message;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const std::size_t kSessions = kestrune::bench::measured_or_smoke(std::size_t{2000}, std::size_t{4});
constexpr std::size_t kWarmSessions = 2;
constexpr auto kIdleTimeout = std::chrono::minutes(10);

tcp::acceptor loopback_listener(asio::io_context& io) {
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen(4096);
    return acceptor;
}

// --- the child: browsers and the remote-display server -------------------------------

// Reads and drops whatever comes (the relay's pings) until the connection ends.
asio::awaitable<void> sink(std::shared_ptr<asio::ssl::stream<tcp::socket>> stream) {
    char buffer[512];
    for (;;) {
        auto [error, got] = co_await stream->async_read_some(asio::buffer(buffer), kTuple);
        if (error) co_return;
    }
}

// The remote-display server: TLS, the upgrade's 101, then silence.
asio::awaitable<void> serve_upgrade(std::shared_ptr<asio::ssl::stream<tcp::socket>> stream) {
    auto [handshake_error] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
    if (handshake_error) co_return;
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    auto [read_error, read] = co_await beast::http::async_read(*stream, buffer, request, kTuple);
    if (read_error) co_return;
    auto response = ws::make_upgrade_response(request.base());
    if (!response) co_return;
    auto [write_error, written] = co_await beast::http::async_write(*stream, *response, kTuple);
    if (write_error) co_return;
    co_await sink(std::move(stream));
}

asio::awaitable<void> remote_display_server(tcp::acceptor& acceptor, asio::ssl::context& tls) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(kTuple);
        if (error) co_return;
        auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), tls);
        asio::co_spawn(acceptor.get_executor(), serve_upgrade(std::move(stream)), asio::detached);
    }
}

// The browsers: `count` TLS connections to the gateway, one after the other, each then silent.
asio::awaitable<void> browsers(std::uint16_t gateway_port, std::size_t count, asio::ssl::context& tls) {
    const auto executor = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < count; ++i) {
        auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(executor, tls);
        auto [connect_error] = co_await stream->next_layer().async_connect(
            tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), gateway_port), kTuple);
        if (connect_error) co_return;
        auto [handshake_error] = co_await stream->async_handshake(asio::ssl::stream_base::client, kTuple);
        if (handshake_error) co_return;
        asio::co_spawn(executor, sink(std::move(stream)), asio::detached);
    }
}

// Runs until the parent closes `control`.
void run_child(int listener, int control, std::uint16_t gateway_port,
               const kestrune::common::self_signed::SelfSignedPem& pem, std::size_t sessions) {
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::v4(), listener);
    asio::ssl::context server_tls(asio::ssl::context::tls_server);
    server_tls.use_certificate_chain(asio::buffer(pem.certificate_pem));
    server_tls.use_private_key(asio::buffer(pem.private_key_pem), asio::ssl::context::pem);
    asio::ssl::context browser_tls(asio::ssl::context::tls_client);
    browser_tls.set_verify_mode(asio::ssl::verify_none);
    asio::co_spawn(io, remote_display_server(acceptor, server_tls), asio::detached);
    asio::co_spawn(io, browsers(gateway_port, sessions, browser_tls), asio::detached);
    tcp::socket parent(io, tcp::v4(), control);
    char byte;
    parent.async_read_some(asio::buffer(&byte, 1), [&io](boost::system::error_code, std::size_t) { io.stop(); });
    io.run();
}

// --- the parent: the gateway's half --------------------------------------------------

using ClientTransport = kestrune::common::timeout_stream::TimeoutStream<kestrune::common::tls::TlsStream>;

struct Session {
    std::unique_ptr<kestrune::common::tls::TlsStream> accepted;
    std::unique_ptr<message::MessageStream> client;
    std::unique_ptr<message::MessageStream> server;
};

// What one owner costs, all sessions together: the heap before and after `make`.
template <class Make>
double bytes_per_session(asio::io_context& io, std::span<Session> sessions, Make make) {
    const std::size_t before = kestrune::bench::heap_in_use();
    // Until `make` is done: the relays and the time-out streams' timers keep waiting.
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, make(sessions), [&](std::exception_ptr thrown) {
        failure = thrown;
        done = true;
    });
    io.restart();  // a phase that left no work behind has stopped it
    while (!done) io.run_one();
    if (failure) std::rethrow_exception(failure);
    const std::size_t after = kestrune::bench::heap_in_use();
    // Signed: an owner's making may give back what an earlier owner's held (a read buffer).
    return (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(sessions.size());
}

asio::awaitable<void> accept_all(tcp::acceptor& acceptor, asio::ssl::context& tls, std::span<Session> sessions) {
    for (auto& session : sessions) {
        auto [error, socket] = co_await acceptor.async_accept(kTuple);
        if (error) throw boost::system::system_error(error);
        auto stream = kestrune::common::tls::TlsStream::server(std::move(socket), tls);
        if (!stream) throw std::runtime_error(stream.error().display());
        auto [handshake_error] = co_await stream->async_handshake(kTuple);
        if (handshake_error) throw boost::system::system_error(handshake_error);
        session.accepted = std::make_unique<kestrune::common::tls::TlsStream>(std::move(*stream));
    }
}

asio::awaitable<void> wrap_all(std::span<Session> sessions) {
    for (auto& session : sessions) {
        ClientTransport transport(std::move(*session.accepted), kIdleTimeout, true);
        session.accepted.reset();
        session.client = message::make_message_stream(
            ws::WebSocketStream<ws::Role::Server, ClientTransport>(std::move(transport), ws::kMessageLimit));
    }
    co_return;
}

asio::awaitable<void> connect_all(const kestrune::http::connector::Connector& connector, std::uint16_t port,
                                  std::span<Session> sessions) {
    for (auto& session : sessions) {
        std::string host = "127.0.0.1";
        std::string path = "/";
        auto connected = co_await connector.connect(std::move(host), port, std::move(path));
        if (!connected) throw std::runtime_error(connected.error().display());
        session.server = message::make_message_stream(std::move(*connected->stream));
    }
}

// Starts each session's relay, then lets them reach their first idle wait (their first pings sent).
asio::awaitable<void> relay_all(std::span<Session> sessions, kestrune::common::logging::Span& span,
                                asio::cancellation_signal& stop) {
    const auto executor = co_await asio::this_coro::executor;
    for (auto& session : sessions) {
        const kestrune::http::splicer::RelaySettings settings;
        asio::co_spawn(executor, kestrune::http::splicer::relay(span, *session.client, *session.server, settings),
                       asio::bind_cancellation_slot(stop.slot(), asio::detached));
    }
    asio::steady_timer quiet(executor);
    quiet.expires_after(std::chrono::milliseconds(500));
    co_await quiet.async_wait(asio::use_awaitable);
}

struct Figures {
    double accepted = 0;
    double client_stream = 0;
    double server_leg = 0;
    double relay = 0;
};

Figures measure_in_parent(tcp::acceptor& acceptor, asio::ssl::context& gateway_tls,
                          const kestrune::http::connector::Connector& connector, std::uint16_t server_port) {
    asio::io_context& io = static_cast<asio::io_context&>(acceptor.get_executor().context());
    kestrune::common::logging::Span span;
    // Two signals: the warm sessions' relays keep running while the measured ones start.
    asio::cancellation_signal warm_stop;
    asio::cancellation_signal stop;
    std::vector<Session> warm(kWarmSessions);
    std::vector<Session> sessions(kSessions);
    Figures figures;
    // The warm sessions: whatever the process makes once is made here.
    (void)bytes_per_session(io, warm, [&](std::span<Session> s) { return accept_all(acceptor, gateway_tls, s); });
    (void)bytes_per_session(io, warm, [](std::span<Session> s) { return wrap_all(s); });
    (void)bytes_per_session(io, warm, [&](std::span<Session> s) { return connect_all(connector, server_port, s); });
    (void)bytes_per_session(io, warm, [&](std::span<Session> s) { return relay_all(s, span, warm_stop); });

    figures.accepted = bytes_per_session(io, sessions,
                                         [&](std::span<Session> s) { return accept_all(acceptor, gateway_tls, s); });
    figures.client_stream = bytes_per_session(io, sessions, [](std::span<Session> s) { return wrap_all(s); });
    figures.server_leg = bytes_per_session(
        io, sessions, [&](std::span<Session> s) { return connect_all(connector, server_port, s); });
    figures.relay = bytes_per_session(io, sessions, [&](std::span<Session> s) { return relay_all(s, span, stop); });

    stop.emit(asio::cancellation_type::terminal);
    warm_stop.emit(asio::cancellation_type::terminal);
    io.run_for(std::chrono::seconds(1));
    return figures;
}

void BM_IdleRelayedSessionHeap(benchmark::State& state) {
    for (auto _ : state) {
        const std::vector<std::string> names = {"127.0.0.1"};
        auto pem = kestrune::common::self_signed::generate_self_signed_certificate_pem(names);
        if (!pem) {
            state.SkipWithError("no certificate");
            return;
        }
        asio::io_context io(1);
        tcp::acceptor gateway_listener = loopback_listener(io);
        tcp::acceptor server_listener = loopback_listener(io);
        const std::uint16_t gateway_port = gateway_listener.local_endpoint().port();
        const std::uint16_t server_port = server_listener.local_endpoint().port();
        int control[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, control) != 0) {
            state.SkipWithError("no socket pair");
            return;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(control[0]);
            const int listener = server_listener.release();
            run_child(listener, control[1], gateway_port, *pem, kWarmSessions + kSessions);
            ::_exit(0);
        }
        ::close(control[1]);
        server_listener.close();

        asio::ssl::context gateway_tls(asio::ssl::context::tls_server);
        gateway_tls.use_certificate_chain(asio::buffer(pem->certificate_pem));
        gateway_tls.use_private_key(asio::buffer(pem->private_key_pem), asio::ssl::context::pem);
        auto client_context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        client_context->add_certificate_authority(asio::buffer(pem->certificate_pem));
        client_context->set_verify_mode(asio::ssl::verify_peer);
        const kestrune::http::connector::Connector connector(kestrune::http::connector::Connector::Settings{
            .tls = std::make_shared<kestrune::common::tls::ClientTlsContext>(client_context, true),
            .establish_timeout = std::chrono::seconds(30),
            .idle_timeout = kIdleTimeout,
            .blocking_pool = io.get_executor()});

        Figures figures;
        try {
            figures = measure_in_parent(gateway_listener, gateway_tls, connector, server_port);
        } catch (const std::exception& failure) {
            state.SkipWithError(failure.what());
        }
        ::close(control[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        state.counters["accepted TLS connection B"] = figures.accepted;
        state.counters["client WebSocket stream B"] = figures.client_stream;
        state.counters["server leg B"] = figures.server_leg;
        state.counters["relay B"] = figures.relay;
        state.counters["session total B"] = figures.accepted + figures.client_stream + figures.server_leg +
                                            figures.relay;
    }
}

BENCHMARK(BM_IdleRelayedSessionHeap)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return kestrune::bench::run_and_report_ratios(argc, argv, [](const kestrune::bench::CollectingReporter& reporter) {
        kestrune::bench::print_counters(reporter, "BM_IdleRelayedSessionHeap/iterations:1",
                                        "idle relayed session heap, ");
    });
}

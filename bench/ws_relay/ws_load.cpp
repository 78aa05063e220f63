// ws_load: the load client and the remote-display server of the relay comparison
// (bench/ws_relay/run.sh), both on our WebSocket layer over TLS.
//
//   ws_load serve --cert <pem> --key <pem> [--threads <n>]
//   ws_load rtt   --port <p> [--count 20000] [--warmup 1000] [--size 64]
//   ws_load bulk  --port <p> --direction up|down [--seconds 10] [--size 65536] [--inflight 32]
//   ws_load idle  --port <p> [--sessions 2000]
//
// Every client session upgrades at wss://127.0.0.1:<p>/ws (no certificate check), sends a
// connection request and waits for the confirm, as a remote-display client does; then it
// names what it wants in one text message: "echo" (every message comes back), "sink" (a
// one-byte acknowledgement per message) or "source <size>" (messages of that size until the
// client goes). `serve` listens on 127.0.0.1 on a port the system chose and prints
// "listening on 127.0.0.1:<port>"; it answers every session so. The clients print one line
// of figures: `rtt` the round-trip percentiles in microseconds after the warm-up, `bulk` the
// payload rate in MB/s (10^6 bytes), `idle` "idle <n> sessions open" once all are confirmed,
// then hold them until standard input ends. Exit status: 0 done, 1 a step failed, 2 usage.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/proto/setup.hpp"
#include "http/websocket_protocol/handshake.hpp"
#include "http/websocket_protocol/websocket_stream.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = kestrune::http::websocket_protocol;
namespace setup = kestrune::common::proto::setup;
using kestrune::common::message::OrbelMessage;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = asio::ssl::stream<tcp::socket>;
using ClientSocket = ws::WebSocketStream<ws::Role::Client, TlsStream>;
using ServerSocket = ws::WebSocketStream<ws::Role::Server, TlsStream>;

// An operation awaited with this token gives its error code back in a tuple instead of throwing,
// so each step can test `ec` in the `if` that runs it and leave quietly.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The gateway's own limit on one message; the sizes used here stay below it.
constexpr std::size_t kMessageLimit = 131072;

// The defaults hold for flags not given. Port 0 means no port was named, which parse refuses for
// the client modes; size 0 lets the mode choose, 64 bytes for `rtt` and 65536 for `bulk`.
struct Options {
    std::string mode;
    std::uint16_t port = 0;
    std::string cert;
    std::string key;
    unsigned threads = 1;
    std::size_t count = 20000;
    std::size_t warmup = 1000;
    std::size_t size = 0;
    std::string direction;
    double seconds = 10;
    std::size_t inflight = 32;
    std::size_t sessions = 2000;
};

// The payload is taken by value and moved in: a caller that sends the same constant string again
// and again pays one copy per message, and that copy is part of what the clients time.
ws::Message message_of(ws::Side side, ws::MessageKind kind, std::string payload) {
    return {side, kind, std::move(payload), std::nullopt};
}

std::string frame_bytes(const OrbelMessage& frame) { return {frame.buffer().begin(), frame.buffer().end()}; }

// The next text, binary or close message: the stream answers pings itself and still
// delivers them, and a relay pings both of its legs.
template <class Socket>
asio::awaitable<ws::ReadResult> read_data(Socket& socket) {
    for (;;) {
        auto got = co_await socket.read();
        // A failed read and a read without a message both go back unchanged, so callers test `!got
        // || !*got` before they touch the message. A close message is delivered like data, and the
        // caller decides what to do with it.
        if (!got || !*got) co_return got;
        if ((*got)->kind != ws::MessageKind::Ping && (*got)->kind != ws::MessageKind::Pong) co_return got;
    }
}

// ---------------------------------------------------------------------------------------
// The server

asio::awaitable<void> serve_session(tcp::socket tcp_socket, std::shared_ptr<asio::ssl::context> tls) {
    // The session owns its stream, so each early co_return below also drops the connection. The
    // shared pointer in the parameters keeps the TLS context for as long as this coroutine's frame
    // lives.
    TlsStream stream(std::move(tcp_socket), *tls);
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple); ec) co_return;
    beast::flat_buffer buffer;
    beast::http::request<beast::http::empty_body> request;
    if (auto [ec, n] = co_await beast::http::async_read(stream, buffer, request, kTuple); ec) co_return;
    auto response = ws::make_upgrade_response(request.base());
    if (!response) co_return;
    if (auto [ec, n] = co_await beast::http::async_write(stream, *response, kTuple); ec) co_return;
    // The HTTP read may take more from the stream than the request itself. What is left in the
    // buffer is already WebSocket data, and without handing it to the socket the first frames
    // would be lost.
    std::string behind(static_cast<const char*>(buffer.data().data()), buffer.size());
    ServerSocket socket(std::move(stream), kMessageLimit, std::move(behind));

    // Whatever data message comes first counts as the connection request; its content is not
    // looked at. The confirm must go out before the next read, since the client sends its command
    // only after it.
    auto request_message = co_await read_data(socket);
    if (!request_message || !*request_message) co_return;
    setup::ServerMessage confirm;
    confirm.mutable_connection_confirm()->set_connection_id(1);
    auto confirm_frame = OrbelMessage::try_from(confirm);
    if (!confirm_frame) co_return;
    if (co_await socket.send(message_of(ws::Side::ServerSide, ws::MessageKind::Binary, frame_bytes(*confirm_frame)))) {
        co_return;
    }
    auto command = co_await read_data(socket);
    if (!command || !*command) co_return;
    const std::string what = (*command)->payload;
    if (what.starts_with("source ")) {
        // The text after the seven characters of "source " is the size: "source 65536" gives a
        // payload of 65536 bytes, built once and copied into each message.
        const std::string payload(std::stoul(what.substr(7)), 's');
        // send gives an error code, so the loop runs while sends succeed. Nothing is read on this
        // branch: the client's leaving shows as a failed send.
        while (!co_await socket.send(message_of(ws::Side::ServerSide, ws::MessageKind::Binary, payload))) {
        }
        co_return;
    }
    // A command that is neither "echo" nor a source request is served as a sink.
    const bool echo = what == "echo";
    for (;;) {
        auto got = co_await read_data(socket);
        if (!got || !*got) co_return;
        ws::Message message = std::move(**got);
        // A close is answered with a close that carries the same payload, and the session ends
        // there, whether or not that send succeeds.
        if (message.kind == ws::MessageKind::Close) {
            message.side = ws::Side::ServerSide;
            (void)co_await socket.send(std::move(message));
            co_return;
        }
        if (echo) {
            // The message came from the client and now leaves from the server, so its side is
            // changed before it goes out. Kind and payload stay as received, and the move spares
            // the echo a copy.
            message.side = ws::Side::ServerSide;
            if (co_await socket.send(std::move(message))) co_return;
        } else if (co_await socket.send(message_of(ws::Side::ServerSide, ws::MessageKind::Binary, "a"))) {
            co_return;
        }
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> tls) {
    for (;;) {
        // Each connection gets a strand of its own: with several threads in io.run, sessions run
        // side by side while the handlers of one session never overlap.
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        // Without this, Nagle's algorithm could hold a small message back until earlier data is
        // acknowledged, and the round-trip figures would show that wait.
        socket.set_option(tcp::no_delay(true));
        // Each session takes its own share of the context, while the loop keeps one for the
        // sessions still to come.
        auto context = tls;
        asio::co_spawn(socket.get_executor(), serve_session(std::move(socket), std::move(context)), asio::detached);
    }
}

int serve(const Options& options) {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->use_certificate_chain_file(options.cert);
    tls->use_private_key_file(options.key, asio::ssl::context::pem);
    // OpenSSL then gives up a connection's read and write buffers while they are empty, which
    // keeps memory down when thousands of idle sessions are held open.
    SSL_CTX_set_mode(tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The acceptor's constructor already listens, with the library's default backlog; this second
    // call asks for a longer queue, for many clients that connect at once.
    acceptor.listen(4096);
    // The port was bound as 0, so the real one is known only from the local endpoint. std::endl
    // flushes the line, so that a script reading it through a pipe gets it at once.
    std::cout << "listening on 127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;
    asio::co_spawn(io, accept_loop(acceptor, tls), asio::detached);
    std::vector<std::thread> threads;
    // The calling thread runs the loop too, so counting starts at 1: `--threads 4` starts three
    // more, and 0 or 1 starts none.
    for (unsigned i = 1; i < options.threads; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& thread : threads) thread.join();
    return 0;
}

// ---------------------------------------------------------------------------------------
// The clients

// A confirmed session that asked for `command`; none when a step failed.
asio::awaitable<std::optional<ClientSocket>> open_session(std::uint16_t port, asio::ssl::context& tls,
                                                          std::string command) {
    // `tls` is a reference and must outlive this coroutine. The callers hold the context in their
    // own frames, declared before the sessions they open with it.
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket tcp_socket(executor);
    const tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
    if (auto [ec] = co_await tcp_socket.async_connect(target, kTuple); ec) co_return std::nullopt;
    tcp_socket.set_option(tcp::no_delay(true));
    TlsStream stream(std::move(tcp_socket), tls);
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple); ec) co_return std::nullopt;
    const std::string key = ws::make_client_key();
    auto request = ws::make_upgrade_request(fmt::format("127.0.0.1:{}", port), "/ws", key);
    if (auto [ec, n] = co_await beast::http::async_write(stream, request, kTuple); ec) co_return std::nullopt;
    beast::flat_buffer buffer;
    beast::http::response<beast::http::empty_body> response;
    if (auto [ec, n] = co_await beast::http::async_read(stream, buffer, response, kTuple); ec) co_return std::nullopt;
    // The key has to be the one sent in the request, because the server's accept value is derived
    // from it. A true result here means the upgrade was refused or does not match.
    if (ws::check_upgrade_response(response.base(), key)) co_return std::nullopt;
    // As on the server's side, bytes read past the response header are the start of the WebSocket
    // stream and go to the socket.
    std::string behind(static_cast<const char*>(buffer.data().data()), buffer.size());
    ClientSocket socket(std::move(stream), kMessageLimit, std::move(behind));

    setup::ClientMessage connection_request;
    connection_request.mutable_connection_request()->set_session_id("bench");
    auto frame = OrbelMessage::try_from(connection_request);
    if (!frame) co_return std::nullopt;
    if (co_await socket.send(message_of(ws::Side::ClientSide, ws::MessageKind::Binary, frame_bytes(*frame)))) {
        co_return std::nullopt;
    }
    // The command waits for the confirm, so a session returned from here has been through the
    // whole exchange and not just the upgrade.
    auto confirm = co_await read_data(socket);
    if (!confirm || !*confirm) co_return std::nullopt;
    if (co_await socket.send(message_of(ws::Side::ClientSide, ws::MessageKind::Text, std::move(command)))) {
        co_return std::nullopt;
    }
    co_return std::optional<ClientSocket>(std::move(socket));
}

std::shared_ptr<asio::ssl::context> client_tls() {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->set_verify_mode(asio::ssl::verify_none);
    return tls;
}

// Finds the value at rank p without a full sort, with the rank rounded down: for 20000 values and
// p = 0.99, 0.99 * 19999 = 19799.01 gives index 19799. The values are reordered, which does not
// disturb a later call on the same vector. No values give 0.
double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

asio::awaitable<int> round_trips(Options options) {
    auto tls = client_tls();
    std::string command = "echo";  // named: g++ 12 destroys a prvalue coroutine argument twice
    auto session = co_await open_session(options.port, *tls, std::move(command));
    if (!session) co_return 1;
    const std::string payload(options.size == 0 ? 64 : options.size, 'r');
    std::vector<double> micros;
    micros.reserve(options.count);
    // One message is under way at a time. With the defaults the loop makes 21000 round trips and
    // keeps the times of the last 20000.
    for (std::size_t i = 0; i < options.warmup + options.count; ++i) {
        const auto start = Clock::now();
        if (co_await session->send(message_of(ws::Side::ClientSide, ws::MessageKind::Binary, payload))) co_return 1;
        auto back = co_await read_data(*session);
        // Only the length of the echo is compared; another length ends the run as failed.
        if (!back || !*back || (*back)->payload.size() != payload.size()) co_return 1;
        if (i >= options.warmup) {
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    const double p50 = percentile(micros, 0.50);
    const double p99 = percentile(micros, 0.99);
    std::cout << fmt::format("rtt_us p50 {:.1f} p99 {:.1f}", p50, p99) << std::endl;
    co_return 0;
}

asio::awaitable<int> bulk(Options options) {
    auto tls = client_tls();
    const std::size_t size = options.size == 0 ? 65536 : options.size;
    const bool up = options.direction == "up";
    std::string command = up ? std::string("sink") : fmt::format("source {}", size);
    auto session = co_await open_session(options.port, *tls, std::move(command));
    if (!session) co_return 1;
    // The cast from floating-point seconds to clock ticks lets fractions through: `--seconds 0.5`
    // runs for half a second. The clock starts after the session is open, so connecting and
    // handshakes are not in the rate.
    const auto duration = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    std::uint64_t bytes = 0;
    const auto start = Clock::now();
    if (up) {
        // One reader of acknowledgements beside a writer that keeps `inflight` messages
        // unacknowledged.
        auto [reader, writer] = std::move(*session).split();
        const std::string payload(size, 'u');
        std::size_t sent = 0;
        std::size_t acked = 0;
        bool failed = false;
        // The timer serves as a signal: the writer waits on it, and the reader wakes the writer by
        // cancelling that wait. Reader and writer share the counters without a lock, because
        // run_client runs its loop on one thread.
        asio::steady_timer wake(co_await asio::this_coro::executor);
        auto read_acks = [&]() -> asio::awaitable<void> {
            for (;;) {
                auto got = co_await read_data(reader);
                if (!got || !*got) {
                    // A read that fails within the measured time is a failure; one that fails
                    // after it is just the end of the session. The cancel below lets a waiting
                    // writer see the flag.
                    failed = Clock::now() - start < duration;
                    wake.cancel();
                    co_return;
                }
                ++acked;
                wake.cancel();
            }
        };
        asio::co_spawn(co_await asio::this_coro::executor, read_acks(), asio::detached);
        while (Clock::now() - start < duration && !failed) {
            // With the default limit of 32, 40 sent and 8 acknowledged make the writer wait; the
            // ninth acknowledgement brings the difference to 31 and one more message goes out.
            // parse keeps the limit at 1 or more, since with 0 the writer would wait for an
            // acknowledgement nobody owes.
            if (sent - acked >= options.inflight) {
                // This deadline is never reached, so only a cancel ends the wait. A cancel with
                // nobody waiting is lost, but there is no suspension between the test above and
                // the wait, so no acknowledgement can slip in between.
                wake.expires_at(Clock::time_point::max());
                (void)co_await wake.async_wait(kTuple);
                // The wake-up may mean an acknowledgement or a failure, so the loop's conditions
                // are tested afresh.
                continue;
            }
            if (co_await writer.send(message_of(ws::Side::ClientSide, ws::MessageKind::Binary, payload))) co_return 1;
            ++sent;
        }
        // Only acknowledged messages count; those still on their way when time runs out are left
        // out.
        bytes = static_cast<std::uint64_t>(acked) * size;
        if (failed) co_return 1;
    } else {
        while (Clock::now() - start < duration) {
            auto got = co_await read_data(*session);
            if (!got || !*got) co_return 1;
            bytes += (*got)->payload.size();
        }
    }
    // The time really spent is used, since the last message or wait may run past the duration
    // asked for. 20000 messages of 65536 bytes in 10 seconds print as 131.1.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << fmt::format("bulk_MBps {:.1f}", static_cast<double>(bytes) / seconds / 1e6) << std::endl;
    co_return 0;
}

asio::awaitable<int> idle(Options options) {
    auto tls = client_tls();
    std::vector<ClientSocket> sessions;
    sessions.reserve(options.sessions);
    // Sessions are opened one after another, and one that fails ends the run. The vector keeps the
    // earlier ones connected meanwhile.
    for (std::size_t i = 0; i < options.sessions; ++i) {
        std::string command = "echo";
        auto session = co_await open_session(options.port, *tls, std::move(command));
        if (!session) co_return 1;
        sessions.push_back(std::move(*session));
    }
    std::cout << "idle " << sessions.size() << " sessions open" << std::endl;
    // The descriptor object closes what it owns, so it gets a duplicate and standard input itself
    // stays open.
    asio::posix::stream_descriptor input(co_await asio::this_coro::executor, ::dup(0));
    std::array<char, 64> sink{};
    for (;;) {
        auto [ec, n] = co_await input.async_read_some(asio::buffer(sink), kTuple);
        // The end of the input arrives as an error code, and so does a real read error; both end
        // the hold with status 0. Bytes that do arrive are dropped.
        if (ec) break;
    }
    co_return 0;
}

int run_client(const Options& options) {
    asio::io_context io;
    int status = 1;
    // The coroutine reaches `options` through the lambda's captures, so the lambda must be a named
    // object that outlives io.run, not a temporary.
    auto body = [&]() -> asio::awaitable<int> {
        if (options.mode == "rtt") co_return co_await round_trips(options);
        if (options.mode == "bulk") co_return co_await bulk(options);
        co_return co_await idle(options);
    };
    asio::co_spawn(io, body(), [&](std::exception_ptr error, int result) {
        // An exception that leaves the coroutine arrives here as a pointer and becomes status 1;
        // its text is not printed.
        status = error ? 1 : result;
        io.stop();
    });
    io.run();
    if (status != 0) std::cerr << "ws_load " << options.mode << ": a session failed\n";
    return status;
}

int usage() {
    std::cerr << "usage: ws_load serve --cert <pem> --key <pem> [--threads <n>]\n"
                 "       ws_load rtt --port <p> [--count <n>] [--warmup <n>] [--size <bytes>]\n"
                 "       ws_load bulk --port <p> --direction up|down [--seconds <s>] [--size <bytes>] "
                 "[--inflight <n>]\n"
                 "       ws_load idle --port <p> [--sessions <n>]\n";
    return 2;
}

std::optional<Options> parse(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    Options options;
    options.mode = argv[1];
    // Flags come in pairs with their values. A last flag without a value is not visited here; the
    // parity check after the loop catches it.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const std::string value = argv[i + 1];
        try {
            if (flag == "--port")
                options.port = static_cast<std::uint16_t>(std::stoul(value));
            else if (flag == "--cert")
                options.cert = value;
            else if (flag == "--key")
                options.key = value;
            else if (flag == "--threads")
                options.threads = static_cast<unsigned>(std::stoul(value));
            else if (flag == "--count")
                options.count = std::stoul(value);
            else if (flag == "--warmup")
                options.warmup = std::stoul(value);
            else if (flag == "--size")
                options.size = std::stoul(value);
            else if (flag == "--direction")
                options.direction = value;
            else if (flag == "--seconds")
                options.seconds = std::stod(value);
            else if (flag == "--inflight")
                options.inflight = std::max<std::size_t>(1, std::stoul(value));
            else if (flag == "--sessions")
                options.sessions = std::stoul(value);
            else
                return std::nullopt;
        } catch (const std::exception&) {
            // std::stoul and std::stod throw for text that is no number or is out of range, and
            // that counts as wrong usage.
            return std::nullopt;
        }
    }
    // Program name, mode and whole pairs make an even count: `ws_load rtt --port 8443 --count` has
    // five arguments and is refused.
    if (argc % 2 != 0) return std::nullopt;
    if (options.mode == "serve")
        return options.cert.empty() || options.key.empty() ? std::nullopt : std::optional(options);
    // Only the client modes get this far, as `serve` picks its own port. A size of exactly 131072
    // still passes.
    if (options.port == 0 || options.size > kMessageLimit) return std::nullopt;
    if (options.mode == "bulk" && options.direction != "up" && options.direction != "down") return std::nullopt;
    if (options.mode != "rtt" && options.mode != "bulk" && options.mode != "idle") return std::nullopt;
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) return usage();
    try {
        // What is thrown outside the client's coroutine, such as for a certificate file that
        // cannot be loaded, ends here with status 1.
        return options->mode == "serve" ? serve(*options) : run_client(*options);
    } catch (const std::exception& error) {
        std::cerr << "ws_load: " << error.what() << "\n";
        return 1;
    }
}

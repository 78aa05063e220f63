// Relaying WebSocket messages from a client connection to a server connection, both over
// in-memory streams: the relay (pings, reception deadline, close handling beside each
// message) against a bare loop that reads a message and sends it on. Prints the relay's
// throughput as a ratio of the bare loop's for 64-byte and 64 KiB messages, measured in the
// same run (best of the separate runs, and the median of paired rounds, which a busy machine
// and the heap's state after earlier runs disturb less), and the heap allocations per message
// after warm-up, counted by the shared counter: none, in the bare loop and in the relay.
// A last case runs the relay over our TLS streams under their time-outs, as the gateway's
// legs are, on loopback sockets (the peers' ends in another thread), so that the allocations
// of the TLS layer count too; the TLS library's own record buffers come from malloc, which
// the counter does not see.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/lifecycle/timeout_stream/timeout_stream.hpp"
#include "common/logging/log.hpp"
#include "common/tls/self_signed/self_signed.hpp"
#include "common/tls/tls_stream.hpp"
#include "http/websocket/splicer/relay.hpp"
#include "http/websocket_protocol/frame.hpp"
#include "http/websocket_protocol/websocket_stream.hpp"
#include "support/allocations.hpp"
#include "support/posted_completion.hpp"
#include "support/ratio.hpp"
#include "support/smoke.hpp"

namespace {

namespace asio = boost::asio;
namespace ws = kestrune::http::websocket_protocol;
namespace splicer = kestrune::http::splicer;
using boost::system::error_code;

// One side of a connection in memory. Reads give the next bytes of an endless repetition
// of `wire` (whole frames), or never complete when there is none; writes take everything
// and are counted. Completions go through the executor's queue, as a socket's do.
class MemoryStream {
public:
    using executor_type = asio::io_context::executor_type;

    MemoryStream(executor_type executor, const std::string* wire)
        : executor_(executor), wire_(wire), silence_(executor, asio::steady_timer::time_point::max()) {}

    [[nodiscard]] executor_type get_executor() const { return executor_; }
    [[nodiscard]] std::uint64_t writes() const { return writes_; }
    // A socket's ending, as the WebSocket layer ends a connection after a closing handshake.
    [[nodiscard]] bool is_open() const { return true; }
    void shutdown(asio::socket_base::shutdown_type /*what*/, error_code& ec) { ec = {}; }
    void close(error_code& ec) { ec = {}; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& target) {
                if (wire_ == nullptr) {  // a peer with nothing to say: the read ends with the stream
                    auto slot = asio::get_associated_cancellation_slot(handler);
                    silence_.async_wait(asio::bind_cancellation_slot(
                        slot, [handler = std::move(handler)](error_code ec) mutable { std::move(handler)(ec, 0); }));
                    return;
                }
                std::size_t n = 0;
                for (auto it = asio::buffer_sequence_begin(target); it != asio::buffer_sequence_end(target); ++it) {
                    asio::mutable_buffer room = *it;
                    while (room.size() > 0) {
                        const std::size_t take = std::min(room.size(), wire_->size() - at_);
                        std::memcpy(room.data(), wire_->data() + at_, take);
                        room += take;
                        n += take;
                        at_ = (at_ + take) % wire_->size();
                    }
                }
                kestrune::bench::post_completion(std::move(handler), executor_, n);
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& source) {
                ++writes_;
                kestrune::bench::post_completion(std::move(handler), executor_, asio::buffer_size(source));
            },
            token, buffers);
    }

private:
    executor_type executor_;
    const std::string* wire_;
    std::size_t at_ = 0;
    std::uint64_t writes_ = 0;
    asio::steady_timer silence_;
};

using ClientConnection = ws::WebSocketStream<ws::Role::Server, MemoryStream>;
using ServerConnection = ws::WebSocketStream<ws::Role::Client, MemoryStream>;

// Enough whole client frames of one size to fill a few reads.
std::string client_frames(std::size_t size) {
    std::string wire;
    const ws::Message message{ws::Side::ClientSide, ws::MessageKind::Binary, std::string(size, 'm'), std::nullopt};
    do ws::append_message_frames(wire, message, ws::Role::Client);
    while (wire.size() < 4096);
    return wire;
}

// Reads each message into one kept message and sends it from there, as the relay does.
template <class From, class To>
asio::awaitable<void> bare_loop(From& from, To& to) {
    ws::Message message;
    for (;;) {
        const auto item = co_await from.read_into(message);
        if (!item || !*item) co_return;
        if (co_await to.send_in_place(message)) co_return;
    }
}

// The client connection, the server connection and what moves messages between them.
class Rig {
    asio::io_context io_{1};  // first, so that it goes last

public:
    Rig(std::size_t size, bool relay)
        : wire_(client_frames(size)),
          client_(MemoryStream(io_.get_executor(), &wire_), ws::kMessageLimit),
          server_(MemoryStream(io_.get_executor(), nullptr), ws::kMessageLimit) {
        const auto finished = [this](const std::exception_ptr&, auto&&...) { finished_ = true; };
        if (relay) {
            const splicer::RelaySettings settings;  // named: g++ 12 destroys a prvalue coroutine argument twice
            asio::co_spawn(io_, splicer::relay(span_, client_, server_, settings),
                           asio::bind_cancellation_slot(stop_.slot(), finished));
        } else {
            asio::co_spawn(io_, bare_loop(client_, server_), asio::bind_cancellation_slot(stop_.slot(), finished));
        }
        run(2000);  // warm-up: buffers and Asio's recycled handler memory are in place from here on
    }

    // Runs until `messages` more have been written to the server connection.
    void run(std::uint64_t messages) {
        const std::uint64_t target = server_.next_layer().writes() + messages;
        while (server_.next_layer().writes() < target) io_.run_one();
    }

    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // The loop ends before the streams and the runtime go.
    ~Rig() {
        stop_.emit(asio::cancellation_type::terminal);
        while (!finished_ && io_.run_one() > 0) {
        }
    }

private:
    asio::cancellation_signal stop_;
    bool finished_ = false;
    kestrune::common::logging::Span span_;
    std::string wire_;
    ClientConnection client_;
    ServerConnection server_;
};

using kestrune::common::tls::TlsStream;
using tcp = asio::ip::tcp;

// Our TLS stream that counts the frames written to it: a message relayed is one frame written
// to the server leg, at once or by a waiting write (a waiting write of nothing only sends what
// the socket did not take of one written at once).
class CountedTls {
public:
    using executor_type = TlsStream::executor_type;
    using next_layer_type = TlsStream;

    explicit CountedTls(TlsStream stream) : stream_(std::move(stream)) {}
    executor_type get_executor() noexcept { return stream_.get_executor(); }
    TlsStream& next_layer() noexcept { return stream_; }
    [[nodiscard]] std::uint64_t writes() const { return writes_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return stream_.async_read_some(buffers, std::forward<Token>(token));
    }
    // Writes that waited for the socket.
    [[nodiscard]] std::uint64_t waiting_writes() const { return waiting_writes_; }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        if (asio::buffer_size(buffers) > 0) ++writes_;
        ++waiting_writes_;
        return stream_.async_write_some(buffers, std::forward<Token>(token));
    }
    template <class Token>
    auto async_shutdown(Token&& token) {
        return stream_.async_shutdown(std::forward<Token>(token));
    }
    error_code read_now(asio::mutable_buffer into, std::size_t& read) { return stream_.read_now(into, read); }
    template <class Buffers>
    error_code write_now(const Buffers& buffers, std::size_t& written, bool& queued) {
        const error_code code = stream_.write_now(buffers, written, queued);
        if (code != asio::error::would_block) ++writes_;
        return code;
    }

private:
    TlsStream stream_;
    std::uint64_t writes_ = 0;
    std::uint64_t waiting_writes_ = 0;
};

// Each leg as the gateway has it: TLS under its time-outs, which a steady relay never meets.
using TimedTls = kestrune::common::timeout_stream::TimeoutStream<CountedTls>;
constexpr std::chrono::seconds kLegTimeout{60};

using TlsClientConnection = ws::WebSocketStream<ws::Role::Server, TimedTls>;
using TlsServerConnection = ws::WebSocketStream<ws::Role::Client, TimedTls>;

// Both legs over TLS on loopback: the browser writes client frames without end, the server
// reads and drops what comes, and the gateway's two streams in between are relayed. The
// peers run on a thread of their own, so that the count is the gateway's alone.
class TlsRig {
    asio::io_context io_{1};  // first, so that it goes last
    asio::io_context peer_io_{1};

public:
    TlsRig(std::size_t size, bool relay) : wire_(client_frames(size)) {
        const std::vector<std::string> names = {"127.0.0.1"};
        auto pem = kestrune::common::self_signed::generate_self_signed_certificate_pem(names);
        if (!pem) throw std::runtime_error("no certificate");
        server_tls_.use_certificate_chain(asio::buffer(pem->certificate_pem));
        server_tls_.use_private_key(asio::buffer(pem->private_key_pem), asio::ssl::context::pem);
        client_tls_.set_verify_mode(asio::ssl::verify_none);
        peer_thread_ = std::thread([this] { peer_io_.run(); });
        client_.emplace(TimedTls(CountedTls(tls_pair(true, browser_)), kLegTimeout, true), ws::kMessageLimit);
        upstream_.emplace(TimedTls(CountedTls(tls_pair(false, server_)), kLegTimeout, false), ws::kMessageLimit);
        asio::co_spawn(peer_io_, write_forever(*browser_, wire_), asio::detached);
        asio::co_spawn(peer_io_, read_forever(*server_), asio::detached);
        io_.restart();  // the handshakes left no work behind
        const auto finished = [this](const std::exception_ptr&, auto&&...) { finished_ = true; };
        if (relay) {
            const splicer::RelaySettings settings;  // named: g++ 12 destroys a prvalue coroutine argument twice
            asio::co_spawn(io_, splicer::relay(span_, *client_, *upstream_, settings),
                           asio::bind_cancellation_slot(stop_.slot(), finished));
        } else {
            asio::co_spawn(io_, bare_loop(*client_, *upstream_), asio::bind_cancellation_slot(stop_.slot(), finished));
        }
        run(2000);  // warm-up, as the in-memory rig's
        // ...and until the server leg has once waited for its socket, where it does within a
        // bound (large messages fill the socket now and then): its first wait takes what the
        // leg then keeps (its timer's wait, its cancellation handlers), once per connection.
        for (int extra = 0; extra < kWarmUpForAWait && upstream_->next_layer().next_layer().waiting_writes() == 0;
             ++extra)
            run(1);
    }

    // Runs until `messages` more than the runs before asked for have been written to the
    // server leg: one turn of the event loop may relay several messages (those whose records
    // came in one receive), and what it relays past a run's count counts towards the next.
    void run(std::uint64_t messages) {
        relayed_target_ += messages;
        while (upstream_->next_layer().next_layer().writes() < relayed_target_) io_.run_one();
    }

    static constexpr int kWarmUpForAWait = 20000;

    TlsRig(const TlsRig&) = delete;
    TlsRig& operator=(const TlsRig&) = delete;

    // The gateway's loop ends first; the peers' pending operations go with their context.
    ~TlsRig() {
        stop_.emit(asio::cancellation_type::terminal);
        while (!finished_ && io_.run_one() > 0) {
        }
        work_.reset();
        peer_io_.stop();
        peer_thread_.join();
    }

private:
    // A connected pair of TLS streams through their handshakes: the gateway's on this
    // thread (the server role when `gateway_serves`) and the peer's on the peers' thread.
    TlsStream tls_pair(bool gateway_serves, std::optional<TlsStream>& peer) {
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        tcp::socket ours(io_);
        tcp::socket theirs(peer_io_);
        if (gateway_serves) {
            theirs.connect(acceptor.local_endpoint());
            acceptor.accept(ours);
        } else {
            ours.connect(acceptor.local_endpoint());
            acceptor.accept(theirs);
        }
        ours.set_option(tcp::no_delay(true));
        theirs.set_option(tcp::no_delay(true));
        auto gateway = gateway_serves ? TlsStream::server(std::move(ours), server_tls_)
                                      : TlsStream::client(std::move(ours), client_tls_);
        auto other = gateway_serves ? TlsStream::client(std::move(theirs), client_tls_)
                                    : TlsStream::server(std::move(theirs), server_tls_);
        if (!gateway || !other) throw std::runtime_error("no TLS stream");
        peer.emplace(std::move(*other));
        std::promise<boost::system::error_code> peer_done;
        asio::post(peer_io_,
                   [&] { peer->async_handshake([&](boost::system::error_code ec) { peer_done.set_value(ec); }); });
        bool done = false;
        boost::system::error_code failed;
        gateway->async_handshake([&](boost::system::error_code ec) {
            failed = ec;
            done = true;
        });
        io_.restart();  // an earlier pair's handshakes left no work behind
        while (!done) io_.run_one();
        const auto peer_failed = peer_done.get_future().get();
        if (failed || peer_failed) throw boost::system::system_error(failed ? failed : peer_failed);
        return std::move(*gateway);
    }

    static asio::awaitable<void> write_forever(TlsStream& stream, const std::string& wire) {
        for (;;) co_await asio::async_write(stream, asio::buffer(wire), asio::use_awaitable);
    }

    static asio::awaitable<void> read_forever(TlsStream& stream) {
        std::array<char, 65536> sink{};
        for (;;) co_await stream.async_read_some(asio::buffer(sink), asio::use_awaitable);
    }

    asio::executor_work_guard<asio::io_context::executor_type> work_{peer_io_.get_executor()};
    std::thread peer_thread_;
    asio::ssl::context server_tls_{asio::ssl::context::tls_server};
    asio::ssl::context client_tls_{asio::ssl::context::tls_client};
    asio::cancellation_signal stop_;
    bool finished_ = false;
    kestrune::common::logging::Span span_;
    std::string wire_;
    std::optional<TlsStream> browser_;
    std::optional<TlsStream> server_;
    std::optional<TlsClientConnection> client_;
    std::optional<TlsServerConnection> upstream_;
    std::uint64_t relayed_target_ = 0;
};

template <class AnyRig>
void relay_messages(benchmark::State& state, bool relay) {
    const auto size = static_cast<std::size_t>(state.range(0));
    AnyRig rig(size, relay);
    const kestrune::bench::AllocationScope allocations;
    for (auto _ : state) rig.run(1);
    allocations.report_per_iteration(state, "allocs_per_message");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void BM_BareLoop(benchmark::State& state) { relay_messages<Rig>(state, false); }
void BM_Relay(benchmark::State& state) { relay_messages<Rig>(state, true); }
void BM_RelayOverTls(benchmark::State& state) { relay_messages<TlsRig>(state, true); }

BENCHMARK(BM_BareLoop)->Arg(64)->Arg(65536)->Repetitions(5);
BENCHMARK(BM_Relay)->Arg(64)->Arg(65536)->Repetitions(5);
BENCHMARK(BM_RelayOverTls)->Arg(64)->Arg(65536);

// The throughput ratio from paired rounds: each round times a burst of the bare loop and a
// burst of the relay back to back (in alternating order), so that a change in the machine's
// load or in the heap's state hits both alike; the figure is the median of the rounds' ratios.
void BM_PairedRatio(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::uint64_t burst = size < 4096 ? 2000 : 200;
    Rig bare(size, false);
    Rig relay(size, true);
    const auto timed = [burst](Rig& rig) {
        const auto start = std::chrono::steady_clock::now();
        rig.run(burst);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<double> ratios;
    bool bare_first = true;
    for (auto _ : state) {
        double bare_time = 0;
        double relay_time = 0;
        if (bare_first) {
            bare_time = timed(bare);
            relay_time = timed(relay);
        } else {
            relay_time = timed(relay);
            bare_time = timed(bare);
        }
        bare_first = !bare_first;
        ratios.push_back(bare_time / relay_time);
    }
    std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
    state.counters["throughput_ratio"] = ratios[ratios.size() / 2];
}

// Rounds enough for a steady median; a smoke run only shows that a round runs.
const std::int64_t kPairedRounds = kestrune::bench::measured_or_smoke<std::int64_t>(300, 3);
BENCHMARK(BM_PairedRatio)->Arg(64)->Arg(65536)->Iterations(kPairedRounds);

}  // namespace

int main(int argc, char** argv) {
    using kestrune::bench::Goal;
    using kestrune::bench::Timing;
    // Throughput ratios: the bare loop's time over the relay's (higher is better).
    for (const char* size : {"64", "65536"}) {
        kestrune::bench::add_ratio(
            fmt::format("relay throughput / bare read-send loop throughput ({} B), best of runs", size),
            fmt::format("BM_BareLoop/{}", size), fmt::format("BM_Relay/{}", size), Goal::at_least(0.8),
            Timing::BestReal);
    }
    return kestrune::bench::run_and_report_ratios(argc, argv, [](const kestrune::bench::CollectingReporter& reporter) {
        for (const char* size : {"64", "65536"}) {
            const auto* paired = reporter.find(fmt::format("BM_PairedRatio/{}/iterations:{}", size, kPairedRounds));
            if (paired == nullptr) continue;
            if (const auto ratio = paired->counter("throughput_ratio"))
                kestrune::bench::print_ratio(
                    fmt::format("relay throughput / bare read-send loop throughput ({} B), median of paired rounds",
                                size),
                    *ratio, Goal::at_least(0.8));
        }
        for (const char* size : {"64", "65536"}) {
            const auto* bare = reporter.find(fmt::format("BM_BareLoop/{}", size));
            const auto* relay = reporter.find(fmt::format("BM_Relay/{}", size));
            if (bare == nullptr || relay == nullptr) continue;
            const auto bare_allocs = bare->peak_counter("allocs_per_message");
            const auto relay_allocs = relay->peak_counter("allocs_per_message");
            if (!bare_allocs || !relay_allocs) continue;
            // Rounded to hundredths: a run's first iterations may still meet a buffer growing.
            kestrune::bench::print_figure(
                fmt::format("heap allocations per message, bare loop ({} B), most of any run", size),
                std::round(*bare_allocs * 100) / 100 + 0.0, Goal::at_most(0));
            kestrune::bench::print_figure(
                fmt::format("heap allocations per message, relay ({} B), most of any run", size),
                std::round(*relay_allocs * 100) / 100 + 0.0, Goal::at_most(0));
        }
        for (const char* size : {"64", "65536"}) {
            const auto* tls = reporter.find(fmt::format("BM_RelayOverTls/{}", size));
            if (tls == nullptr) continue;
            if (const auto allocs = tls->peak_counter("allocs_per_message"))
                kestrune::bench::print_figure(
                    fmt::format("heap allocations per message, relay over TLS streams ({} B)", size),
                    std::round(*allocs * 100) / 100 + 0.0, Goal::at_most(0));
        }
    });
}

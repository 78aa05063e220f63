// Relaying WebSocket messages from a client connection to a server connection, both over
// in-memory streams: the relay (pings, reception deadline, close handling beside each
// message) against a bare loop that reads a message and sends it on. Prints the relay's
// throughput as a ratio of the bare loop's for 64-byte and 64 KiB messages, measured in the
// same run (best of the separate runs, and the median of paired rounds, which a busy machine
// and the heap's state after earlier runs disturb less), and the heap allocations per message
// after warm-up, counted by the shared counter: none, in the bare loop and in the relay.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/logging/log.hpp"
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
asio::awaitable<void> bare_loop(ClientConnection& from, ServerConnection& to) {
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

void relay_messages(benchmark::State& state, bool relay) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Rig rig(size, relay);
    const kestrune::bench::AllocationScope allocations;
    for (auto _ : state) rig.run(1);
    allocations.report_per_iteration(state, "allocs_per_message");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void BM_BareLoop(benchmark::State& state) { relay_messages(state, false); }
void BM_Relay(benchmark::State& state) { relay_messages(state, true); }

BENCHMARK(BM_BareLoop)->Arg(64)->Arg(65536)->Repetitions(5);
BENCHMARK(BM_Relay)->Arg(64)->Arg(65536)->Repetitions(5);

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
    });
}

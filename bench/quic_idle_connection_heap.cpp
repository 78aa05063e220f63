// The heap an idle QUIC connection holds through hallet: real connections over loopback
// between two endpoints in one process, each pair through its handshake and 1 KiB each way
// on one bidirectional stream that stays open, then a second and a half of quiet (no
// keep-alive). The heap in use (glibc's mallinfo2, so the TLS library's malloc counts too)
// is read before and after the pairs are made, in the same run, after two pairs made first
// so that what the process makes once (thread stocks, endpoint tables) is not counted. The
// figure is per connection, both sides of a pair counted: the driver, its buffers and the
// protocol core's connection together, as a gateway holds them for each leg of a session.
// A sanitizer build's allocator is not glibc's: there the figure reads 0.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

#include "../hallet/tests/endpoint/loopback.hpp"
#include "support/heap.hpp"
#include "support/ratio.hpp"
#include "support/smoke.hpp"

namespace {

namespace asio = boost::asio;
using hallet::testing::Loopback;
using hallet::testing::Pair;

const std::size_t kPairs = kestrune::bench::measured_or_smoke(std::size_t{100}, std::size_t{4});
constexpr std::size_t kExchanged = 1024;

// A pair and the two halves of its stream on each side, kept open while the pair is idle.
struct IdlePair {
    Pair pair;
    hallet::send_stream::SendStream client_send;
    hallet::recv_stream::RecvStream client_recv;
    hallet::send_stream::SendStream server_send;
    hallet::recv_stream::RecvStream server_recv;
};

asio::awaitable<bool> read_exactly(hallet::recv_stream::RecvStream& stream, std::size_t bytes) {
    std::vector<std::uint8_t> buf(4096);
    std::size_t got = 0;
    while (got < bytes) {
        auto read = co_await stream.read(buf);
        if (!read || !*read) co_return false;
        got += **read;
    }
    co_return true;
}

// Makes `count` pairs, each with its exchange done, then waits until they are quiet; none
// when a pair could not be made.
asio::awaitable<std::vector<IdlePair>> idle_pairs(Loopback& net, std::size_t count) {
    std::vector<IdlePair> pairs;
    const std::vector<std::uint8_t> data = hallet::testing::pattern(kExchanged);
    for (std::size_t i = 0; i < count; ++i) {
        Pair pair = co_await net.connect_pair();
        auto opened = co_await pair.client.open_bi();
        if (!opened) co_return std::vector<IdlePair>{};
        const auto written = co_await opened->first.write_all(data);
        auto accepted = co_await pair.server.accept_bi();
        if (!written || !accepted) co_return std::vector<IdlePair>{};
        const bool request = co_await read_exactly(accepted->second, kExchanged);
        const auto answered = co_await accepted->first.write_all(data);
        const bool answer = co_await read_exactly(opened->second, kExchanged);
        if (!request || !answered || !answer) co_return std::vector<IdlePair>{};
        pairs.push_back(IdlePair{std::move(pair), std::move(opened->first), std::move(opened->second),
                                 std::move(accepted->first), std::move(accepted->second)});
    }
    asio::steady_timer quiet(co_await asio::this_coro::executor);
    quiet.expires_after(std::chrono::milliseconds(1500));
    co_await quiet.async_wait(asio::use_awaitable);
    co_return pairs;
}

void BM_HalletIdleConnectionHeap(benchmark::State& state) {
    for (auto _ : state) {
        Loopback net;
        const std::vector<IdlePair> first = net.run(idle_pairs(net, 2));
        const std::size_t before = kestrune::bench::heap_in_use();
        const std::vector<IdlePair> pairs = net.run(idle_pairs(net, kPairs));
        const std::size_t after = kestrune::bench::heap_in_use();
        if (first.empty() || pairs.empty()) {
            state.SkipWithError("a pair did not finish its exchange");
            return;
        }
        state.counters["idle connection heap KiB"] = static_cast<double>(after - std::min(before, after)) / 1024.0 /
                                                     static_cast<double>(2 * kPairs);
    }
}

BENCHMARK(BM_HalletIdleConnectionHeap)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return kestrune::bench::run_and_report_ratios(argc, argv, [](const kestrune::bench::CollectingReporter& reporter) {
        kestrune::bench::print_counters(reporter, "BM_HalletIdleConnectionHeap/iterations:1", "hallet: ");
    });
}

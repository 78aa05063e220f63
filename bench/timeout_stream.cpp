// TimeoutStream over an in-memory stream against the bare stream, 16 KiB per operation,
// alternating reads and writes as a relay does. Prints the wrapped stream's throughput as
// a ratio of the bare stream's, both measured in the same run (best of the separate runs,
// and the median of paired rounds, which a busy machine disturbs less), and the heap
// allocations per operation after warm-up, counted by the shared allocation counter
// (which also counts aligned_alloc, where Asio's handler memory comes from).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/lifecycle/timeout_stream/timeout_stream.hpp"
#include "support/allocations.hpp"
#include "support/posted_completion.hpp"
#include "support/ratio.hpp"
#include "support/smoke.hpp"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using kestrune::common::timeout_stream::TimeoutStream;

constexpr std::size_t kChunk = 16 * 1024;

// Reads yield a full chunk and writes take all they are given, each completing through
// the executor's queue as a socket with data ready does.
class MemoryStream {
public:
    using executor_type = asio::io_context::executor_type;
    explicit MemoryStream(executor_type executor) : executor_(executor), source_(kChunk, 'x'), sink_(kChunk) {}

    executor_type get_executor() const { return executor_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                const std::size_t n = asio::buffer_copy(b, asio::buffer(source_));
                kestrune::bench::post_completion(std::move(handler), executor_, n);
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                const std::size_t n = asio::buffer_copy(asio::buffer(sink_), b);
                kestrune::bench::post_completion(std::move(handler), executor_, n);
            },
            token, buffers);
    }

private:
    executor_type executor_;
    std::vector<char> source_;
    std::vector<char> sink_;
};

// Reads a chunk, writes it back, and again; each completion starts the next operation
// from inside the handler, as a relay's loop does.
template <class Stream>
struct Relay {
    Stream* stream;
    std::vector<char>* buffer;
    std::uint64_t* bytes;
    bool reading;

    void start() {
        if (reading) {
            stream->async_read_some(asio::buffer(*buffer), *this);
        } else {
            stream->async_write_some(asio::buffer(*buffer), *this);
        }
    }
    void operator()(error_code ec, std::size_t n) {
        if (ec) std::abort();
        *bytes += n;
        Relay next = *this;
        next.reading = !reading;
        next.start();
    }
};

// One relay on its own runtime. A real inner stream is a socket, so its runtime always
// has the reactor in use, and the scheduler polls it between handlers. A far-off timer
// wait gives the bare baseline the same runtime as the wrapped stream, whose own
// deadline watch does the same.
template <class Stream>
class RelayRig {
public:
    template <class Make>
    explicit RelayRig(Make make) : stream_(make(ctx_.get_executor())), reactor_in_use_(ctx_, std::chrono::hours(1)) {
        reactor_in_use_.async_wait([](error_code) {});
        Relay<Stream>{&stream_, &buffer_, &bytes_, true}.start();
        for (int i = 0; i < 2000; ++i) ctx_.run_one();  // warm-up: Asio's handler memory is recycled from here on
    }
    ~RelayRig() { ctx_.stop(); }

    void run(std::size_t operations) {
        for (std::size_t i = 0; i < operations; ++i) ctx_.run_one();
    }
    [[nodiscard]] std::uint64_t bytes() const { return bytes_; }

private:
    asio::io_context ctx_{1};
    Stream stream_;
    asio::steady_timer reactor_in_use_;
    std::vector<char> buffer_ = std::vector<char>(kChunk);
    std::uint64_t bytes_ = 0;
};

MemoryStream make_bare(asio::io_context::executor_type executor) { return MemoryStream(executor); }

TimeoutStream<MemoryStream> make_wrapped(asio::io_context::executor_type executor) {
    return TimeoutStream<MemoryStream>(MemoryStream(executor), std::chrono::seconds(60), true);
}

template <class Stream, class Make>
void run_relay(benchmark::State& state, Make make) {
    RelayRig<Stream> rig(make);
    const kestrune::bench::AllocationScope allocations;
    const std::uint64_t bytes_before = rig.bytes();
    for (auto _ : state) rig.run(1);
    allocations.report_per_iteration(state, "allocs_per_op");
    state.SetBytesProcessed(static_cast<std::int64_t>(rig.bytes() - bytes_before));
}

void BM_BareStream(benchmark::State& state) { run_relay<MemoryStream>(state, make_bare); }

void BM_TimeoutStream(benchmark::State& state) { run_relay<TimeoutStream<MemoryStream>>(state, make_wrapped); }

BENCHMARK(BM_BareStream)->Repetitions(5);
BENCHMARK(BM_TimeoutStream)->Repetitions(5);

// The throughput ratio from paired rounds: each round times a burst of the bare relay and
// a burst of the wrapped one back to back (in alternating order), so that a change in the
// machine's load hits both alike; the figure is the median of the rounds' ratios.
void BM_PairedRatio(benchmark::State& state) {
    constexpr std::size_t kBurst = 2000;
    RelayRig<MemoryStream> bare(make_bare);
    RelayRig<TimeoutStream<MemoryStream>> wrapped(make_wrapped);
    const auto timed = [](auto& rig) {
        const auto start = std::chrono::steady_clock::now();
        rig.run(kBurst);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<double> ratios;
    bool bare_first = true;
    for (auto _ : state) {
        double bare_time = 0;
        double wrapped_time = 0;
        if (bare_first) {
            bare_time = timed(bare);
            wrapped_time = timed(wrapped);
        } else {
            wrapped_time = timed(wrapped);
            bare_time = timed(bare);
        }
        bare_first = !bare_first;
        ratios.push_back(bare_time / wrapped_time);
    }
    std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
    state.counters["throughput_ratio"] = ratios[ratios.size() / 2];
}

// Rounds enough for a steady median; a smoke run only shows that a round runs.
const std::int64_t kPairedRounds = kestrune::bench::measured_or_smoke<std::int64_t>(500, 3);
BENCHMARK(BM_PairedRatio)->Iterations(kPairedRounds);

}  // namespace

int main(int argc, char** argv) {
    using kestrune::bench::Goal;
    // Throughput ratio: the bare stream's time over the wrapped one's (higher is better).
    kestrune::bench::add_ratio("TimeoutStream throughput / bare stream throughput (16 KiB), best of runs",
                               "BM_BareStream", "BM_TimeoutStream", Goal::at_least(0.95),
                               kestrune::bench::Timing::BestReal);
    return kestrune::bench::run_and_report_ratios(argc, argv, [](const kestrune::bench::CollectingReporter& reporter) {
        if (const auto* paired = reporter.find(fmt::format("BM_PairedRatio/iterations:{}", kPairedRounds))) {
            if (const auto ratio = paired->counter("throughput_ratio")) {
                kestrune::bench::print_ratio(
                    "TimeoutStream throughput / bare stream throughput (16 KiB), median of paired rounds", *ratio,
                    Goal::at_least(0.95));
            }
        }
        // The most any repetition made.
        for (const char* name : {"BM_BareStream", "BM_TimeoutStream"}) {
            const auto* run = reporter.find(name);
            const auto allocations = run != nullptr ? run->peak_counter("allocs_per_op") : std::nullopt;
            if (allocations) {
                kestrune::bench::print_figure(std::string("heap allocations per operation after warm-up, ") + name,
                                              *allocations, Goal::at_most(0));
            }
        }
    });
}

// Reading 64 KiB WebSocket messages from a client (masked, one frame each): our parser
// against a plain copy of the same bytes, and, with the bytes first appended to an
// in-memory input on both sides, against Beast's WebSocket read of the same frames. The
// parser refills one kept message, as a stream's reader does; its heap allocations per
// message are counted (none once the message's buffer has grown).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http/websocket_protocol/frame.hpp"
#include "http/websocket_protocol/frame_parser.hpp"
#include "support/allocations.hpp"
#include "support/ratio.hpp"

namespace {

namespace ws = kestrune::http::websocket_protocol;
namespace beast = boost::beast;

constexpr std::size_t kMessageSize = 65536;

// The wire form of one 64 KiB binary message as a client sends it.
const std::string& masked_frame() {
    static const std::string wire = [] {
        std::string bytes;
        std::string payload(kMessageSize, '\0');
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + 7);
        ws::append_message_frames(bytes, {ws::Side::ClientSide, ws::MessageKind::Binary, payload, std::nullopt},
                                  ws::Role::Client);
        return bytes;
    }();
    return wire;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void BM_Memcpy64K(benchmark::State& state) {
    const std::string& wire = masked_frame();
    std::vector<std::uint8_t> out(wire.size());
    for (auto _ : state) {
        std::memcpy(out.data(), wire.data(), wire.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}

// Header checks, unmasking into the kept message's buffer; with `append`, the frame is
// first copied into an input buffer, as a read would (Beast's side below does the same).
void parse(benchmark::State& state, bool append) {
    const std::string& wire = masked_frame();
    ws::FrameParser parser(ws::Role::Server, ws::kMessageLimit);
    ws::Message message;
    std::string input_buffer(wire.size(), '\0');
    std::span<const std::uint8_t> warm_up = bytes_of(wire);
    (void)parser.parse_into(warm_up, message);
    const kestrune::bench::AllocationScope allocations;
    for (auto _ : state) {
        if (append) input_buffer.assign(wire);
        std::span<const std::uint8_t> input = bytes_of(append ? input_buffer : wire);
        const auto complete = parser.parse_into(input, message);
        if (!complete || !*complete) {
            state.SkipWithError("no message");
            break;
        }
        benchmark::DoNotOptimize(message.payload.data());
    }
    allocations.report_per_iteration(state, "allocs_per_message");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}

void BM_Parse64K(benchmark::State& state) { parse(state, false); }
void BM_AppendAndParse64K(benchmark::State& state) { parse(state, true); }

void BM_BeastRead64K(benchmark::State& state) {
    const std::string& wire = masked_frame();
    boost::asio::io_context io;
    beast::websocket::stream<beast::test::stream> socket(io);
    beast::test::stream remote(io);  // takes the 101
    socket.next_layer().connect(remote);
    socket.next_layer().append(
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    socket.accept();
    socket.read_message_max(ws::kMessageLimit);
    beast::flat_buffer buffer;
    for (auto _ : state) {
        socket.next_layer().append(wire);
        beast::error_code ec;
        socket.read(buffer, ec);
        if (ec) {
            state.SkipWithError(ec.message().c_str());
            break;
        }
        benchmark::DoNotOptimize(buffer.data().data());
        buffer.consume(buffer.size());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}

BENCHMARK(BM_Memcpy64K);
BENCHMARK(BM_Parse64K);
BENCHMARK(BM_AppendAndParse64K);
BENCHMARK(BM_BeastRead64K);

}  // namespace

int main(int argc, char** argv) {
    using kestrune::bench::add_ratio;
    using kestrune::bench::Goal;
    using kestrune::bench::Timing;
    // Processor time: one thread's work without I/O, steadier than wall time on a shared machine.
    add_ratio("BM_Parse64K / BM_Memcpy64K", "BM_Parse64K", "BM_Memcpy64K", Goal::at_most(1.5), Timing::Cpu);
    add_ratio("BM_AppendAndParse64K / BM_BeastRead64K", "BM_AppendAndParse64K", "BM_BeastRead64K", Goal::at_most(1.2),
              Timing::Cpu);
    return kestrune::bench::run_and_report_ratios(argc, argv, [](const kestrune::bench::CollectingReporter& reporter) {
        for (const char* name : {"BM_Parse64K", "BM_AppendAndParse64K"}) {
            const auto* run = reporter.find(name);
            if (run == nullptr) continue;
            if (const auto allocs = run->peak_counter("allocs_per_message"))
                // Rounded to hundredths: the benchmark's own bookkeeping allocates once in a while.
                kestrune::bench::print_figure(fmt::format("heap allocations per message, {}", name),
                                              std::round(*allocs * 100) / 100 + 0.0, Goal::at_most(0));
        }
    });
}

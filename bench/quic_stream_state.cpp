// The per-stream state of the QUIC core against the memory copies it implies: reassembly
// of 1200-byte pieces in order against a memcpy of the same bytes, 1000 pieces in reverse
// order against the same pieces in order, and a send-buffer round (write, copy into the
// packet, acknowledgement) against the two memcpys it stands for. Allocations are counted
// after warm-up per received piece, per send-buffer write, per STREAM frame written and
// acknowledged, and per datagram through both datagram queues.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "hallet_proto/connection/assembler.hpp"
#include "hallet_proto/connection/datagrams.hpp"
#include "hallet_proto/connection/send_buffer.hpp"
#include "hallet_proto/connection/streams/state.hpp"
#include "hallet_proto/connection/streams/streams.hpp"
#include "hallet_proto/frame.hpp"
#include "hallet_proto/util/bytes.hpp"
#include "support/allocations.hpp"
#include "support/ratio.hpp"

namespace {

namespace hp = hallet_proto;
using hp::connection::assembler::Assembler;
using hp::connection::send_buffer::SendBuffer;

constexpr std::size_t kPiece = 1200;
constexpr std::size_t kPieces = 1000;

const hp::util::Bytes& packet() {
    static const hp::util::Bytes bytes = hp::util::Bytes::from_vector(std::vector<std::uint8_t>(kPiece, 0x61));
    return bytes;
}

void BM_Memcpy1200(benchmark::State& state) {
    std::vector<std::uint8_t> out(kPiece);
    for (auto _ : state) {
        std::memcpy(out.data(), packet().data(), kPiece);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// One piece in, read out at once, as a stream whose reader keeps up.
void BM_ReassembleInOrder(benchmark::State& state) {
    Assembler a;
    std::uint64_t offset = 0;
    const auto one = [&] {
        a.insert(offset, packet(), kPiece);
        offset += kPiece;
        auto chunk = a.read(SIZE_MAX);
        benchmark::DoNotOptimize(chunk);
    };
    one();  // warm-up: the range set holds its one range, the heap its one slot
    const kestrune::bench::AllocationScope allocations;
    for (auto _ : state) one();
    allocations.report_per_iteration(state, "allocs_per_piece");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPiece));
}

void reassemble_batch(benchmark::State& state, bool reverse) {
    Assembler a;
    std::uint64_t base = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kPieces; ++i) {
            const std::size_t k = reverse ? kPieces - 1 - i : i;
            a.insert(base + k * kPiece, packet(), kPiece);
        }
        while (auto chunk = a.read(SIZE_MAX)) benchmark::DoNotOptimize(chunk);
        base += kPieces * kPiece;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPieces * kPiece));
}
void BM_Reassemble1000InOrder(benchmark::State& state) { reassemble_batch(state, false); }
void BM_Reassemble1000Reversed(benchmark::State& state) { reassemble_batch(state, true); }

// What the send buffer stands for: the caller's bytes copied in, then into the packet.
void BM_TwoMemcpys1200(benchmark::State& state) {
    std::vector<std::uint8_t> held(kPiece);
    std::vector<std::uint8_t> out(kPiece + 32);
    for (auto _ : state) {
        std::memcpy(held.data(), packet().data(), kPiece);
        benchmark::ClobberMemory();
        std::memcpy(out.data(), held.data(), kPiece);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void BM_SendBufferRound(benchmark::State& state) {
    SendBuffer b;
    hp::util::BytesMut out(kPiece + 32);
    const auto round = [&] {
        b.write(packet().span());
        const auto t = b.poll_transmit(kPiece + 16);
        out.clear();
        b.get(t.range, out);
        benchmark::DoNotOptimize(out.data());
        b.ack(t.range);
    };
    for (int i = 0; i < 100; ++i) round();  // warm-up: the pool holds its block
    const kestrune::bench::AllocationScope allocations;
    for (auto _ : state) round();
    allocations.report_per_iteration(state, "allocs_per_write");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPiece));
}

// A datagram received and read, then sent and written into a packet, with 64 queued each way.
void BM_DatagramBothWays(benchmark::State& state) {
    namespace dg = hp::connection::datagrams;
    dg::DatagramState queues;
    const dg::Datagrams::Limits limits{1'250'000, 1'048'576, 1162};
    dg::Datagrams handle(queues, limits);
    hp::util::BytesMut out(2 * kPiece);
    const hp::util::Bytes payload = packet().slice(0, 1000);
    for (int i = 0; i < 64; ++i) {
        (void)queues.received(payload, limits.receive_buffer_size);
        (void)handle.send(payload, true);
    }
    const auto round = [&] {
        (void)queues.received(payload, limits.receive_buffer_size);
        benchmark::DoNotOptimize(handle.recv());
        (void)handle.send(payload, true);
        out.clear();
        benchmark::DoNotOptimize(queues.write(out, out.capacity()));
    };
    for (int i = 0; i < 1000; ++i) round();
    const kestrune::bench::AllocationScope allocations;
    for (auto _ : state) round();
    allocations.report_per_iteration(state, "allocs_per_datagram");
}

// One STREAM frame per packet from `range(0)` streams taking turns: a write, the frame written
// into a 1200-byte packet, its acknowledgement.
void BM_StreamFrames(benchmark::State& state) {
    namespace st = hp::connection::streams::state;
    st::StreamsState streams(hp::Side::Client, st::StreamsConfig{100, 100, 1 << 30, 1 << 30, 1 << 30});
    hp::transport_parameters::TransportParameters params;
    params.initial_max_data = hp::VarInt::max();
    params.initial_max_stream_data_bidi_remote = hp::VarInt::max();
    params.initial_max_streams_bidi = hp::VarInt(1000);
    streams.set_params(params);
    std::vector<hp::StreamId> ids;
    for (std::int64_t i = 0; i < state.range(0); ++i) ids.push_back(*streams.open(hp::Dir::Bi));
    const std::span<const std::uint8_t> data = packet().span().first(1100);
    hp::util::BytesMut out(kPiece + 32);
    std::size_t next = 0;
    const auto round = [&] {
        (void)streams.write(ids[next], data);
        next = next + 1 == ids.size() ? 0 : next + 1;
        out.clear();
        hp::connection::sent_packet::StreamFrames frames;
        streams.write_stream_frames(out, kPiece, frames);
        for (std::size_t i = 0; i < frames.size(); ++i) streams.received_ack_of(frames[i]);
    };
    for (int i = 0; i < 1000; ++i) round();
    const kestrune::bench::AllocationScope allocations;
    for (auto _ : state) round();
    allocations.report_per_iteration(state, "allocs_per_frame");
    state.SetItemsProcessed(state.iterations());
}

// The same rounds with the other end in them: each packet is decoded, its STREAM frame
// received by a server table and read at once, with the server's credit frames written into
// the client's next packets, as a connection's two ends would do.
void BM_StreamFramesBothEnds(benchmark::State& state) {
    namespace st = hp::connection::streams::state;
    namespace sp = hp::connection::sent_packet;
    const st::StreamsConfig config{100, 100, 1 << 30, 1 << 24, 1 << 22};
    st::StreamsState client(hp::Side::Client, config);
    st::StreamsState server(hp::Side::Server, config);
    hp::transport_parameters::TransportParameters params;
    params.initial_max_data = hp::VarInt::from_u64_checked(config.receive_window);
    params.initial_max_stream_data_bidi_remote = hp::VarInt::from_u64_checked(config.stream_receive_window);
    params.initial_max_streams_bidi = hp::VarInt(100);
    client.set_params(params);
    server.set_params(params);
    std::vector<hp::StreamId> ids;
    for (std::int64_t i = 0; i < state.range(0); ++i) ids.push_back(*client.open(hp::Dir::Bi));
    const std::span<const std::uint8_t> data = packet().span().first(1100);
    hp::util::BytesMut out(kPiece + 32);
    hp::util::BytesMut control(kPiece + 32);
    sp::Retransmits server_pending;
    sp::Retransmits server_sent;
    std::size_t next = 0;
    const auto round = [&] {
        (void)client.write(ids[next], data);
        next = next + 1 == ids.size() ? 0 : next + 1;
        out.clear();
        sp::StreamFrames frames;
        client.write_stream_frames(out, kPiece, frames);
        hp::util::Bytes datagram = std::move(out).freeze();
        {
            auto frames_in = hp::frame::Iter::make(datagram);
            while (auto decoded = frames_in->next()) {
                const auto* stream = (*decoded)->get<hp::frame::Stream>();
                if (stream == nullptr) continue;
                if (server.received(*stream, datagram.size()).value_or(false)) server_pending.max_data = true;
                hp::connection::streams::RecvStream reader(stream->id, server, server_pending);
                auto chunks = reader.read(true);
                while (auto chunk = chunks->next(SIZE_MAX)) {
                    if (!chunk->has_value()) break;
                    benchmark::DoNotOptimize((*chunk)->bytes.data());
                }
            }
        }
        out = hp::util::BytesMut::reclaim(std::move(datagram));
        while (server.poll()) {
        }
        // The server's credit goes back in a packet of its own, acknowledged at once.
        control.clear();
        server.write_control_frames(control, server_pending, server_sent, kPiece);
        server_sent.max_data = false;
        server_sent.max_stream_data.clear();
        if (!control.empty()) {
            hp::util::Bytes credit = std::move(control).freeze();
            {
                auto credit_in = hp::frame::Iter::make(credit);
                while (auto decoded = credit_in->next()) {
                    if (const auto* max = (*decoded)->get<hp::frame::MaxStreamData>()) {
                        (void)client.received_max_stream_data(max->id, max->offset);
                    } else if (const auto* max_data = (*decoded)->get<hp::frame::MaxData>()) {
                        client.received_max_data(max_data->value.into_inner());
                    }
                }
            }
            control = hp::util::BytesMut::reclaim(std::move(credit));
        }
        for (std::size_t i = 0; i < frames.size(); ++i) client.received_ack_of(frames[i]);
        while (client.poll()) {
        }
    };
    for (int i = 0; i < 20'000; ++i) round();
    const kestrune::bench::AllocationScope allocations;
    for (auto _ : state) round();
    allocations.report_per_iteration(state, "allocs_per_frame");
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Memcpy1200);
BENCHMARK(BM_ReassembleInOrder);
BENCHMARK(BM_Reassemble1000InOrder);
BENCHMARK(BM_Reassemble1000Reversed);
BENCHMARK(BM_TwoMemcpys1200);
BENCHMARK(BM_SendBufferRound);
BENCHMARK(BM_DatagramBothWays);
BENCHMARK(BM_StreamFrames)->Arg(1)->Arg(100);
BENCHMARK(BM_StreamFramesBothEnds)->Arg(1)->Arg(100);

}  // namespace

int main(int argc, char** argv) {
    using kestrune::bench::Goal;
    using kestrune::bench::Timing;
    kestrune::bench::add_ratio("in-order reassembly / memcpy (1200 B)", "BM_ReassembleInOrder", "BM_Memcpy1200",
                               Goal::at_most(1.5), Timing::Cpu);
    kestrune::bench::add_ratio("1000 pieces reversed / in order", "BM_Reassemble1000Reversed",
                               "BM_Reassemble1000InOrder", Goal::at_most(3.0), Timing::Cpu);
    kestrune::bench::add_ratio("send buffer round / two memcpys (time; throughput is the inverse)",
                               "BM_SendBufferRound", "BM_TwoMemcpys1200", Goal::at_most(2.0), Timing::Cpu);
    kestrune::bench::add_ratio("100 streams / 1 stream, time per STREAM frame (>= 0.8x frames/s is <= 1.25)",
                               "BM_StreamFrames/100", "BM_StreamFrames/1", Goal::at_most(1.25), Timing::Cpu);
    return kestrune::bench::run_and_report_ratios(argc, argv, [](const kestrune::bench::CollectingReporter& r) {
        if (const auto* m = r.find("BM_ReassembleInOrder")) {
            if (const auto allocs = m->counter("allocs_per_piece"))
                kestrune::bench::print_figure("allocations per received piece", *allocs, Goal::below(0.001));
        }
        if (const auto* m = r.find("BM_DatagramBothWays")) {
            if (const auto allocs = m->counter("allocs_per_datagram"))
                kestrune::bench::print_figure("allocations per datagram (both ways)", *allocs, Goal::below(0.001));
        }
        if (const auto* m = r.find("BM_SendBufferRound")) {
            if (const auto allocs = m->counter("allocs_per_write"))
                kestrune::bench::print_figure("allocations per send-buffer write", *allocs, Goal::below(0.001));
        }
        const auto per_frame = [&](const char* name, std::string_view what) {
            if (const auto* m = r.find(name)) {
                if (const auto allocs = m->counter("allocs_per_frame"))
                    kestrune::bench::print_figure(fmt::format("allocations per STREAM frame {} ({})", what, name),
                                                  *allocs, Goal::below(0.001));
            }
        };
        per_frame("BM_StreamFrames/1", "written and acknowledged");
        per_frame("BM_StreamFrames/100", "written and acknowledged");
        // What remains at both ends is not the STREAM frames' own: one Retransmits entry for each
        // MAX_STREAM_DATA queued and one for each recorded as sent, a credit frame per eighth of
        // the stream window (about 2 in 476 frames here).
        per_frame("BM_StreamFramesBothEnds/1", "written, received, read and acknowledged");
        per_frame("BM_StreamFramesBothEnds/100", "written, received, read and acknowledged");
    });
}

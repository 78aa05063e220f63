// Orbel frame costs as ratios against baselines measured in the same run:
//   header + assembly of the 56-byte request frame vs a 56-byte memcpy (goal: within 3x);
//   header + assembly of a 41000-byte frame vs a 41000-byte memcpy (goal: cheaper, nothing
//   is copied);
//   decode -> rewrite -> encode of the request through the records vs the same work done
//   directly on the generated class (goal: within 2x).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/logging/log.hpp"
#include "common/orbel/message/orbel_header.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/orbel_proto/connection_request.hpp"
#include "common/orbel/proto/setup.hpp"
#include "support/ratio.hpp"

namespace {

using kestrune::common::message::kFrameHeaderLength;
using kestrune::common::message::OrbelHeader;
using kestrune::common::message::OrbelMessage;
using kestrune::common::message::padding_for;
using kestrune::common::orbel_proto::ConnectionRequest;
namespace setup = kestrune::common::proto::setup;

// request "s-1", client info, max version 20, extension "x", endpoint [1,2],
// intermediate [2], counter 300, metadata "m": 56 bytes with its header and padding.
const std::vector<std::uint8_t> kRequestFrame = [] {
    const char* hex =
        "2f00000000000000522d0a03732d31a2010b0a01631206080110021803f201020814c202017892030201029a030102e003ac02b204016d00";
    std::vector<std::uint8_t> out;
    for (const char* p = hex; p[0] != '\0'; p += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    }
    return out;
}();

std::vector<std::uint8_t> big_frame() {
    std::vector<std::uint8_t> frame(kFrameHeaderLength + 41000, 0);
    frame[0] = 0x28;  // B = 41000 (0xa028), P = 0
    frame[1] = 0xa0;
    return frame;
}

void memcpy_baseline(benchmark::State& state, const std::vector<std::uint8_t>& source) {
    std::vector<std::uint8_t> target(source.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
}

// Each round takes a frame from a small ring and hands its bytes back for a later round.
// One vector object written back and read again at once would mostly measure the store
// forwarding stall of that loop, which a reader, holding a new vector per frame, never has.
void header_and_assembly(benchmark::State& state, const std::vector<std::uint8_t>& frame) {
    constexpr std::size_t kRing = 8;
    std::vector<std::vector<std::uint8_t>> ring(kRing, frame);
    std::size_t next = 0;
    for (auto _ : state) {
        auto& buffer = ring[next];
        next = (next + 1) % kRing;
        auto header = OrbelHeader::from_buffer(buffer);
        auto message = OrbelMessage::create(*header, std::move(buffer), std::nullopt);
        benchmark::DoNotOptimize(message->body().data());
        buffer = std::move(*message).into_buffer();
    }
}

// The header check writes one DEBUG line; at the default level it is a level check in the
// logging core, measured alone to show how much of the header cost it is.
constexpr std::string_view kLogTarget = "kestrune_lib::common::message";
void BM_DisabledDebugLine(benchmark::State& state) {
    std::uint64_t size = 48;
    for (auto _ : state) {
        benchmark::DoNotOptimize(size);
        KLOG_DEBUG("ORBEL message frame header has size {}", size);
    }
}

void BM_Memcpy56(benchmark::State& state) { memcpy_baseline(state, kRequestFrame); }
void BM_HeaderAndAssembly56(benchmark::State& state) { header_and_assembly(state, kRequestFrame); }
void BM_Memcpy41000(benchmark::State& state) { memcpy_baseline(state, big_frame()); }
void BM_HeaderAndAssembly41000(benchmark::State& state) { header_and_assembly(state, big_frame()); }

// Both rewrite variants start from a copy of the received bytes (the frame's buffer is
// consumed) and end with a framed buffer ready to send.
void BM_RewriteThroughRecords(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::uint8_t> received = kRequestFrame;
        auto header = OrbelHeader::from_buffer(received);
        auto frame = OrbelMessage::create(*header, std::move(received), std::nullopt);
        auto request = ConnectionRequest::try_from(std::move(*frame));
        request->set_session_id("resolved-session");
        request->set_extension_data("ext");
        request->increment_intermediate_counter();
        auto written = OrbelMessage::try_from(std::move(*request).into_message());
        benchmark::DoNotOptimize(written->buffer().data());
    }
}

void BM_RewriteDirect(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::uint8_t> received = kRequestFrame;
        const std::uint32_t body_length = received[0];
        setup::ClientMessage message;
        if (!message.ParseFromArray(received.data() + kFrameHeaderLength, static_cast<int>(body_length))) {
            state.SkipWithError("parse failed");
            break;
        }
        auto* request = message.mutable_connection_request();
        request->set_session_id("resolved-session");
        request->set_extension_data("ext");
        request->set_intermediate_counter(request->intermediate_counter() + 1);
        const std::size_t size = message.ByteSizeLong();
        std::vector<std::uint8_t> out(kFrameHeaderLength + size + padding_for(size), 0);
        message.SerializeWithCachedSizesToArray(out.data() + kFrameHeaderLength);
        out[0] = static_cast<std::uint8_t>(size);
        out[1] = static_cast<std::uint8_t>(size >> 8);
        benchmark::DoNotOptimize(out.data());
    }
}

BENCHMARK(BM_DisabledDebugLine);
BENCHMARK(BM_Memcpy56);
BENCHMARK(BM_HeaderAndAssembly56);
BENCHMARK(BM_Memcpy41000);
BENCHMARK(BM_HeaderAndAssembly41000);
BENCHMARK(BM_RewriteDirect);
BENCHMARK(BM_RewriteThroughRecords);

}  // namespace

int main(int argc, char** argv) {
    using kestrune::bench::add_ratio;
    using kestrune::bench::Goal;
    add_ratio("BM_HeaderAndAssembly56 / BM_Memcpy56", "BM_HeaderAndAssembly56", "BM_Memcpy56", Goal::at_most(3.0));
    add_ratio("BM_HeaderAndAssembly41000 / BM_Memcpy41000", "BM_HeaderAndAssembly41000", "BM_Memcpy41000",
              Goal::below(1.0));
    add_ratio("BM_RewriteThroughRecords / BM_RewriteDirect", "BM_RewriteThroughRecords", "BM_RewriteDirect",
              Goal::at_most(2.0));
    return kestrune::bench::run_and_report_ratios(argc, argv, [](const kestrune::bench::CollectingReporter& reporter) {
        const auto* assembly = reporter.find("BM_HeaderAndAssembly56");
        const auto* debug_line = reporter.find("BM_DisabledDebugLine");
        const auto* memcpy56 = reporter.find("BM_Memcpy56");
        if (assembly == nullptr || debug_line == nullptr || memcpy56 == nullptr || memcpy56->real_time <= 0) return;
        kestrune::bench::print_ratio("BM_HeaderAndAssembly56 without its disabled DEBUG line / BM_Memcpy56",
                                     (assembly->real_time - debug_line->real_time) / memcpy56->real_time);
    });
}

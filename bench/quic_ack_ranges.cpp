// The cost of acknowledging packets out of a packet space's sent-packet ring does not grow
// with the packets tracked: an ACK of 64 single-packet ranges spread over 10,000 tracked
// packets against the same ACK over 100 (goal: at most 3x). Each acknowledged packet is
// taken out and tracked again, so the space stays as it was and no iteration allocates.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "hallet_proto/connection/packet_space.hpp"
#include "hallet_proto/frame.hpp"
#include "hallet_proto/packet.hpp"
#include "hallet_proto/util/rng.hpp"
#include "support/allocations.hpp"
#include "support/ratio.hpp"

namespace {

namespace hp = hallet_proto;
using hp::connection::packet_space::PacketNumberFilter;
using hp::connection::packet_space::PacketSpace;
using hp::connection::packet_space::SentPacket;

constexpr std::size_t kRanges = 64;
// Every packet here is ack-eliciting, so the ACK-only tail's age limit never applies.
constexpr hp::util::Duration kTailAgeLimit = hp::util::Duration::from_secs(3600);

void BM_AckOverTracked(benchmark::State& state) {
    const auto tracked = static_cast<std::uint64_t>(state.range(0));
    hp::util::ConnectionRng rng(hp::util::ConnectionRng::Seed{1});
    PacketNumberFilter filter(rng);
    PacketSpace space(hp::util::Instant{});
    std::vector<std::uint64_t> numbers;
    for (std::uint64_t i = 0; i < tracked; ++i) {
        const std::uint64_t pn = filter.allocate(rng, space);
        SentPacket p;
        p.sent_bytes = 1200;
        p.ack_eliciting = true;
        space.sent(pn, std::move(p), kTailAgeLimit);
        numbers.push_back(pn);
    }
    // 64 single-packet ranges spread over the tracked numbers, highest first as on the wire;
    // the lowest tracked packet is left alone so that every number can be tracked again.
    std::vector<hp::frame::AckRange> ranges;
    const std::uint64_t step = (tracked - 1) / kRanges;
    for (std::size_t i = 0; i < kRanges; ++i) {
        const std::uint64_t pn = numbers[tracked - 1 - i * step];
        ranges.push_back({pn, pn});
    }
    const kestrune::bench::AllocationScope warm_up_excluded;
    std::uint64_t acked = 0;
    for (auto _ : state) {
        for (const hp::frame::AckRange& r : ranges) {
            if (!filter.check_acked_range(hp::packet::SpaceId::Data, r.smallest, r.largest))
                state.SkipWithError("skip");
            for (std::uint64_t pn = r.smallest; pn <= r.largest; ++pn) {
                std::optional<SentPacket> p = space.take(pn);
                if (!p) continue;
                ++acked;
                space.sent(pn, std::move(*p), kTailAgeLimit);
            }
        }
        benchmark::DoNotOptimize(acked);
    }
    warm_up_excluded.report_per_iteration(state, "allocs_per_ack");
}
BENCHMARK(BM_AckOverTracked)->Arg(100)->Arg(10'000);

}  // namespace

int main(int argc, char** argv) {
    kestrune::bench::add_ratio("ACK of 64 ranges over 10,000 tracked / over 100", "BM_AckOverTracked/10000",
                               "BM_AckOverTracked/100", 3.0);
    return kestrune::bench::run_and_report_ratios(argc, argv);
}

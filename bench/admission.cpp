// The cost of one admission (allocate, then release) with per-address buckets on, when
// the addresses cycle through a large bucket cache against one address alone, and when
// every admission misses a full cache; and the connection tracker with its heavy-hitter
// statistics on against off. Allocations are counted per admission: a cache hit and a
// miss on a full cache make none.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/admission/connection_tracker/connection_tracker.hpp"
#include "common/admission/throttler/throttler.hpp"
#include "support/allocations.hpp"
#include "support/ratio.hpp"

namespace {

using boost::asio::ip::address;
using kestrune::common::config::ThrottlerConfig;
namespace throttler = kestrune::common::throttler;
namespace tracker = kestrune::common::connection_tracker;

constexpr std::uint32_t kLargestRate = 4294967295U;  // buckets full again after any time at all

// Admits everything: the limits are out of reach, and a per-address bucket of `per_key`
// tokens sits behind a cache of 2 × `global_size` addresses.
ThrottlerConfig open_settings(std::uint64_t global_size) {
    ThrottlerConfig settings;
    settings.max_connections = UINT32_MAX;
    settings.throttler_limiter_config = {.token_generation_rate = kLargestRate, .token_bucket_size = global_size};
    settings.default_ip_throttler_limiter_config = {.token_generation_rate = kLargestRate,
                                                    .token_bucket_size = 1'000'000};
    return settings;
}

std::vector<address> addresses(std::size_t count) {
    std::vector<address> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        out.emplace_back(boost::asio::ip::address_v4(static_cast<std::uint32_t>(0x0A000000U + i)));
    }
    return out;
}

void admit_cycling(benchmark::State& state, std::size_t distinct, std::uint64_t global_size) {
    auto built = throttler::ThrottlerBuilder::build(open_settings(global_size));
    if (!built) {
        state.SkipWithError("build failed");
        return;
    }
    auto& subject = **built;
    const auto keys = addresses(distinct);
    for (const auto& key : keys) (void)subject.allocate_connection(key);  // warm: the cache is as full as it gets
    std::size_t next = 0;
    std::uint64_t refused = 0;
    const kestrune::bench::AllocationScope allocations;
    for (auto _ : state) {
        const address& key = keys[next];
        next = next + 1 == keys.size() ? 0 : next + 1;
        if (subject.allocate_connection(key)) {
            subject.release_connection(key);
        } else {
            ++refused;
        }
    }
    allocations.report_per_iteration(state, "allocs_per_op");
    state.counters["refused"] = static_cast<double>(refused);
}

void BM_AdmitOneAddress(benchmark::State& state) { admit_cycling(state, 1, 50'000); }
BENCHMARK(BM_AdmitOneAddress);

// 100k addresses, a cache of 100k: every admission a hit somewhere in a large cache.
void BM_AdmitCycling100kHits(benchmark::State& state) { admit_cycling(state, 100'000, 50'000); }
BENCHMARK(BM_AdmitCycling100kHits);

// 100k addresses, a cache of 1000: every admission a miss that evicts.
void BM_AdmitCycling100kMisses(benchmark::State& state) { admit_cycling(state, 100'000, 500); }
BENCHMARK(BM_AdmitCycling100kMisses);

void track(benchmark::State& state, bool heavy_hitters) {
    auto built = throttler::ThrottlerBuilder::build(open_settings(50'000));
    if (!built) {
        state.SkipWithError("build failed");
        return;
    }
    tracker::ConnectionTracker subject(std::move(*built), heavy_hitters, false, std::nullopt);
    const auto keys = addresses(1000);
    std::size_t next = 0;
    std::uint16_t port = 1;
    for (auto _ : state) {
        const address& key = keys[next];
        if (++next == keys.size()) {
            next = 0;
            ++port;
        }
        auto guard = subject.allocate_connection(key, port);
        benchmark::DoNotOptimize(guard);
    }
}

void BM_TrackHeavyHittersOff(benchmark::State& state) { track(state, false); }
BENCHMARK(BM_TrackHeavyHittersOff);

void BM_TrackHeavyHittersOn(benchmark::State& state) { track(state, true); }
BENCHMARK(BM_TrackHeavyHittersOn);

}  // namespace

int main(int argc, char** argv) {
    using kestrune::bench::Goal;
    kestrune::bench::add_ratio("admission cycling 100k addresses (cache hits) / one address", "BM_AdmitCycling100kHits",
                               "BM_AdmitOneAddress", Goal::at_most(3.0));
    kestrune::bench::add_ratio("admission cycling 100k addresses (cache misses, full) / one address",
                               "BM_AdmitCycling100kMisses", "BM_AdmitOneAddress", Goal::at_most(3.0));
    kestrune::bench::add_ratio("tracker admission, heavy hitters on / off", "BM_TrackHeavyHittersOn",
                               "BM_TrackHeavyHittersOff", Goal::at_most(3.0));
    return kestrune::bench::run_and_report_ratios(argc, argv, [](const kestrune::bench::CollectingReporter& reporter) {
        for (const char* name : {"BM_AdmitOneAddress", "BM_AdmitCycling100kHits", "BM_AdmitCycling100kMisses"}) {
            const auto* m = reporter.find(name);
            if (m == nullptr) continue;
            kestrune::bench::print_figure(fmt::format("allocations per admission, {}", name),
                                          m->counter("allocs_per_op").value_or(-1), Goal::at_most(0.0));
        }
    });
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "our_pair.hpp"
#include "simulator.hpp"
#include "transfer.hpp"

// Bulk transfers between two of our connections through a 50 Mbit/s, 40 ms bottleneck with a
// finite queue: every congestion controller, one stream and fifty, both ways at once, with
// loss, reordering and corruption; the bytes must arrive identical.

namespace hallet_proto::sim {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

void print_goodput(const std::string& scenario, std::uint64_t bytes_each_way, const TransferOutcome& out) {
    std::printf("%s goodput up=%.2f down=%.2f Mbit/s\n", scenario.c_str(),
                out.upload ? goodput(bytes_each_way, *out.upload) / 1e6 : 0.0,
                out.download ? goodput(bytes_each_way, *out.download) / 1e6 : 0.0);
}

TEST(QuicSim, OurPairMovesBulkDataBothWaysUnderEveryController) {
    struct Loss {
        const char* name;
        double rate;
    };
    // Each way; the default run stays short for CI.
    const std::uint64_t bytes = long_mode() ? 32 * kMiB : 1 * kMiB;
    const Loss losses[] = {{"loss-0", 0}, {"loss-1", 0.01}, {"loss-10", 0.10}};
    for (const CcKind cc : {CcKind::Cubic, CcKind::NewReno, CcKind::Bbr}) {
        for (const Loss& loss : losses) {
            for (const int streams : {1, 50}) {
                const std::string scenario = fmt::format("transfer.{}.{}.streams-{}", controller_name(cc), loss.name,
                                                         streams);
                for (const std::uint64_t seed : scenario_seeds(1850)) {
                    SCOPED_TRACE(fmt::format("{}: replay with HALLET_SIM_SEED={}", scenario, seed));
                    ConnectionNodeSettings client = our_client_settings(seed);
                    client.transport = transport_with(cc);
                    ConnectionNodeSettings server = our_server_settings(seed + 1);
                    server.transport = client.transport;
                    const LinkConfig link = bottleneck_link(loss.rate, 0.05, 0.001);
                    OurPair pair(seed, link, link, client, server);
                    const TransferOutcome out = run_transfer(pair, bytes, streams, Duration::from_secs(1200));
                    ASSERT_TRUE(out.handshake) << pair.sim.capture_tail(20);
                    ASSERT_TRUE(out.complete) << pair.sim.capture_tail(20);
                    EXPECT_TRUE(out.hashes_match);
                    EXPECT_EQ(out.bytes, 2 * bytes);
                    pair.report(scenario, out.bytes, out.hashes_match);
                    print_goodput(scenario, bytes, out);
                }
            }
        }
    }
}

TEST(QuicSim, CubicFillsTheBottleneckInBatchesOfEqualDatagrams) {
    // A clean path: at 40 ms even 0.1 % of random loss caps any loss-driven window near a
    // quarter of this link, so the goodput figure is taken without impairments.
    const std::uint64_t bytes = long_mode() ? 32 * kMiB : 8 * kMiB;
    for (const std::uint64_t seed : scenario_seeds(1851)) {
        SCOPED_TRACE(testing::Message() << "replay with HALLET_SIM_SEED=" << seed);
        ConnectionNodeSettings client = our_client_settings(seed);
        client.transport = transport_with(CcKind::Cubic);
        client.record_transmits = true;
        ConnectionNodeSettings server = our_server_settings(seed + 1);
        server.transport = client.transport;
        const LinkConfig link = bottleneck_link(0, 0, 0);
        OurPair pair(seed, link, link, client, server);
        ASSERT_TRUE(pair.handshake(Duration::from_secs(5)));
        const Instant start = pair.sim.now();
        const std::optional<StreamId> id = pair.client.open_stream(Dir::Uni);
        ASSERT_TRUE(id);
        pair.client.send_pattern(*id, bytes, true);
        ASSERT_TRUE(pair.sim.run_until([&] { return pair.server.stream_finished(id->value()); },
                                       start + Duration::from_secs(60)));
        const double bits_per_second = goodput(bytes, pair.sim.now() - start);
        std::printf("QuicSim.transfer.cubic.clean goodput=%.2f Mbit/s of %.0f\n", bits_per_second / 1e6,
                    static_cast<double>(kBottleneckBitsPerSecond) / 1e6);
        EXPECT_GE(bits_per_second, 0.8 * static_cast<double>(kBottleneckBitsPerSecond));
        const bool intact = arrived_intact(pair.client, pair.server, *id);
        EXPECT_TRUE(intact);

        // Batches: at most 10 datagrams, all but the last of the segment size, none beyond the
        // MTU. Pacing and the ACK clock keep most of them short; some must still carry several.
        std::size_t largest_batch = 0;
        for (const TransmitRecord& t : pair.client.transmits()) {
            ASSERT_GE(t.datagrams, 1U);
            EXPECT_LE(t.datagrams, 10U);
            EXPECT_LE(t.segment_size, 1452U);
            EXPECT_EQ(t.bytes, (t.datagrams - 1) * t.segment_size + t.last_size);
            EXPECT_LE(t.last_size, t.segment_size);
            largest_batch = std::max(largest_batch, t.datagrams);
        }
        EXPECT_GE(largest_batch, 5U);
        pair.report("transfer.cubic.clean", bytes, intact);
    }
}

}  // namespace
}  // namespace hallet_proto::sim

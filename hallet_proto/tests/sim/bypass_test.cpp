#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "connection_node.hpp"
#include "our_pair.hpp"
#include "scenarios.hpp"
#include "simulator.hpp"
#include "transfer.hpp"

// The switch that lets datagrams past congestion control, between two of ours: a controller
// fixed at 14,720 bytes on a 50 ms round trip allows 294,400 bytes a second. With the switch
// on and datagrams queued, a call's datagrams and the stream data that goes with them pass
// the window and the pacer; with nothing queued, or the switch off, sending stays windowed.

namespace hallet_proto::sim {
namespace {

constexpr std::uint64_t kWindow = 14'720;
constexpr Duration kRtt = Duration::from_millis(50);

TEST(QuicSim, OurDatagramBypassPassesTheWindowOnlyWithDatagramsQueued) {
    struct Row {
        const char* name;
        bool switch_on;
        bool datagrams;
        bool bypassed;
    };
    const Row rows[] = {
        {"on-with-datagrams", true, true, true},
        {"on-without-datagrams", true, false, false},
        {"off-with-datagrams", false, true, false},
    };
    for (const Row& row : rows) {
        for (const std::uint64_t seed : scenario_seeds(1880)) {
            SCOPED_TRACE(fmt::format("{}: replay with HALLET_SIM_SEED={}", row.name, seed));
            LinkConfig link;
            link.delay = kRtt / 2U;
            ConnectionNodeSettings client = our_client_settings(seed);
            client.transport = transport_with_fixed_window(kWindow);
            client.ignore_cc_on_dgram_egress = row.switch_on;
            client.record_transmits = true;
            ConnectionNodeSettings server = our_server_settings(seed + 1);
            server.transport = client.transport;
            OurPair pair(seed, link, link, client, server);
            ASSERT_TRUE(pair.handshake(Duration::from_secs(5)));
            pair.sim.run_for(Duration::from_millis(500));  // MTU discovery is done

            const Instant start = pair.sim.now();
            const std::optional<StreamId> id = pair.client.open_stream(Dir::Uni);
            ASSERT_TRUE(id);
            pair.client.send_pattern(*id, 1024 * 1024, true);
            // A steady supply of datagrams: 50 every 10 ms for the whole second, 17 times what
            // the window allows on its own.
            const Instant end = start + Duration::from_secs(1);
            while (pair.sim.now() < end) {
                if (row.datagrams) {
                    for (int i = 0; i < 50; ++i) pair.client.send_datagram(std::vector<std::uint8_t>(1000, 7));
                }
                pair.sim.run_for(Duration::from_millis(10));
            }

            std::uint64_t sent = 0;
            std::uint64_t mixed_calls = 0;  // calls that carried datagrams and stream data together
            const std::uint16_t mtu = pair.client.connection()->path.current_mtu();
            for (const TransmitRecord& t : pair.client.transmits()) {
                if (t.at < start || t.at >= end) continue;
                sent += t.bytes;
                if (t.datagram_frames > 0 && t.stream_frames > 0) ++mixed_calls;
                EXPECT_LE(t.datagrams, 10U);
                EXPECT_LE(t.segment_size, mtu);
            }
            // What the window lets through in a second: one window per round trip.
            const std::uint64_t windowed = kWindow * 20;
            std::printf("QuicSim.bypass.%s sent=%llu bytes in 1 s, %.1f x window/RTT\n", row.name,
                        static_cast<unsigned long long>(sent),
                        static_cast<double>(sent) / static_cast<double>(windowed));
            if (row.bypassed) {
                EXPECT_GE(sent, 10 * windowed);
                EXPECT_GT(mixed_calls, 0U) << "stream data rides along in the datagrams' calls";
            } else {
                EXPECT_LE(sent, windowed * 5 / 4);
                EXPECT_GE(sent, windowed / 2) << "the window is used";
            }
            pair.report(std::string("bypass.") + row.name, sent, true);
        }
    }
}

}  // namespace
}  // namespace hallet_proto::sim

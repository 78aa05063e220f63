#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ngtcp2_node.hpp"
#include "sim/simulator.hpp"
#include "sim/summary.hpp"

// The simulator proved against two independent peers before our own connection joins:
// libngtcp2 on both sides must complete handshakes, move data intact and close cleanly
// through every impairment the scenarios use.

namespace hallet_proto::interop {
namespace {

using sim::Duration;

constexpr std::uint64_t kEchoBytes = 10 * 1024 * 1024;
constexpr int kDatagrams = 200;

struct Impairment {
    const char* name;
    double loss;
    double reorder;
    double corrupt;
};

sim::LinkConfig link(const Impairment& impairment) {
    sim::LinkConfig config;
    config.delay = Duration::from_millis(10);
    config.jitter = Duration::from_micros(500);
    config.loss = impairment.loss;
    config.reorder = impairment.reorder;
    config.corrupt = impairment.corrupt;
    return config;
}

TEST(QuicInterop, Ngtcp2PairEchoesAStreamAndDatagramsAndCloses) {
    const Impairment rows[] = {{"clean", 0, 0, 0}, {"lossy", 0.05, 0.05, 0.001}};
    for (const Impairment& row : rows) {
        for (const std::uint64_t seed : sim::scenario_seeds(1801)) {
            SCOPED_TRACE(testing::Message() << row.name << ": replay with HALLET_SIM_SEED=" << seed);
            kestrune::testing::Ngtcp2PeerConfig server = ngtcp2_defaults(true, seed + 1);
            server.echo = true;
            Ngtcp2Pair pair(seed, link(row), link(row), ngtcp2_defaults(false, seed), server);
            ASSERT_TRUE(pair.handshake(Duration::from_secs(10))) << pair.sim.capture_tail(20);
            kestrune::testing::Ngtcp2Peer& client = pair.client.peer();

            const std::int64_t stream = client.open_bidi_stream();
            ASSERT_GE(stream, 0);
            client.send_pattern(stream, kEchoBytes, true);
            for (int i = 0; i < kDatagrams; ++i)
                client.send_datagram(std::vector<std::uint8_t>(1000, static_cast<std::uint8_t>(i)));
            const bool echoed = pair.sim.run_until(
                [&] {
                    const auto s = client.stream(stream);
                    return s && s->fin_received && s->received == kEchoBytes;
                },
                pair.sim.now() + Duration::from_secs(120));
            ASSERT_TRUE(echoed) << pair.sim.capture_tail(20);
            const auto result = client.stream(stream);
            EXPECT_EQ(result->received_sha256, result->sent_sha256);

            client.close(42, "Force disconnection on draining");
            const bool ended = pair.sim.run_until([&] { return !pair.server.peer().ended().empty(); },
                                                  pair.sim.now() + Duration::from_secs(5));
            EXPECT_TRUE(ended);
            EXPECT_EQ(pair.server.peer().ended(), "closed by peer: 42 Force disconnection on draining");

            // Datagrams are unreliable: all of them arrive on a clean link, most on a lossy one.
            const std::size_t echoed_datagrams = client.datagrams().size();
            if (row.loss == 0) {
                EXPECT_EQ(echoed_datagrams, static_cast<std::size_t>(kDatagrams));
            } else {
                EXPECT_GE(echoed_datagrams, static_cast<std::size_t>(kDatagrams * 3 / 4));
            }
            // The capture reads the peer's headers with our codec.
            ASSERT_FALSE(pair.sim.capture().empty());
            EXPECT_EQ(pair.sim.capture().front().packet_types, "Initial");
            EXPECT_EQ(pair.client.peer().stats().version, 1U);

            const bool hashes_match = result->received_sha256 == result->sent_sha256;
            std::printf("%s\n", sim::format_summary(pair.summary(std::string("QuicInterop.ngtcp2-pair.") + row.name,
                                                                 result->received, hashes_match))
                                    .c_str());
        }
    }
}

TEST(QuicInterop, Ngtcp2PairReplaysTheSameRunFromTheSameSeed) {
    // Sizes and times are what the log hash covers; an RSA certificate keeps the handshake's
    // sizes fixed (an ECDSA signature's length varies).
    auto run = [](std::uint64_t seed) {
        const Impairment lossy{"lossy", 0.05, 0.05, 0.001};
        kestrune::testing::Ngtcp2PeerConfig server = ngtcp2_defaults(true, seed + 1, true);
        server.echo = true;
        Ngtcp2Pair pair(seed, link(lossy), link(lossy), ngtcp2_defaults(false, seed), server);
        EXPECT_TRUE(pair.handshake(Duration::from_secs(10)));
        const std::int64_t stream = pair.client.peer().open_bidi_stream();
        pair.client.peer().send_pattern(stream, 256 * 1024, true);
        pair.sim.run_for(Duration::from_secs(2));
        return pair.sim.log_hash();
    };
    const std::uint64_t seed = sim::seed_from_env(1802);
    SCOPED_TRACE(testing::Message() << "replay with HALLET_SIM_SEED=" << seed);
    EXPECT_EQ(run(seed), run(seed));
}

}  // namespace
}  // namespace hallet_proto::interop

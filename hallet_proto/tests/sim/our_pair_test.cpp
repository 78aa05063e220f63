/*
 * Runs whole connections between two of our nodes and checks how they start, carry data and end:
 * by a close, a failed version negotiation, an idle timeout or a stateless reset. Most tests build
 * an OurPair from a seed, advance simulated time until a condition holds, then check both nodes
 * and the captured packets. The client takes the seed and the server seed + 1, which keeps their
 * random choices apart yet repeatable. The seed is put in the failure trace so that a failing run
 * can be replayed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "connection_node.hpp"
#include "hallet_proto/connection/connection.hpp"
#include "our_pair.hpp"
#include "scenarios.hpp"
#include "simulator.hpp"
#include "summary.hpp"

// Our connection on both sides of the simulated path: handshakes, transfers and every way a
// connection ends, each run printing its summary line.

namespace hallet_proto::sim {
namespace {

LinkConfig link(const Impairment& impairment) { return impaired_link(impairment); }

const Impairment kClean{"clean", 0, 0, 0};

// The timeout goes in as a count of milliseconds, the unit of QUIC's own idle timeout parameter:
// idle_after(10'000) means ten seconds.
std::shared_ptr<const config::TransportConfig> idle_after(std::uint32_t milliseconds) {
    auto transport = std::make_shared<config::TransportConfig>();
    transport->datagram_receive_buffer_size(std::size_t{1} << 20);
    transport->max_idle_timeout(VarInt(milliseconds));
    return transport;
}

// False while the connection has not been lost, so it can be asked at any time; the first test
// guards the access to the value.
template <class T>
bool lost_with(const ConnectionNode& node) {
    return node.lost() && std::holds_alternative<T>(node.lost()->value);
}

// The record's packet types must equal the whole string, not merely contain it.
bool captured(const Simulator& sim, std::string_view packet_types) {
    for (const CaptureRecord& record : sim.capture()) {
        if (record.packet_types == packet_types) return true;
    }
    return false;
}

TEST(QuicSim, OurPairEchoesAStreamAndDatagramsAndClosesOnce) {
    constexpr int kDatagrams = 200;
    struct Row {
        Impairment impairment;
        std::uint64_t bytes;  // at 10 % loss each way the window stays small: less keeps the run short
    };
    const Row rows[] = {{kClean, 10 * 1024 * 1024}, {{"lossy", 0.10, 0.05, 0.001}, 1024 * 1024}};
    for (const auto& [row, bytes] : rows) {
        for (const std::uint64_t seed : scenario_seeds(1830)) {
            SCOPED_TRACE(testing::Message() << row.name << ": replay with HALLET_SIM_SEED=" << seed);
            ConnectionNodeSettings server = our_server_settings(seed + 1);
            server.echo = true;
            OurPair pair(seed, link(row), link(row), our_client_settings(seed), server);
            const EchoOutcome outcome = run_echo(pair.sim, pair.client, pair.server, bytes, kDatagrams);
            ASSERT_TRUE(outcome.handshake) << pair.sim.capture_tail(20);
            ASSERT_TRUE(outcome.echoed) << pair.sim.capture_tail(20);
            EXPECT_EQ(outcome.stream->received_sha256, outcome.stream->sent_sha256);
            EXPECT_EQ(pair.client.version(), 1U);
            // Datagrams are unreliable: all of them come back on a clean link, most on a lossy one.
            if (row.loss == 0) {
                EXPECT_EQ(outcome.datagrams_back, static_cast<std::size_t>(kDatagrams));
            } else {
                // An echoed datagram crosses the link twice, so at 10 % loss each way about 0.9 *
                // 0.9 = 81 % return, some 162 of 200. Requiring 100 leaves room for an unlucky
                // seed.
                EXPECT_GE(outcome.datagrams_back, static_cast<std::size_t>(kDatagrams / 2));
            }
            ASSERT_TRUE(outcome.server_ended);
            // The client closes, so the server has to report the close as its peer's.
            EXPECT_TRUE(pair.server.ended().starts_with("closed by peer: ")) << pair.server.ended();

            // The closing side drains after three PTOs, and says so exactly once.
            const Instant closed_at = outcome.closed_at;
            ASSERT_TRUE(pair.sim.run_until([&] { return pair.client.drained(); }, closed_at + Duration::from_secs(5)));
            const Duration pto = pair.client.connection()->pto(packet::SpaceId::Data);
            EXPECT_GE(pair.sim.now() - closed_at, pto * 3U);
            // The run goes on well after the drain so that a second drained event, on either side,
            // would have time to show up in the counts.
            pair.sim.run_for(Duration::from_secs(5));
            EXPECT_EQ(pair.client.drained_events(), 1U);
            EXPECT_EQ(pair.server.drained_events(), 1U);
            pair.report(std::string("echo.") + row.name, outcome.stream->received,
                        outcome.stream->received_sha256 == outcome.stream->sent_sha256);
        }
    }
}

TEST(QuicSim, OurServerSendsARetryThatOurClientFollows) {
    for (const std::uint64_t seed : scenario_seeds(1831)) {
        SCOPED_TRACE(testing::Message() << "replay with HALLET_SIM_SEED=" << seed);
        ConnectionNodeSettings server = our_server_settings(seed + 1);
        server.retry = true;
        OurPair pair(seed, link(kClean), link(kClean), our_client_settings(seed), server);
        ASSERT_TRUE(pair.handshake(Duration::from_secs(5))) << pair.sim.capture_tail(20);
        EXPECT_EQ(pair.server.retries_sent(), 1U);
        EXPECT_EQ(pair.server.bad_tokens(), 0U);
        // A Retry costs a round trip: the client's first Initial, the server's Retry, then the
        // client's Initial again with the token. That makes three datagrams at least, with the
        // Retry at index 1.
        ASSERT_GE(pair.sim.capture().size(), 3U);
        EXPECT_EQ(pair.sim.capture()[1].packet_types, "Retry");
        pair.report("retry", 0, true);
    }
}

TEST(QuicSim, OurClientGivesUpOnAServerWithoutAVersionInCommon) {
    for (const std::uint64_t seed : scenario_seeds(1832)) {
        SCOPED_TRACE(testing::Message() << "replay with HALLET_SIM_SEED=" << seed);
        ConnectionNodeSettings server = our_server_settings(seed + 1);
        // The server offers this one version only, and the client does not support it, so no
        // choice is left to negotiate.
        server.versions = {0xff00001d};
        OurPair pair(seed, link(kClean), link(kClean), our_client_settings(seed), server);
        ASSERT_TRUE(
            pair.sim.run_until([&] { return pair.client.lost().has_value(); }, pair.sim.now() + Duration::from_secs(5)))
            << pair.sim.capture_tail(20);
        EXPECT_EQ(pair.client.ended(), "peer doesn't implement any supported version");
        EXPECT_TRUE(captured(pair.sim, "VN"));
        // The server answers an unsupported version without creating any connection state.
        EXPECT_EQ(pair.server.connection(), nullptr);
        pair.report("version-negotiation", 0, true);
    }
}

TEST(QuicSim, OurPairTimesOutAtTheSmallerIdleTimeout) {
    for (const std::uint64_t seed : scenario_seeds(1833)) {
        SCOPED_TRACE(testing::Message() << "replay with HALLET_SIM_SEED=" << seed);
        ConnectionNodeSettings client = our_client_settings(seed);
        client.transport = idle_after(10'000);
        ConnectionNodeSettings server = our_server_settings(seed + 1);
        server.transport = idle_after(30'000);
        OurPair pair(seed, link(kClean), link(kClean), client, server);
        ASSERT_TRUE(pair.handshake(Duration::from_secs(5)));
        const Instant connected = pair.sim.now();
        // The limit lies beyond the server's 30 s, so a pair that used the larger timeout would
        // still end here and then fail on the elapsed time below.
        ASSERT_TRUE(pair.sim.run_until([&] { return pair.client.lost() && pair.server.lost(); },
                                       connected + Duration::from_secs(40)));
        EXPECT_TRUE(lost_with<connection::events::error::TimedOut>(pair.client)) << pair.client.ended();
        EXPECT_TRUE(lost_with<connection::events::error::TimedOut>(pair.server)) << pair.server.ended();
        // Both ended close to 10 s after the last packet, long before the server's own 30 s.
        EXPECT_GE(pair.sim.now() - connected, Duration::from_secs(10));
        // Packets still in flight when the handshake completes restart the idle timer, so the end
        // comes a little after 10 s; one second is ample for that.
        EXPECT_LT(pair.sim.now() - connected, Duration::from_secs(11));
        pair.report("idle-timeout", 0, true);
    }
}

// A peer that keeps a quiet connection open with PINGs gets an ACK-only packet for each, and
// those are never acknowledged: what the answering side keeps of them must stay a short tail,
// however long the session, and the ring that held an earlier flight must not stay at its size.
TEST(QuicSim, OurServerAnsweringKeepAlivesKeepsOnlyAShortTail) {
    constexpr int kKeepAlives = 3000;
    for (const std::uint64_t seed : scenario_seeds(1837)) {
        SCOPED_TRACE(testing::Message() << "replay with HALLET_SIM_SEED=" << seed);
        ConnectionNodeSettings client = our_client_settings(seed);
        // idle_after returns a pointer to a const config, so the settings are copied into a new
        // object before the keep-alive is added.
        auto pinging = std::make_shared<config::TransportConfig>(*idle_after(30'000));
        // One second is far below the 30 s idle timeout, so the connection survives the 3000 s run
        // although no application data flows.
        pinging->keep_alive_interval(Duration::from_secs(1));
        client.transport = pinging;
        ConnectionNodeSettings server = our_server_settings(seed + 1);
        server.transport = idle_after(30'000);
        OurPair pair(seed, link(kClean), link(kClean), client, server);
        ASSERT_TRUE(pair.handshake(Duration::from_secs(5)));
        // A flight of a few hundred packets from the server first, so that its ring grows.
        const std::optional<std::uint64_t> stream = pair.server.open_bidi_stream();
        ASSERT_TRUE(stream);
        pair.server.send_pattern(*stream, 500'000, false);
        pair.sim.run_for(Duration::from_secs(2));
        const connection::Connection* answering = pair.server.connection();
        ASSERT_NE(answering, nullptr);
        // Taken after the flight, so that the difference below counts the quiet period alone.
        const std::uint64_t sent_before = answering->counters.path.sent_packets;
        pair.sim.run_for(Duration::from_secs(kKeepAlives));
        ASSERT_FALSE(pair.server.lost().has_value()) << pair.server.ended();
        ASSERT_FALSE(pair.client.lost().has_value()) << pair.client.ended();
        // The server did answer each keep-alive
        // (each comes an interval after the previous answer arrived, a little over a second).
        EXPECT_GE(answering->counters.path.sent_packets - sent_before, std::uint64_t{kKeepAlives} * 9 / 10);
        const auto& tracked = answering->space(packet::SpaceId::Data).sent_packets();
        EXPECT_LE(tracked.size(), std::size_t{2});
        // Size alone would not show that memory was given back: the ring grew for the earlier
        // flight and must have shrunk to two slots since.
        EXPECT_EQ(tracked.capacity(), std::size_t{2});
    }
}

TEST(QuicSim, OurClientReadsAStatelessResetFromAServerThatForgotIt) {
    for (const std::uint64_t seed : scenario_seeds(1834)) {
        SCOPED_TRACE(testing::Message() << "replay with HALLET_SIM_SEED=" << seed);
        OurPair pair(seed, link(kClean), link(kClean), our_client_settings(seed), our_server_settings(seed + 1));
        ASSERT_TRUE(pair.handshake(Duration::from_secs(5)));
        const std::optional<std::uint64_t> stream = pair.client.open_bidi_stream();
        ASSERT_TRUE(stream);
        pair.client.send_pattern(*stream, 100'000, false);
        pair.sim.run_for(Duration::from_millis(300));
        // From here the server no longer knows the connection, while the client still believes it
        // is open.
        pair.server.forget();
        // A stateless reset is sent only in answer to a packet, so the client has to send
        // something more to learn that the connection is gone.
        pair.client.send_pattern(*stream, 10'000, true);
        ASSERT_TRUE(
            pair.sim.run_until([&] { return pair.client.lost().has_value(); }, pair.sim.now() + Duration::from_secs(5)))
            << pair.sim.capture_tail(20);
        EXPECT_EQ(pair.client.ended(), "reset by peer");
        // The byte count is what the client wrote, 100,000 before the server forgot and 10,000
        // after.
        pair.report("stateless-reset", 110'000, true);
    }
}

TEST(QuicSim, OurPairReplaysTheSameRunFromTheSameSeed) {
    // Sizes and times are what the log hash covers.
    const auto run = [](std::uint64_t seed) {
        const Impairment lossy{"lossy", 0.05, 0.05, 0.001};
        OurPair pair(seed, link(lossy), link(lossy), our_client_settings(seed), our_server_settings(seed + 1));
        // The checks in this lambda are EXPECT, not ASSERT, because a fatal assertion returns
        // without a value and the lambda has to return the hash. The stream therefore needs its
        // own test before use.
        EXPECT_TRUE(pair.handshake(Duration::from_secs(10)));
        const std::optional<std::uint64_t> stream = pair.client.open_bidi_stream();
        EXPECT_TRUE(stream);
        if (stream) pair.client.send_pattern(*stream, 256 * 1024, true);
        // A fixed span of simulated time makes both runs stop at the same moment, whether or not
        // the transfer has finished.
        pair.sim.run_for(Duration::from_secs(2));
        pair.report("replay", 256 * 1024, true);
        return pair.sim.log_hash();
    };
    const std::uint64_t seed = seed_from_env(1835);
    SCOPED_TRACE(testing::Message() << "replay with HALLET_SIM_SEED=" << seed);
    // Each run builds its pair anew, so nothing carries over from the first to the second but the
    // seed. The certificates differ between the two, which the hash tolerates as long as the
    // packet sizes agree.
    EXPECT_EQ(run(seed), run(seed));
}

}  // namespace
}  // namespace hallet_proto::sim

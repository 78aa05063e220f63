#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "connection_node.hpp"
#include "our_pair.hpp"
#include "scenarios.hpp"
#include "simulator.hpp"

// Handshakes between two of our connections: every version and cipher suite, a certificate
// chain larger than the amplification limit lets through at once, loss and reordering, 0-RTT
// taken and refused, and a client whose transport parameters never reach the server.

namespace hallet_proto::sim {
namespace {

constexpr std::uint64_t kEchoBytes = 32 * 1024;

bool captured(const Simulator& sim, std::string_view type) {
    for (const CaptureRecord& record : sim.capture()) {
        if (record.packet_types.find(type) != std::string::npos) return true;
    }
    return false;
}

// Echoes `kEchoBytes` and 5 datagrams, checks both came back whole, and prints the summary.
void expect_echo(OurPair& pair, const std::string& scenario) {
    const EchoOutcome outcome = run_echo(pair.sim, pair.client, pair.server, kEchoBytes, 5);
    ASSERT_TRUE(outcome.handshake) << pair.sim.capture_tail(30);
    ASSERT_TRUE(outcome.echoed) << pair.sim.capture_tail(30);
    EXPECT_EQ(outcome.stream->received_sha256, outcome.stream->sent_sha256);
    pair.report(scenario, outcome.stream->received, outcome.stream->received_sha256 == outcome.stream->sent_sha256);
}

TEST(QuicSim, OurPairHandshakesOnEveryVersionAndSuite) {
    // Both sides prefer the suite of the row (the one for Initial packets must be offered too);
    // the ticket the client keeps afterwards names the suite the session used.
    for (const std::uint32_t version : {0x00000001U, 0xff00001dU, 0xff000020U}) {
        for (const std::uint16_t suite : {std::uint16_t{0x1301}, std::uint16_t{0x1302}, std::uint16_t{0x1303}}) {
            for (const std::uint64_t seed : scenario_seeds(1840)) {
                SCOPED_TRACE(fmt::format("version {:#010x} suite {:#06x}: replay with HALLET_SIM_SEED={}", version,
                                         suite, seed));
                ConnectionNodeSettings client = our_client_settings(seed);
                client.version = version;
                client.cipher_suites = {suite, 0x1301};
                ConnectionNodeSettings server = our_server_settings(seed + 1);
                server.cipher_suites = client.cipher_suites;
                server.echo = true;
                OurPair pair(seed, impaired_link({"clean", 0, 0, 0}), impaired_link({"clean", 0, 0, 0}), client,
                             server);
                expect_echo(pair, fmt::format("handshake.{:08x}.{:04x}", version, suite));
                EXPECT_EQ(pair.client.version(), version);
                EXPECT_EQ(pair.server.version(), version);
                const std::optional<hallet_proto_tls::crypto::tls::CachedTicket> ticket =
                    pair.client.client_crypto()->tickets().take("localhost");
                ASSERT_TRUE(ticket);
                EXPECT_EQ(static_cast<std::uint16_t>(ticket->suite), suite);
            }
        }
    }
}

TEST(QuicSim, OurServersLargeChainWaitsOnlyForTheAmplificationLimit) {
    // About 12 KB of certificate: the server may send three times what it received before the
    // client's next datagrams, so the chain takes a few more round trips, not timeouts.
    std::vector<std::string> names;
    for (int i = 0; i < 400; ++i) names.push_back(fmt::format("name-{:04}.chain.example.test", i));
    for (const std::uint64_t seed : scenario_seeds(1841)) {
        SCOPED_TRACE(testing::Message() << "replay with HALLET_SIM_SEED=" << seed);
        std::optional<Duration> times[2];
        for (const bool large : {false, true}) {
            ConnectionNodeSettings server = our_server_settings(seed + 1, true,
                                                                large ? names : std::vector<std::string>{});
            std::size_t chain = 0;
            for (const auto& der : server.certificate_chain_der) chain += der.size();
            if (large) {
                EXPECT_GE(chain, 12'000U);
            } else {
                EXPECT_LT(chain, 2'000U);
            }
            OurPair pair(seed, impaired_link({"clean", 0, 0, 0}), impaired_link({"clean", 0, 0, 0}),
                         our_client_settings(seed), server);
            ASSERT_TRUE(pair.handshake(Duration::from_secs(10))) << pair.sim.capture_tail(30);
            times[large ? 1 : 0] = *pair.client.handshake_completed_at() - kSimulationStart;
            EXPECT_EQ(pair.server.connection()->pto_count, 0U);
            pair.report(large ? "handshake.chain-12k" : "handshake.chain-small", chain, true);
        }
        EXPECT_LE(*times[1], *times[0] * 3U)
            << "small " << fmt::format("{}", *times[0]) << ", large " << fmt::format("{}", *times[1]);
    }
}

TEST(QuicSim, OurPairHandshakesThroughLossAndReordering) {
    for (const Impairment& impairment : {Impairment{"loss-10", 0.10, 0.05, 0}, Impairment{"loss-30", 0.30, 0.05, 0}}) {
        for (const std::uint64_t seed : scenario_seeds(1842)) {
            SCOPED_TRACE(fmt::format("{}: replay with HALLET_SIM_SEED={}", impairment.name, seed));
            ConnectionNodeSettings server = our_server_settings(seed + 1);
            server.echo = true;
            OurPair pair(seed, impaired_link(impairment), impaired_link(impairment), our_client_settings(seed), server);
            expect_echo(pair, std::string("handshake.") + impairment.name);
        }
    }
}

TEST(QuicSim, OurClientsEarlyDataIsTakenOrResentIntact) {
    // A first connection leaves the client a ticket; the second sends its stream in 0-RTT to
    // the same server, which takes it, or to a server that cannot resume the session, after
    // which the same bytes must arrive in 1-RTT.
    for (const bool accepted : {true, false}) {
        for (const std::uint64_t seed : scenario_seeds(1843)) {
            SCOPED_TRACE(fmt::format("{}: replay with HALLET_SIM_SEED={}", accepted ? "accepted" : "rejected", seed));
            ConnectionNodeSettings first_server = our_server_settings(seed + 1);
            first_server.echo = true;
            OurPair first(seed, impaired_link({"clean", 0, 0, 0}), impaired_link({"clean", 0, 0, 0}),
                          our_client_settings(seed), first_server);
            ASSERT_TRUE(first.handshake(Duration::from_secs(5)));
            first.sim.run_for(Duration::from_millis(200));  // the ticket arrives after the handshake
            first.client.close(first.sim.now(), 0, "done");
            first.sim.run_for(Duration::from_secs(1));

            ConnectionNodeSettings client = our_client_settings(seed + 2);
            client.client_crypto = first.client.client_crypto();
            ConnectionNodeSettings server = our_server_settings(seed + 3);
            server.echo = true;
            if (accepted) server.server_crypto = first.server.server_crypto();
            OurPair pair(seed + 2, impaired_link({"clean", 0, 0, 0}), impaired_link({"clean", 0, 0, 0}), client,
                         server);
            // Before the simulator runs: the data leaves with the first flight.
            const std::optional<std::uint64_t> stream = pair.client.open_bidi_stream();
            ASSERT_TRUE(stream);
            pair.client.send_pattern(*stream, 20'000, true);
            ASSERT_TRUE(pair.sim.run_until([&] { return pair.client.stream_finished(*stream); },
                                           pair.sim.now() + Duration::from_secs(10)))
                << pair.sim.capture_tail(30);
            EXPECT_TRUE(captured(pair.sim, "0-RTT"));
            EXPECT_EQ(pair.client.connection()->accepted_0rtt(), accepted);
            const std::optional<StreamRecord> record = pair.client.stream(*stream);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->received, 20'000U);
            EXPECT_EQ(record->received_sha256, record->sent_sha256);
            pair.report(accepted ? "0rtt.accepted" : "0rtt.rejected", record->received,
                        record->received_sha256 == record->sent_sha256);
        }
    }
}

TEST(QuicSim, OurServerRefusesAClientWithoutTransportParameters) {
    const transport_error::Code missing_extension = transport_error::Code::crypto(109);
    for (const std::uint64_t seed : scenario_seeds(1844)) {
        SCOPED_TRACE(testing::Message() << "replay with HALLET_SIM_SEED=" << seed);
        ConnectionNodeSettings client = our_client_settings(seed);
        client.hide_transport_parameters = true;
        OurPair pair(seed, impaired_link({"clean", 0, 0, 0}), impaired_link({"clean", 0, 0, 0}), client,
                     our_server_settings(seed + 1));
        ASSERT_TRUE(pair.sim.run_until([&] { return pair.client.lost() && pair.server.lost(); },
                                       pair.sim.now() + Duration::from_secs(5)))
            << pair.sim.capture_tail(20);
        const auto* server_error = std::get_if<connection::events::error::TransportError>(&pair.server.lost()->value);
        ASSERT_NE(server_error, nullptr) << pair.server.ended();
        EXPECT_EQ(server_error->error.code, missing_extension);
        const auto* client_error = std::get_if<connection::events::error::ConnectionClosed>(&pair.client.lost()->value);
        ASSERT_NE(client_error, nullptr) << pair.client.ended();
        EXPECT_EQ(client_error->frame.error_code, missing_extension);
        EXPECT_FALSE(pair.client.handshake_completed());
        pair.report("handshake.missing-parameters", 0, true);
    }
}

}  // namespace
}  // namespace hallet_proto::sim

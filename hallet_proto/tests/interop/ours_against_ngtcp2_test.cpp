#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "hallet_proto/connection/connection.hpp"
#include "ngtcp2_node.hpp"
#include "sim/connection_node.hpp"
#include "sim/scenarios.hpp"
#include "sim/simulator.hpp"
#include "support/test_pki.hpp"

// Our connection against the libngtcp2 peer, in both roles, through the simulator (our
// server behind the smallest router).

namespace hallet_proto::interop {
namespace {

using sim::Duration;

sim::ConnectionNodeSettings our_server(std::vector<std::string> alpn, std::uint64_t seed) {
    kestrune::testing::CertOptions options;
    options.common_name = "localhost";
    options.dns_names = {"localhost"};
    const kestrune::testing::TestCert cert = kestrune::testing::make_cert(options);
    sim::ConnectionNodeSettings settings;
    settings.server = true;
    settings.alpn = std::move(alpn);
    settings.certificate_chain_der = {cert.der()};
    settings.private_key_pkcs8_der = kestrune::testing::pkcs8_der(cert.key.get());
    settings.seed = seed;
    return settings;
}

TEST(QuicInterop, OurServerKeepsTheProxyHeaderOfTheFirstInitialEvenWhenItFails) {
    const std::vector<std::uint8_t> proxy_header = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d,
                                                    0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
    struct Row {
        const char* name;
        std::vector<std::string> server_alpn;
        bool fails;
    };
    const Row rows[] = {{"alpn-agreed", {"zuk/1.0"}, false}, {"alpn-refused", {"other/1"}, true}};
    const std::uint64_t seed = sim::seed_from_env(1810);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.name << ": replay with HALLET_SIM_SEED=" << seed);
        sim::ConnectionNodeSettings settings = our_server(row.server_alpn, seed + 1);
        settings.ppv2_header = proxy_header;
        sim::Simulator simulator(seed, kClientAddress, kServerAddress, sim::LinkConfig{}, sim::LinkConfig{});
        Ngtcp2Node client(ngtcp2_defaults(false, seed), kClientAddress, kServerAddress, simulator.now());
        sim::ConnectionNode server(settings, kServerAddress, kClientAddress, simulator.now());
        simulator.attach(sim::Simulator::Side::Client, client);
        simulator.attach(sim::Simulator::Side::Server, server);
        ASSERT_TRUE(simulator.run_until([&] { return server.connection() != nullptr; },
                                        simulator.now() + Duration::from_secs(1)));
        EXPECT_EQ(server.first_packet_error().has_value(), row.fails);
        ASSERT_TRUE(server.connection()->ppv2_header.has_value());
        EXPECT_TRUE(std::equal(proxy_header.begin(), proxy_header.end(),
                               server.connection()->ppv2_header->span().begin(),
                               server.connection()->ppv2_header->span().end()));
    }
}

TEST(QuicInterop, OurServerSendsARetryThatTheNgtcp2ClientAnswersWithItsToken) {
    const std::uint64_t seed = sim::seed_from_env(1813);
    SCOPED_TRACE(testing::Message() << "replay with HALLET_SIM_SEED=" << seed);
    sim::ConnectionNodeSettings settings = our_server({"zuk/1.0"}, seed + 1);
    settings.retry = true;
    sim::Simulator simulator(seed, kClientAddress, kServerAddress, sim::LinkConfig{}, sim::LinkConfig{});
    Ngtcp2Node client(ngtcp2_defaults(false, seed), kClientAddress, kServerAddress, simulator.now());
    sim::ConnectionNode server(settings, kServerAddress, kClientAddress, simulator.now());
    simulator.attach(sim::Simulator::Side::Client, client);
    simulator.attach(sim::Simulator::Side::Server, server);
    // The connection exists once an Initial came back with a token that opened.
    ASSERT_TRUE(
        simulator.run_until([&] { return server.connection() != nullptr; }, simulator.now() + Duration::from_secs(1)))
        << simulator.capture_tail(10);
    EXPECT_EQ(server.retries_sent(), 1U);
    EXPECT_EQ(server.bad_tokens(), 0U);
    EXPECT_FALSE(server.first_packet_error().has_value());
    EXPECT_TRUE(client.ended().empty()) << client.ended();
    ASSERT_GE(simulator.capture().size(), 3U);
    EXPECT_EQ(simulator.capture()[1].packet_types, "Retry");
}

TEST(QuicInterop, OursEchoesAStreamAndDatagramsWithNgtcp2InBothRoles) {
    struct Impairment {
        const char* name;
        double loss;
        double reorder;
        double corrupt;
    };
    const Impairment impairments[] = {{"clean", 0, 0, 0}, {"lossy", 0.05, 0.05, 0.001}};
    for (const bool ours_is_client : {true, false}) {
        for (const Impairment& impairment : impairments) {
            for (const std::uint64_t seed : sim::scenario_seeds(1820)) {
                SCOPED_TRACE(testing::Message() << (ours_is_client ? "ours client" : "ours server") << ", "
                                                << impairment.name << ": replay with HALLET_SIM_SEED=" << seed);
                sim::LinkConfig link;
                link.delay = Duration::from_millis(10);
                link.loss = impairment.loss;
                link.reorder = impairment.reorder;
                link.corrupt = impairment.corrupt;
                sim::Simulator simulator(seed, kClientAddress, kServerAddress, link, link);
                std::unique_ptr<sim::AppNode> client;
                std::unique_ptr<sim::AppNode> server;
                if (ours_is_client) {
                    sim::ConnectionNodeSettings ours;
                    ours.seed = seed;
                    client = std::make_unique<sim::ConnectionNode>(ours, kClientAddress, kServerAddress,
                                                                   simulator.now());
                    kestrune::testing::Ngtcp2PeerConfig peer = ngtcp2_defaults(true, seed + 1);
                    peer.echo = true;
                    server = std::make_unique<Ngtcp2Node>(peer, kServerAddress, kClientAddress, simulator.now());
                } else {
                    client = std::make_unique<Ngtcp2Node>(ngtcp2_defaults(false, seed), kClientAddress, kServerAddress,
                                                          simulator.now());
                    sim::ConnectionNodeSettings ours = our_server({"zuk/1.0"}, seed + 1);
                    ours.echo = true;
                    server = std::make_unique<sim::ConnectionNode>(ours, kServerAddress, kClientAddress,
                                                                   simulator.now());
                }
                simulator.attach(sim::Simulator::Side::Client, *client);
                simulator.attach(sim::Simulator::Side::Server, *server);
                const sim::EchoOutcome outcome = sim::run_echo(simulator, *client, *server, 10 << 20, 1000);
                ASSERT_TRUE(outcome.handshake) << simulator.capture_tail(20);
                ASSERT_TRUE(outcome.echoed) << simulator.capture_tail(20);
                EXPECT_EQ(outcome.stream->received_sha256, outcome.stream->sent_sha256);
                EXPECT_TRUE(outcome.server_ended);
                EXPECT_NE(server->ended().find("closed by peer"), std::string::npos) << server->ended();
                if (impairment.loss == 0) {
                    EXPECT_EQ(outcome.datagrams_back, 1000U);
                }
                std::printf("%s\n", sim::format_summary(
                                        sim::summarize(simulator, *client, *server,
                                                       std::string("QuicInterop.echo.") + impairment.name,
                                                       outcome.stream->received,
                                                       outcome.stream->received_sha256 == outcome.stream->sent_sha256))
                                        .c_str());
            }
        }
    }
}

}  // namespace
}  // namespace hallet_proto::interop

/*
 * Checks that a connection created from a client's first Initial carries the proxy header
 * configured on its node, both when the handshake can go on and when the server refuses the
 * client's ALPN. Each row wires a libngtcp2 client and our server node into a simulator by hand,
 * then runs only until the server has a connection object.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hallet_proto/connection/connection.hpp"
#include "ngtcp2_node.hpp"
#include "sim/connection_node.hpp"
#include "sim/simulator.hpp"
#include "support/test_pki.hpp"

// Our connection as the server of a libngtcp2 client, through the simulator's smallest router.

namespace hallet_proto::interop {
namespace {

using sim::Duration;

// Makes a new certificate for localhost on each call, and passes the chain as DER and the key as
// PKCS#8.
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
        // The connection object must appear in both rows: a refused first packet is reported
        // through first_packet_error while the connection remains to be inspected.
        ASSERT_TRUE(simulator.run_until([&] { return server.connection() != nullptr; },
                                        simulator.now() + Duration::from_secs(1)));
        EXPECT_EQ(server.first_packet_error().has_value(), row.fails);
        ASSERT_TRUE(server.connection()->ppv2_header.has_value());
        // With both end iterators given, std::equal compares the lengths too, so a shortened or
        // extended header fails.
        EXPECT_TRUE(std::equal(proxy_header.begin(), proxy_header.end(),
                               server.connection()->ppv2_header->span().begin(),
                               server.connection()->ppv2_header->span().end()));
    }
}

}  // namespace
}  // namespace hallet_proto::interop

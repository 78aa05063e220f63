/*
 * Builds the two ends of a simulated connection and the simulator between them, ready for a
 * scenario to run. The settings functions prepare each node, the constructor attaches both nodes
 * to the simulator, and handshake then advances simulated time until both sides are done. A
 * scenario ends with report, which condenses the run into one printed line.
 */
#include "our_pair.hpp"

#include <cstdio>
#include <utility>

#include "support/test_pki.hpp"

namespace hallet_proto::sim {

Address our_client_address(bool ipv4) {
    return ipv4 ? Address::v4({192, 0, 2, 1}, 50'000)
                : Address::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 50'000);
}

Address our_server_address(bool ipv4) {
    return ipv4 ? Address::v4({192, 0, 2, 2}, 443)
                : Address::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 443);
}

// Each call makes a new certificate and key, so runs with the same seed still differ in those
// bytes.
ConnectionNodeSettings our_server_settings(std::uint64_t seed, bool rsa, const std::vector<std::string>& extra_names) {
    kestrune::testing::CertOptions options;
    options.common_name = "localhost";
    options.dns_names = {"localhost"};
    options.dns_names.insert(options.dns_names.end(), extra_names.begin(), extra_names.end());
    if (rsa) options.key_kind = kestrune::testing::KeyKind::Rsa2048;
    const kestrune::testing::TestCert cert = kestrune::testing::make_cert(options);
    ConnectionNodeSettings settings;
    settings.server = true;
    settings.certificate_chain_der = {cert.der()};
    settings.private_key_pkcs8_der = kestrune::testing::pkcs8_der(cert.key.get());
    settings.seed = seed;
    return settings;
}

ConnectionNodeSettings our_client_settings(std::uint64_t seed) {
    ConnectionNodeSettings settings;
    settings.seed = seed;
    return settings;
}

// Members are initialised in the order of their declaration, so sim has to stay declared first:
// both nodes read their addresses and starting time from it.
OurPair::OurPair(std::uint64_t seed, const LinkConfig& up, const LinkConfig& down, ConnectionNodeSettings client_config,
                 ConnectionNodeSettings server_config, bool ipv4)
    : sim(seed, our_client_address(ipv4), our_server_address(ipv4), up, down),
      server(std::move(server_config), sim.server_address(), sim.client_address(), sim.now()),
      client(std::move(client_config), sim.client_address(), sim.server_address(), sim.now()) {
    sim.attach(Simulator::Side::Client, client);
    sim.attach(Simulator::Side::Server, server);
}

// The limit counts from the current simulated time. False means that at least one side had not
// finished when the run stopped.
bool OurPair::handshake(Duration limit) {
    return sim.run_until([&] { return client.handshake_completed() && server.handshake_completed(); },
                         sim.now() + limit);
}

void OurPair::report(const std::string& scenario, std::uint64_t bytes, bool hashes_match) {
    std::printf("%s\n",
                format_summary(summarize(sim, client, server, "QuicSim." + scenario, bytes, hashes_match)).c_str());
}

}  // namespace hallet_proto::sim

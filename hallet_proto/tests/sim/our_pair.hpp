#pragma once

// Two of our connections joined by the simulator, as the scenarios and the benchmarks use them.

#include <cstdint>
#include <string>
#include <vector>

#include "connection_node.hpp"
#include "simulator.hpp"

namespace hallet_proto::sim {

// A server node with a fresh certificate for "localhost" (RSA: fixed signature sizes, so
// that equal runs hash equal; ECDSA P-256 when `rsa` is false), neither echoing nor retrying.
// `extra_names` go into the certificate too (many of them make a large chain).
[[nodiscard]] ConnectionNodeSettings our_server_settings(std::uint64_t seed, bool rsa = true,
                                                         const std::vector<std::string>& extra_names = {});
[[nodiscard]] ConnectionNodeSettings our_client_settings(std::uint64_t seed);

// The pair's addresses: IPv6 by default, IPv4 where a scenario needs it (a NAT rebinding
// keeps a path's state only between IPv4 addresses).
[[nodiscard]] Address our_client_address(bool ipv4);
[[nodiscard]] Address our_server_address(bool ipv4);

// The server node is made first, so that the client's first Initial finds it.
struct OurPair {
    OurPair(std::uint64_t seed, const LinkConfig& up, const LinkConfig& down, ConnectionNodeSettings client_config,
            ConnectionNodeSettings server_config, bool ipv4 = false);
    OurPair(const OurPair&) = delete;
    OurPair& operator=(const OurPair&) = delete;

    // Runs until both sides completed the handshake, for at most `limit`.
    [[nodiscard]] bool handshake(Duration limit);
    // Prints the summary line of the run as scenario "QuicSim.<scenario>".
    void report(const std::string& scenario, std::uint64_t bytes, bool hashes_match);

    Simulator sim;
    ConnectionNode server;
    ConnectionNode client;
};

}  // namespace hallet_proto::sim

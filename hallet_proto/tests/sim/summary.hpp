#pragma once

// The one line a simulator scenario prints, so that `ctest -V` shows for every scenario what
// ran and how it went: seed, peers and roles, version, handshake time, bytes and whether
// their hashes matched, packets sent and lost, PTOs, the final key phase, MTU and window, and
// how the connection ended. Per-side figures read "client/server".

#include <cstdint>
#include <optional>
#include <string>

#include "hallet_proto/util/time.hpp"

namespace hallet_proto::sim {

struct SideFigures {
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_lost = 0;  // dropped on the way by the link
    std::uint64_t ptos = 0;
    std::uint64_t key_phase = 0;  // the phase bit of the keys in use at the end (each update flips it)
    std::uint64_t mtu = 0;
    std::uint64_t cwnd = 0;
    std::string ended;
};

struct ScenarioSummary {
    std::string scenario;
    std::uint64_t seed = 0;
    std::string peers;  // "ngtcp2 client / ngtcp2 server"
    std::uint32_t version = 0;
    std::optional<util::Duration> handshake;
    std::uint64_t bytes = 0;
    bool hashes_match = false;
    SideFigures client;
    SideFigures server;
};

[[nodiscard]] std::string format_summary(const ScenarioSummary& summary);

}  // namespace hallet_proto::sim

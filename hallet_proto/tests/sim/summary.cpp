#include "summary.hpp"

#include <fmt/format.h>

namespace hallet_proto::sim {

std::string format_summary(const ScenarioSummary& s) {
    const std::string handshake = s.handshake ? fmt::format("{}", *s.handshake) : std::string("none");
    return fmt::format(
        "{} seed={} peers=[{}] version={:#010x} handshake={} bytes={} hash={} sent={}/{} lost={}/{} ptos={}/{} "
        "key-updates={}/{} mtu={}/{} cwnd={}/{} ended=[{}]/[{}]",
        s.scenario, s.seed, s.peers, s.version, handshake, s.bytes, s.hashes_match ? "ok" : "MISMATCH",
        s.client.packets_sent, s.server.packets_sent, s.client.packets_lost, s.server.packets_lost, s.client.ptos,
        s.server.ptos, s.client.key_updates, s.server.key_updates, s.client.mtu, s.server.mtu, s.client.cwnd,
        s.server.cwnd, s.client.ended, s.server.ended);
}

}  // namespace hallet_proto::sim

#include "summary.hpp"

#include "app_node.hpp"

#include <fmt/format.h>

namespace hallet_proto::sim {

std::string format_summary(const ScenarioSummary& s) {
    const std::string handshake = s.handshake ? fmt::format("{}", *s.handshake) : std::string("none");
    return fmt::format(
        "{} seed={} peers=[{}] version={:#010x} handshake={} bytes={} hash={} sent={}/{} lost={}/{} ptos={}/{} "
        "key-phase={}/{} mtu={}/{} cwnd={}/{} ended=[{}]/[{}]",
        s.scenario, s.seed, s.peers, s.version, handshake, s.bytes, s.hashes_match ? "ok" : "MISMATCH",
        s.client.packets_sent, s.server.packets_sent, s.client.packets_lost, s.server.packets_lost, s.client.ptos,
        s.server.ptos, s.client.key_phase, s.server.key_phase, s.client.mtu, s.server.mtu, s.client.cwnd, s.server.cwnd,
        s.client.ended, s.server.ended);
}

ScenarioSummary summarize(Simulator& sim, const AppNode& client, const AppNode& server, std::string scenario,
                          std::uint64_t bytes, bool hashes_match) {
    ScenarioSummary out;
    out.scenario = std::move(scenario);
    out.seed = sim.seed();
    out.peers = fmt::format("{} client / {} server", client.implementation(), server.implementation());
    out.version = client.version();
    if (const std::optional<Instant> at = client.handshake_completed_at()) out.handshake = *at - kSimulationStart;
    out.bytes = bytes;
    out.hashes_match = hashes_match;
    out.client = client.figures(sim.up());
    out.server = server.figures(sim.down());
    return out;
}

std::uint64_t dropped(const LinkStats& link) noexcept {
    return link.lost + link.queue_drops + link.too_big + link.blacked_out + link.unreachable;
}

}  // namespace hallet_proto::sim

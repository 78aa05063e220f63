/*
 * Builds the lossy link and drives one echo run as a fixed sequence on the simulator's clock:
 * handshake, stream and datagrams, close, each wait bounded by its own deadline.
 */
#include "scenarios.hpp"

#include <vector>

namespace hallet_proto::sim {

LinkConfig impaired_link(const Impairment& impairment) {
    LinkConfig config;
    config.delay = Duration::from_millis(10);
    config.jitter = Duration::from_micros(500);
    config.loss = impairment.loss;
    config.reorder = impairment.reorder;
    config.corrupt = impairment.corrupt;
    return config;
}

EchoOutcome run_echo(Simulator& sim, AppNode& client, AppNode& server, std::uint64_t bytes, int datagrams) {
    EchoOutcome out;
    out.handshake = sim.run_until([&] { return client.handshake_completed() && server.handshake_completed(); },
                                  sim.now() + Duration::from_secs(10));
    // On an early return the later fields keep their defaults, so a failed handshake also reads as
    // not echoed and not ended.
    if (!out.handshake) return out;
    const std::optional<std::uint64_t> stream = client.open_bidi_stream();
    if (!stream) return out;
    client.send_pattern(*stream, bytes, true);
    for (int i = 0; i < datagrams; ++i)
        client.send_datagram(std::vector<std::uint8_t>(1000, static_cast<std::uint8_t>(i)));
    // The result is dropped because a timeout shows up below: without the FIN or the full byte
    // count, `echoed` stays false, and the close still runs.
    sim.run_until([&] { return client.stream_finished(*stream); }, sim.now() + Duration::from_secs(120));
    out.stream = client.stream(*stream);
    out.echoed = out.stream && out.stream->fin_received && out.stream->received == bytes;
    out.datagrams_back = client.datagrams_received();
    out.closed_at = sim.now();
    client.close(sim.now(), kCloseCode, kCloseReason);
    out.server_ended = sim.run_until([&] { return !server.ended().empty(); }, sim.now() + Duration::from_secs(5));
    return out;
}

}  // namespace hallet_proto::sim

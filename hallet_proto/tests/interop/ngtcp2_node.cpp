/*
 * Adapts the ngtcp2 test peer to the simulator's node interface and builds a pair of such peers.
 * Datagrams and timeouts come in with a simulator instant, which is handed on as nanoseconds;
 * outgoing datagrams and the next deadline are polled and converted back. Addresses cross the same
 * border through the two conversion functions. The node keeps little state of its own: its local
 * address, the peer, and ECN counts taken as datagrams leave.
 */
#include "ngtcp2_node.hpp"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "support/test_pki.hpp"

namespace hallet_proto::interop {

using kestrune::testing::Ngtcp2Peer;
using kestrune::testing::Ngtcp2PeerConfig;
using kestrune::testing::PeerAddress;

PeerAddress to_peer_address(const sim::Address& address) {
    // A V4 address uses just the first four bytes of the ip array; the V6 form takes the array
    // whole.
    if (address.family == sim::Address::Family::V4) {
        return PeerAddress::v4({address.ip[0], address.ip[1], address.ip[2], address.ip[3]}, address.port);
    }
    return PeerAddress::v6(address.ip, address.port);
}

// Address bytes are copied as they are, since both forms hold them in network order, but the port
// needs ntohs. Port 443 is stored as bytes 01 BB, which a little-endian host would otherwise read
// as 47873. Any family other than AF_INET is read as IPv6.
sim::Address from_peer_address(const PeerAddress& address) {
    if (address.storage.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
        std::array<std::uint8_t, 4> ip{};
        std::memcpy(ip.data(), &in->sin_addr, 4);
        return sim::Address::v4(ip, ntohs(in->sin_port));
    }
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    std::array<std::uint8_t, 16> ip{};
    std::memcpy(ip.data(), &in->sin6_addr, 16);
    return sim::Address::v6(ip, ntohs(in->sin6_port));
}

Ngtcp2PeerConfig ngtcp2_defaults(bool server, std::uint64_t seed, bool rsa_certificate) {
    Ngtcp2PeerConfig config;
    config.server = server;
    config.seed = seed;
    // Only a server gets a certificate here, so rsa_certificate has no effect for a client. The
    // seed goes into the config but not into make_cert.
    if (server) {
        kestrune::testing::CertOptions options;
        options.common_name = "localhost";
        options.dns_names = {"localhost"};
        if (rsa_certificate) options.key_kind = kestrune::testing::KeyKind::Rsa2048;
        const kestrune::testing::TestCert cert = kestrune::testing::make_cert(options);
        config.certificate_pem = cert.cert_pem();
        config.private_key_pem = cert.key_pem();
    }
    return config;
}

Ngtcp2Node::Ngtcp2Node(const Ngtcp2PeerConfig& config, const sim::Address& local, const sim::Address& remote,
                       sim::Instant now)
    : local_(local), peer_(Ngtcp2Peer::make(config, to_peer_address(local), to_peer_address(remote), now.as_nanos())) {
    // A peer that cannot even start is a broken test set-up, not a finding.
    if (!peer_) std::abort();
}

void Ngtcp2Node::handle_datagram(sim::Instant now, sim::Datagram datagram) {
    // Only the source address is passed on, because the peer was given its local address at
    // construction. The ECN bits must go along, or the peer could not see how the datagram was
    // marked.
    peer_->handle_datagram(now.as_nanos(), to_peer_address(datagram.source), datagram.payload, datagram.ecn);
}

void Ngtcp2Node::handle_timeout(sim::Instant now) { peer_->handle_timeout(now.as_nanos()); }

std::optional<sim::Instant> Ngtcp2Node::poll_timeout() {
    const std::optional<std::uint64_t> at = peer_->next_timeout();
    // No deadline stays nullopt rather than becoming instant zero, which would read as a timer
    // already due.
    if (!at) return std::nullopt;
    return sim::Instant::from_nanos(*at);
}

std::optional<sim::Datagram> Ngtcp2Node::poll_transmit(sim::Instant now) {
    std::optional<kestrune::testing::PeerDatagram> out = peer_->poll_transmit(now.as_nanos());
    if (!out) return std::nullopt;
    // Counted as the datagram is handed over, before the link can drop it, so the figures are of
    // datagrams sent, not delivered. The mask keeps the index within the four counters.
    ++sent_ecn_[out->ecn & 3];
    last_sent_ecn_ = out->ecn;
    // The source is the node's fixed local address, while the destination is the one the peer
    // chose for this datagram. The payload is moved out, so out must not be read for it
    // afterwards.
    return sim::Datagram{local_, from_peer_address(out->remote), std::move(out->payload), out->ecn};
}

std::optional<sim::Instant> Ngtcp2Node::handshake_completed_at() const {
    const std::optional<std::uint64_t> at = peer_->handshake_completed_at();
    if (!at) return std::nullopt;
    return sim::Instant::from_nanos(*at);
}

std::optional<std::uint64_t> Ngtcp2Node::open_bidi_stream() {
    const std::int64_t id = peer_->open_bidi_stream();
    // A negative id means that no stream was opened; it is tested while still signed.
    if (id < 0) return std::nullopt;
    return static_cast<std::uint64_t>(id);
}

void Ngtcp2Node::send_pattern(std::uint64_t stream, std::uint64_t bytes, bool fin) {
    peer_->send_pattern(static_cast<std::int64_t>(stream), bytes, fin);
}

std::optional<sim::StreamRecord> Ngtcp2Node::stream(std::uint64_t id) const {
    const std::optional<kestrune::testing::PeerStream> s = peer_->stream(static_cast<std::int64_t>(id));
    if (!s) return std::nullopt;
    // The values are matched by position: what was received, its end or reset, what was queued,
    // then the received hash before the sent one. Swapping the two hashes would still compile.
    return sim::StreamRecord{s->received, s->fin_received,    s->reset_code,
                             s->queued,   s->received_sha256, s->sent_sha256};
}

void Ngtcp2Node::close(sim::Instant now, std::uint64_t app_error_code, const std::string& reason) {
    // The peer takes the time from the call that last drove it, which is `now` in a scenario.
    (void)now;
    peer_->close(app_error_code, reason);
}

sim::SideFigures Ngtcp2Node::figures(const sim::Link& outgoing) const {
    const kestrune::testing::PeerStats stats = peer_->stats();
    // Drops are read from the outgoing link, as a sender cannot observe them itself. The key phase
    // is the parity of the update count: 3 updates give 1, and 2 give 0. An empty end reason is
    // shown as "open".
    return sim::SideFigures{stats.packets_sent,
                            sim::dropped(outgoing.stats()),
                            stats.ptos,
                            stats.key_updates % 2,  // each update flips the phase
                            stats.max_udp_payload,
                            stats.cwnd,
                            peer_->ended().empty() ? std::string("open") : peer_->ended()};
}

// The 1452 bytes are 1500 less 40 for the IPv6 header and 8 for UDP. The extern declaration in the
// header gives these constants external linkage, which a namespace-scope const lacks by default
// and mixed_pair.cpp relies on.
const sim::Address kClientAddress = sim::Address::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01},
                                                     50'000);
const sim::Address kServerAddress = sim::Address::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02},
                                                     443);

// Members are initialised in declaration order, so sim must stay declared before client and
// server: both ask it for the time, and both start at the same instant.
Ngtcp2Pair::Ngtcp2Pair(std::uint64_t seed, sim::LinkConfig up, sim::LinkConfig down,
                       const Ngtcp2PeerConfig& client_config, const Ngtcp2PeerConfig& server_config)
    : sim(seed, kClientAddress, kServerAddress, std::move(up), std::move(down)),
      client(client_config, kClientAddress, kServerAddress, sim.now()),
      server(server_config, kServerAddress, kClientAddress, sim.now()) {
    sim.attach(sim::Simulator::Side::Client, this->client);
    sim.attach(sim::Simulator::Side::Server, this->server);
}

bool Ngtcp2Pair::handshake(sim::Duration limit) {
    // Both ends must report completion, since one side can finish its handshake while the other
    // still waits for a datagram that was lost.
    return sim.run_until([&] { return client.peer().handshake_completed() && server.peer().handshake_completed(); },
                         sim.now() + limit);
}

sim::ScenarioSummary Ngtcp2Pair::summary(std::string scenario, std::uint64_t bytes, bool hashes_match) {
    return sim::summarize(sim, client, server, std::move(scenario), bytes, hashes_match);
}

}  // namespace hallet_proto::interop

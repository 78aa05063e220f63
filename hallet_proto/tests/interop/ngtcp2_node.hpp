#pragma once

// The libngtcp2 peer as a simulator node: the same virtual clock (nanoseconds) and the
// simulator's addresses, converted to the socket addresses the library takes.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "sim/app_node.hpp"
#include "sim/simulator.hpp"
#include "sim/summary.hpp"
#include "support/ngtcp2_peer/ngtcp2_peer.hpp"

namespace hallet_proto::interop {

[[nodiscard]] kestrune::testing::PeerAddress to_peer_address(const sim::Address& address);
[[nodiscard]] sim::Address from_peer_address(const kestrune::testing::PeerAddress& address);

// The settings every test peer starts from: ALPN "zuk/1.0", raw streams, 65535-byte
// datagram frames, CUBIC, 1452-byte datagrams, and a fresh ECDSA P-256 certificate for
// "localhost" on the server side.
[[nodiscard]] kestrune::testing::Ngtcp2PeerConfig ngtcp2_defaults(bool server, std::uint64_t seed,
                                                                  bool rsa_certificate = false);

class Ngtcp2Node final : public sim::AppNode {
public:
    // A client starts its handshake towards `remote` at `now`; a server waits at `local`.
    Ngtcp2Node(const kestrune::testing::Ngtcp2PeerConfig& config, const sim::Address& local, const sim::Address& remote,
               sim::Instant now);

    void handle_datagram(sim::Instant now, sim::Datagram datagram) override;
    void handle_timeout(sim::Instant now) override;
    [[nodiscard]] std::optional<sim::Instant> poll_timeout() override;
    [[nodiscard]] std::optional<sim::Datagram> poll_transmit(sim::Instant now) override;

    [[nodiscard]] kestrune::testing::Ngtcp2Peer& peer() { return *peer_; }
    // How many datagrams the peer sent with the ECN codepoint `ecn` (the IP header's two bits),
    // and the codepoint of the last one: the library marks only while ECN validates.
    [[nodiscard]] std::uint64_t sent_with_ecn(std::uint8_t ecn) const noexcept { return sent_ecn_[ecn & 3]; }
    [[nodiscard]] std::uint8_t last_sent_ecn() const noexcept { return last_sent_ecn_; }

    // The scenarios' view (AppNode).
    [[nodiscard]] const char* implementation() const override { return "ngtcp2"; }
    [[nodiscard]] bool handshake_completed() const override { return peer_->handshake_completed(); }
    [[nodiscard]] std::optional<sim::Instant> handshake_completed_at() const override;
    [[nodiscard]] std::optional<std::uint64_t> open_bidi_stream() override;
    void send_pattern(std::uint64_t stream, std::uint64_t bytes, bool fin) override;
    void send_datagram(std::span<const std::uint8_t> payload) override { peer_->send_datagram(payload); }
    [[nodiscard]] std::optional<sim::StreamRecord> stream(std::uint64_t id) const override;
    [[nodiscard]] bool stream_finished(std::uint64_t id) const override {
        return peer_->stream_finished(static_cast<std::int64_t>(id));
    }
    [[nodiscard]] std::size_t datagrams_received() const override { return peer_->datagrams().size(); }
    void close(sim::Instant now, std::uint64_t app_error_code, const std::string& reason) override;
    [[nodiscard]] std::string ended() const override { return peer_->ended(); }
    [[nodiscard]] std::uint32_t version() const override { return peer_->stats().version; }
    [[nodiscard]] sim::SideFigures figures(const sim::Link& outgoing) const override;

private:
    sim::Address local_;
    std::unique_ptr<kestrune::testing::Ngtcp2Peer> peer_;
    std::array<std::uint64_t, 4> sent_ecn_{};
    std::uint8_t last_sent_ecn_ = 0;
};

// The addresses the scenarios use: IPv6, so that a 1500-byte link carries 1452-byte datagrams.
extern const sim::Address kClientAddress;
extern const sim::Address kServerAddress;

// A libngtcp2 client and server joined by the simulator.
class Ngtcp2Pair {
public:
    Ngtcp2Pair(std::uint64_t seed, sim::LinkConfig up, sim::LinkConfig down,
               const kestrune::testing::Ngtcp2PeerConfig& client, const kestrune::testing::Ngtcp2PeerConfig& server);

    // Runs until both sides completed the handshake, at most `limit` of virtual time.
    bool handshake(sim::Duration limit);

    [[nodiscard]] sim::ScenarioSummary summary(std::string scenario, std::uint64_t bytes, bool hashes_match);

    sim::Simulator sim;
    Ngtcp2Node client;
    Ngtcp2Node server;
};

}  // namespace hallet_proto::interop

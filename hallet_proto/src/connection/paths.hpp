#pragma once

// Everything a connection keeps per network path: the peer's address, the RTT estimate and
// congestion controller, path validation (the PATH_CHALLENGE this side awaits an answer for),
// the anti-amplification byte counts, the packets in flight and the path MTU. A connection has
// its current path and, while a migration is validated, the previous one.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "hallet_proto/config.hpp"
#include "hallet_proto/congestion/controller.hpp"
#include "hallet_proto/connection/mtu_discovery.hpp"
#include "hallet_proto/connection/pacer.hpp"
#include "hallet_proto/connection/rtt.hpp"
#include "hallet_proto/connection/sent_packet.hpp"
#include "hallet_proto/frame.hpp"
#include "hallet_proto/packet.hpp"
#include "hallet_proto/token.hpp"
#include "hallet_proto/util/rng.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::connection::paths {

// RFC 9000 section 8.1: an unvalidated address gets at most three times the bytes it sent.
inline constexpr std::uint64_t kAmplificationFactor = 3;

// What a PATH_RESPONSE did to the path's validation.
enum class ResponseOutcome : std::uint8_t {
    Ignored,           // not the answer to this path's challenge from its address
    AddressValidated,  // the address is validated; a challenge padded to 1200 bytes is due
    Validated,         // the address and the path's size: the validation is over
};

struct InFlight {
    std::uint64_t bytes = 0;
    std::uint64_t ack_eliciting = 0;
};

struct PathData {
    // The address and the path's four flags fill one 32-byte stretch: each flag placed after
    // an 8-byte field would cost the record 8 bytes of padding.
    token::SocketAddress remote;
    bool ecn_enabled = true;
    // Whether the challenge in `challenge_token` is still to be sent.
    bool challenge_due = false;
    // The challenge went (in one copy at least) in a datagram cut below 1200 bytes to fit the
    // anti-amplification budget: its answer proves the address, not that the path carries
    // datagrams of 1200 bytes.
    bool challenge_undersized = false;
    // The peer's address is validated: no anti-amplification limit.
    bool validated = false;
    RttEstimator rtt;
    std::unique_ptr<congestion::Controller> controller;
    // The PATH_CHALLENGE token this side awaits an answer for (`challenge_due`: still to be sent).
    std::optional<std::uint64_t> challenge_token{};
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    mtu_discovery::MtuDiscovery mtu_discovery;
    pacer::Pacer pacer{};
    // Loss detection's mark for taking RTT samples on this path.
    std::optional<std::pair<packet::SpaceId, std::uint64_t>> rtt_sample_mark{};
    InFlight in_flight{};
    // The first packet number sent on this path, set when the first packet goes out.
    std::optional<std::uint64_t> first_packet_number{};

    // A fresh path: RTT from the settings' initial RTT, a new controller, MTU discovery when
    // configured and `mtu_discovery_allowed`. Its MTU is the larger of initial_mtu and min_mtu.
    [[nodiscard]] static PathData make(const token::SocketAddress& remote, bool mtu_discovery_allowed,
                                       std::optional<std::uint16_t> peer_max_udp_payload_size, util::Instant now,
                                       bool validated, const config::TransportConfig& config);
    // A path after a port-only change: the RTT estimate, a clone of the controller and the MTU
    // state (search included) carry over; validation and all counters start afresh.
    [[nodiscard]] static PathData from_previous(const token::SocketAddress& remote, const PathData& previous);

    // Sending `bytes` more would pass the anti-amplification limit.
    [[nodiscard]] bool amplification_blocked(std::uint64_t bytes) const noexcept;
    // Counts a datagram received on this path.
    void on_received(std::uint64_t bytes) noexcept;
    // Counts a datagram sent on this path: `bytes` against amplification; `packet` (with its
    // number) in flight when it counts for congestion control.
    void on_sent(std::uint64_t bytes) noexcept;
    void add_in_flight(std::uint64_t packet_number, const sent_packet::SentPacket& packet) noexcept;
    // Takes an acknowledged or lost packet out of flight when it was sent on this path.
    bool remove_in_flight(std::uint64_t packet_number, const sent_packet::SentPacket& packet) noexcept;
    // Starts validation: a fresh random token, to be sent, none of it cut down yet.
    void start_challenge(util::ConnectionRng& rng) noexcept;
    void clear_challenge() noexcept;
    // The PATH_CHALLENGE to put in a Data packet: repeated in every one while the challenge is
    // outstanding (a lost one costs no timeout); the first write clears `challenge_due`.
    [[nodiscard]] std::optional<frame::PathChallenge> challenge_frame() noexcept;
    // A PATH_RESPONSE arrived from `from`. An answer to our challenge from this path's address
    // validates the address; when that challenge went cut down, a fresh one (to go padded to
    // 1200 bytes, the budget no longer limiting it) must still prove the path's size. Anything
    // else is ignored.
    [[nodiscard]] ResponseOutcome on_path_response(const frame::PathResponse& response,
                                                   const token::SocketAddress& from, util::ConnectionRng& rng) noexcept;

    [[nodiscard]] std::uint16_t current_mtu() const noexcept { return mtu_discovery.current_mtu(); }
};

// A migration to `remote` keeps the old path's state only when the peer stayed at the same
// IPv4 address and changed its port (a NAT rebinding); any other change starts afresh.
[[nodiscard]] bool is_nat_rebinding(const token::SocketAddress& from, const token::SocketAddress& to) noexcept;

// The path a migration from `current` to `remote` moves to: carried over for a NAT rebinding,
// else fresh and unvalidated; in both cases with a challenge due.
[[nodiscard]] PathData migrated_path(const token::SocketAddress& remote, const PathData& current,
                                     bool mtu_discovery_allowed, std::optional<std::uint16_t> peer_max_udp_payload_size,
                                     util::Instant now, const config::TransportConfig& config,
                                     util::ConnectionRng& rng);

// The path a migration leaves behind, if it is worth keeping: a validated path is challenged
// afresh (the peer must show it is still there) and kept to fall back on; a path that was
// itself still being validated is dropped.
[[nodiscard]] std::optional<PathData> retire_to_previous(PathData old, util::ConnectionRng& rng) noexcept;

// When a migration's validation has failed: three probe timeouts of the slowest of the two
// paths and of a path whose round trip is not known yet (`unknown_path_pto`, from the initial
// RTT). A rebinding carries the old path's RTT over, but the answer from the new address may
// well take longer: a deadline from the old RTT alone gives up on a peer that is only late,
// and the fallback sends everything to an address the peer has left.
[[nodiscard]] util::Instant validation_deadline(util::Instant now, util::Duration new_path_pto,
                                                util::Duration previous_path_pto,
                                                util::Duration unknown_path_pto) noexcept;

}  // namespace hallet_proto::connection::paths

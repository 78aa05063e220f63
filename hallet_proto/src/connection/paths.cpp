/*
 * Builds the state of a network path, keeps its byte and in-flight counts, and runs its
 * validation. A migration builds the new path with `migrated_path` and passes the old one through
 * `retire_to_previous`; each path kept then has its own challenge outstanding. `challenge_token`
 * drives validation: `start_challenge` sets it, `challenge_frame` repeats it, and a matching
 * answer in `on_path_response` clears it or, after an undersized challenge, replaces it.
 */
#include "hallet_proto/connection/paths.hpp"

#include <algorithm>

#include "common/logging/log.hpp"
#include "hallet_proto/util/saturating.hpp"

namespace hallet_proto::connection::paths {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::connection::paths";
}  // namespace

PathData PathData::make(const token::SocketAddress& remote, bool mtu_discovery_allowed,
                        std::optional<std::uint16_t> peer_max_udp_payload_size, util::Instant now, bool validated,
                        const config::TransportConfig& config) {
    const std::uint16_t mtu = std::max(config.initial_mtu(), config.min_mtu());
    const std::optional<config::MtuDiscoveryConfig> discovery = mtu_discovery_allowed ? config.mtu_discovery_config()
                                                                                      : std::nullopt;
    return PathData{
        .remote = remote,
        .validated = validated,
        .rtt = RttEstimator(config.initial_rtt()),
        .controller = congestion::build_controller(config.congestion_controller_factory(), now, mtu),
        .mtu_discovery = mtu_discovery::MtuDiscovery(mtu, config.min_mtu(), peer_max_udp_payload_size, discovery),
    };
}

PathData PathData::from_previous(const token::SocketAddress& remote, const PathData& previous) {
    // Fields not named here take their defaults, so the new path is unvalidated, with zero byte
    // counts, nothing in flight and a fresh pacer. The controller is cloned because `previous`
    // keeps its own.
    return PathData{
        .remote = remote,
        .rtt = previous.rtt,
        .controller = previous.controller->clone_box(),
        .mtu_discovery = previous.mtu_discovery,
        .rtt_sample_mark = previous.rtt_sample_mark,
    };
}

bool PathData::amplification_blocked(std::uint64_t bytes) const noexcept {
    // Reaching the limit exactly is allowed: with 1200 bytes received and 3000 sent, 600 more may
    // go, 601 may not.
    return !validated &&
           util::saturating_mul(bytes_received, kAmplificationFactor) < util::saturating_add(bytes_sent, bytes);
}

void PathData::on_received(std::uint64_t bytes) noexcept {
    bytes_received = util::saturating_add(bytes_received, bytes);
}

void PathData::on_sent(std::uint64_t bytes) noexcept { bytes_sent = util::saturating_add(bytes_sent, bytes); }

void PathData::add_in_flight(std::uint64_t packet_number, const sent_packet::SentPacket& packet) noexcept {
    // Marks where this path's packets begin; `remove_in_flight` relies on it to tell them from
    // those of an earlier path.
    if (!first_packet_number) first_packet_number = packet_number;
    in_flight.bytes += packet.sent_bytes;
    if (packet.ack_eliciting) in_flight.ack_eliciting += 1;
}

bool PathData::remove_in_flight(std::uint64_t packet_number, const sent_packet::SentPacket& packet) noexcept {
    // If the first number is 40, packet 39 belongs to another path: the counts stay untouched and
    // false tells the caller so.
    if (!first_packet_number || *first_packet_number > packet_number) return false;
    in_flight.bytes = util::saturating_sub<std::uint64_t>(in_flight.bytes, packet.sent_bytes);
    if (packet.ack_eliciting) in_flight.ack_eliciting = util::saturating_sub<std::uint64_t>(in_flight.ack_eliciting, 1);
    return true;
}

void PathData::start_challenge(util::ConnectionRng& rng) noexcept {
    // Overwrites any outstanding token, so a late answer to the earlier challenge no longer
    // matches.
    challenge_token = rng.next_u64();
    challenge_due = true;
    challenge_undersized = false;
}

void PathData::clear_challenge() noexcept {
    challenge_token.reset();
    challenge_due = false;
    challenge_undersized = false;
}

std::optional<frame::PathChallenge> PathData::challenge_frame() noexcept {
    if (!challenge_token) return std::nullopt;
    // Only the flag is cleared; the token stays, so later calls return the same challenge until it
    // is answered, replaced or cleared.
    challenge_due = false;
    return frame::PathChallenge{*challenge_token};
}

ResponseOutcome PathData::on_path_response(const frame::PathResponse& response, const token::SocketAddress& from,
                                           util::ConnectionRng& rng) noexcept {
    // An empty token compares unequal to every value, so a response with no challenge outstanding
    // is ignored as well.
    if (challenge_token != response.value || from != remote) {
        KLOG_DEBUG({{"token", response.value}}, "ignoring invalid PATH_RESPONSE");
        return ResponseOutcome::Ignored;
    }
    validated = true;
    // Must be tested before `clear_challenge` or `start_challenge`, which both reset the flag.
    // With it reset, the answer to the second challenge ends the validation unless that one is
    // marked undersized too.
    if (challenge_undersized) {
        // RFC 9000 section 8.2.1: the path's size is validated separately, in a datagram of
        // 1200 bytes, which the lifted anti-amplification limit now lets go.
        KLOG_TRACE("new path's address validated; challenging its size");
        start_challenge(rng);
        return ResponseOutcome::AddressValidated;
    }
    KLOG_TRACE("new path validated");
    clear_challenge();
    return ResponseOutcome::Validated;
}

bool is_nat_rebinding(const token::SocketAddress& from, const token::SocketAddress& to) noexcept {
    // Ports are not compared, and two IPv6 addresses never count as a rebinding, even when equal.
    return from.family == token::SocketAddress::Family::V4 && to.family == token::SocketAddress::Family::V4 &&
           std::ranges::equal(from.ip_bytes(), to.ip_bytes());
}

PathData migrated_path(const token::SocketAddress& remote, const PathData& current, bool mtu_discovery_allowed,
                       std::optional<std::uint16_t> peer_max_udp_payload_size, util::Instant now,
                       const config::TransportConfig& config, util::ConnectionRng& rng) {
    PathData path = is_nat_rebinding(current.remote, remote)
                        ? PathData::from_previous(remote, current)
                        : PathData::make(remote, mtu_discovery_allowed, peer_max_udp_payload_size, now, false, config);
    path.start_challenge(rng);
    return path;
}

std::optional<PathData> retire_to_previous(PathData old, util::ConnectionRng& rng) noexcept {
    // Tests the outstanding challenge, not `validated`: a path whose address is proven but whose
    // size is still being challenged is dropped too. A path that is kept retains its `validated`
    // flag, so the new challenge brings no amplification limit back.
    if (old.challenge_token) return std::nullopt;
    old.start_challenge(rng);
    return old;
}

util::Instant validation_deadline(util::Instant now, util::Duration new_path_pto, util::Duration previous_path_pto,
                                  util::Duration unknown_path_pto) noexcept {
    // With timeouts of 30 ms, 40 ms and 1000 ms the deadline is 3 s from now.
    return now + 3 * std::max({new_path_pto, previous_path_pto, unknown_path_pto});
}

}  // namespace hallet_proto::connection::paths

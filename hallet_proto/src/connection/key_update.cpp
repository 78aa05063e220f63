// The keys a connection holds over its life: 1-RTT key phases (RFC 9001 section 6), the
// previous phase kept for late packets, 0-RTT keys, and the discard of finished spaces.

#include <cstdint>
#include <limits>
#include <string_view>

#include "common/logging/log.hpp"
#include "hallet_proto/connection/connection.hpp"
#include "hallet_proto/connection/log_target.hpp"
#include "hallet_proto/util/saturating.hpp"

namespace hallet_proto::connection {
namespace {

// Later local updates come this many packets before the key's confidentiality limit.
constexpr std::uint64_t kKeyUpdateMargin = 10'000;

}  // namespace

bool Connection::local_key_update_allowed() const noexcept {
    // The handshake is confirmed (RFC 9001 section 4.1.2) on a server once it completes and
    // on a client once HANDSHAKE_DONE took its Handshake keys away.
    const bool confirmed = state.is_established() && (is_server() || !space(SpaceId::Handshake).keys);
    const bool answered = !previous_keys || (previous_keys->end_packet && !previous_keys->update_unacknowledged);
    // RFC 9001 section 6.5: three PTOs pass between the answer to one update and the next
    // update (the old keys are discarded then), so that a peer that makes its next keys only
    // once it has dropped its old ones can open what we send.
    const bool settled = !timers.is_armed(Timer::KeyDiscard);
    return confirmed && space(SpaceId::Data).keys && answered && settled;
}

void Connection::initiate_key_update() {
    // Too early (0-RTT, an unconfirmed handshake) or the last update not yet answered: the
    // threshold stays, so the builder asks again before the next packet.
    if (!local_key_update_allowed()) return;
    if (tls->leaves_key_updates_to_peer()) {
        KLOG_TRACE("initiate_key_update ignored");
        // The suite does not change during the phase: the builder stops asking before every
        // packet (each question asks the TLS session). A peer's update sets a new threshold.
        key_update_threshold = std::numeric_limits<std::uint64_t>::max();
        return;
    }
    update_keys(std::nullopt, false);
}

void Connection::update_keys(std::optional<std::pair<std::uint64_t, util::Instant>> end_packet, bool remote) {
    KLOG_TRACE("executing key update");
    packet_space::PacketSpace& data = space(SpaceId::Data);
    if (!data.keys) KLOG_FATAL("key update without 1-RTT keys");
    make_next_keys();
    packet_crypto::PacketKeys old = std::exchange(data.keys->packet, std::move(*next_keys));
    next_keys.reset();
    key_update_threshold = util::saturating_sub(data.keys->packet.local->confidentiality_limit(), kKeyUpdateMargin);
    previous_keys = packet_crypto::PrevCrypto{std::move(old), end_packet, remote};
    data.reset_key_phase_count();
    key_phase = !key_phase;
}

void Connection::make_next_keys() {
    if (next_keys) return;
    next_keys = tls->next_1rtt_keys();
    if (!next_keys) KLOG_FATAL("next key phase without 1-RTT keys");
}

void Connection::set_key_discard_timer(util::Instant now, SpaceId space_id) {
    util::Instant start = now;
    if (!early_keys) {
        if (!previous_keys) KLOG_FATAL("no previous keys");
        if (!previous_keys->end_packet) KLOG_FATAL("update not acknowledged yet");
        start = previous_keys->end_packet->second;
    }
    timers.set(Timer::KeyDiscard, start + 3 * pto(space_id));
}

void Connection::init_0rtt() {
    std::optional<crypto::EarlyKeys> keys = tls->early_crypto();
    if (!keys) return;
    if (side_ == Side::Client) {
        auto remembered = tls->transport_parameters();
        if (!remembered) {
            KLOG_ERROR("session ticket has malformed transport parameters: {}", remembered.error());
            return;
        }
        if (!*remembered) KLOG_FATAL("crypto layer didn't supply transport parameters with ticket");
        // What belonged to the earlier connection only is dropped; the limits stay.
        transport_parameters::TransportParameters params = std::move(**remembered);
        params.initial_source_connection_id.reset();
        params.original_destination_connection_id.reset();
        params.preferred_address.reset();
        params.retry_source_connection_id.reset();
        params.stateless_reset_token.reset();
        params.min_ack_delay.reset();
        params.ack_delay_exponent = VarInt(3);
        params.max_ack_delay = VarInt(25);
        set_peer_params(std::move(params));
    }
    KLOG_TRACE("0-RTT enabled");
    early_data_enabled = true;
    early_keys = std::move(keys);
}

void Connection::discard_space(util::Instant now, SpaceId space_id) {
    if (space_id == SpaceId::Data) KLOG_FATAL("the Data space is never discarded");
    KLOG_TRACE("discarding {} keys", space_id);
    if (space_id == SpaceId::Initial) initial_token = util::Bytes();
    packet_space::PacketSpace& sp = space(space_id);
    sp.keys.reset();
    sp.time_of_last_ack_eliciting_packet.reset();
    sp.loss_time.reset();
    // Neither acknowledged nor lost: the packets only leave the in-flight counts.
    take_all_sent(space_id, false);
    sp.release_storage();
    spaces.discard(space_id);
    set_loss_detection_timer(now);
}

}  // namespace hallet_proto::connection

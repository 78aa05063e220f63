#pragma once

// One packet-number space (Initial, Handshake or Data): its keys, what was received and
// still needs acknowledging, the control data waiting to go out, the packets in flight and
// the per-space loss-recovery times. The Data space numbers its packets through
// `PacketNumberFilter`, which skips one number per doubling to catch a peer that
// acknowledges packets it never received.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "hallet_proto/connection/assembler.hpp"
#include "hallet_proto/connection/pending_acks.hpp"
#include "hallet_proto/connection/sent_packet.hpp"
#include "hallet_proto/crypto/session.hpp"
#include "hallet_proto/frame.hpp"
#include "hallet_proto/packet.hpp"
#include "hallet_proto/transport_error.hpp"
#include "hallet_proto/util/rng.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::connection::packet_space {

using sent_packet::Retransmits;
using sent_packet::SentPacket;

// Non-ack-eliciting packets kept above the last ack-eliciting one; older ones are forgotten
// (they carry only PADDING, ACK and CONNECTION_CLOSE, which need nothing on loss). The peer
// acknowledges them only when it next acknowledges something: a busy connection gets the
// newest of a long tail acknowledged within a few round trips, while a quiet one answering
// the peer's keep-alives never does, so the tail is also bounded by age (see `sent`).
inline constexpr std::uint64_t kMaxNonElicitingTail = 1000;
// The age, in probe timeouts, past which the sender forgets a tail packet: an acknowledgement
// of the newest of a busy tail comes well within it, and loss detection would by then count a
// packet that old as lost once anything newer were acknowledged.
inline constexpr std::uint64_t kNonElicitingTailAgePtos = 3;

class PacketSpace {
public:
    explicit PacketSpace(util::Instant now) noexcept : largest_acked_sent_time(now) {}

    // The number for the next packet of this space. Reaching 2^62 stops the process.
    [[nodiscard]] std::uint64_t next_tx_number();
    // Tracks a sent packet; returns the bytes of the packets forgotten from the non-eliciting
    // tail, which the caller takes off the path's in-flight count. A tail packet is forgotten
    // when the tail is full, or once it was sent longer than `tail_age_limit` before this one:
    // an acknowledgement that late tells nothing a newer one does not. A packet sent longer
    // than `tail_age_limit` after the space's previous one finds the connection quiet (a
    // keep-alive or its answer): the ring goes down to the few slots such a connection needs,
    // and grows again with the next flight.
    std::uint64_t sent(std::uint64_t number, SentPacket packet, util::Duration tail_age_limit);
    [[nodiscard]] std::optional<SentPacket> take(std::uint64_t number);

    // Chooses what a probe carries when probes are owed: queued control data, else the resend
    // data of the oldest packet that has some, else a PING. `wants_stream_credit(StreamId)`
    // as for Retransmits::is_empty.
    template <class WantsCredit>
    void maybe_queue_probe(bool request_immediate_ack, WantsCredit&& wants_stream_credit) {
        if (probes_due == 0) return;
        if (request_immediate_ack) immediate_ack_queued = true;
        if (!pending.is_empty(wants_stream_credit)) return;
        if (take_oldest_resend_data()) return;
        ping_queued = true;
    }

    // Gives up what a space whose keys were discarded holds beside itself (the sent-packet
    // ring goes to the thread's spares) before `Spaces` frees it.
    void release_storage();

    // Counts the ECN codepoint of a packet received in this space (none: not counted).
    void count_ecn(std::optional<EcnCodepoint> codepoint) noexcept;

    [[nodiscard]] const sent_packet::SentPackets& sent_packets() const noexcept { return sent_packets_; }
    [[nodiscard]] sent_packet::SentPackets& sent_packets() noexcept { return sent_packets_; }
    [[nodiscard]] std::uint64_t bytes_in_flight() const noexcept { return bytes_in_flight_; }
    [[nodiscard]] std::uint64_t non_eliciting_tail() const noexcept { return non_eliciting_tail_; }
    [[nodiscard]] std::uint64_t next_packet_number() const noexcept { return next_packet_number_; }
    [[nodiscard]] std::uint64_t sent_in_key_phase() const noexcept { return sent_in_key_phase_; }
    void reset_key_phase_count() noexcept { sent_in_key_phase_ = 0; }
    // A space that replaces `old` (the client's Initial space after a Retry) goes on with its
    // packet numbers: a number is never used twice in one space of a connection.
    void continue_numbering_from(const PacketSpace& old) noexcept { next_packet_number_ = old.next_packet_number_; }

    std::optional<crypto::Keys> keys;
    // The peer's CRYPTO stream of this space, reassembled in offset order.
    assembler::Assembler crypto_recv;
    pending_acks::DuplicateWindow duplicates;
    std::uint64_t largest_received = 0;
    Retransmits pending;
    pending_acks::PendingAcks pending_acks;
    std::optional<std::uint64_t> largest_acked_packet;
    util::Instant largest_acked_sent_time;
    frame::EcnCounts ecn_received;
    frame::EcnCounts ecn_reported;
    std::uint64_t crypto_send_offset = 0;
    std::optional<util::Instant> time_of_last_ack_eliciting_packet;
    std::optional<util::Instant> loss_time;
    std::uint32_t probes_due = 0;
    bool ping_queued = false;
    bool immediate_ack_queued = false;

private:
    // Moves the resend data of the oldest packet that has some into `pending`.
    bool take_oldest_resend_data();
    // Forgets `number`, the oldest packet of the non-eliciting tail; returns its bytes.
    std::uint64_t forget_from_tail(std::uint64_t number);
    // Once nothing but the non-eliciting tail is tracked, the flight is over: the ring goes
    // back to the size of the tail, as it goes to the thread's spares when nothing is left.
    void shrink_if_only_tail();

    std::uint64_t next_packet_number_ = 0;
    // The number after the last ack-eliciting packet (0 before any): where the tail begins.
    std::uint64_t tail_start_ = 0;
    std::uint64_t non_eliciting_tail_ = 0;
    sent_packet::SentPackets sent_packets_;
    std::uint64_t bytes_in_flight_ = 0;
    std::uint64_t sent_in_key_phase_ = 0;
};

// The three spaces of a connection. The Data space lives as long as the connection; the
// Initial and Handshake spaces are held out of line and freed when their keys are
// discarded, for an established connection never uses them again and may idle for hours.
// A discarded space reads as an empty space without keys: it sends nothing, receives
// nothing and has nothing in flight.
class Spaces {
public:
    explicit Spaces(util::Instant now);

    [[nodiscard]] PacketSpace& operator[](packet::SpaceId id) noexcept;
    [[nodiscard]] const PacketSpace& operator[](packet::SpaceId id) const noexcept;
    [[nodiscard]] bool is_discarded(packet::SpaceId id) const noexcept;
    // Frees the structure of the Initial or Handshake space once its keys are gone.
    void discard(packet::SpaceId id) noexcept;
    // Puts `space` in the place of `id`'s structure, discarded or not (the client's Initial
    // space after a Retry).
    void replace(packet::SpaceId id, PacketSpace space);

private:
    std::unique_ptr<PacketSpace> initial_;
    std::unique_ptr<PacketSpace> handshake_;
    PacketSpace data_;
};

// Packet numbers of the Data space, with one number skipped per doubling of the range.
class PacketNumberFilter {
public:
    explicit PacketNumberFilter(util::ConnectionRng& rng) noexcept;

    // The number for the next Data-space packet, never the one due to be skipped.
    [[nodiscard]] std::uint64_t allocate(util::ConnectionRng& rng, PacketSpace& space);
    // PROTOCOL_VIOLATION "unsent packet acked" when a Data-space ACK range covers the skipped number.
    [[nodiscard]] std::expected<void, transport_error::Error> check_acked_range(packet::SpaceId space,
                                                                                std::uint64_t smallest,
                                                                                std::uint64_t largest) const;

    [[nodiscard]] std::uint64_t next_skipped() const noexcept { return next_skipped_; }
    [[nodiscard]] std::optional<std::uint64_t> prev_skipped() const noexcept { return prev_skipped_; }

private:
    std::uint64_t next_skipped_;
    std::optional<std::uint64_t> prev_skipped_;
    std::uint32_t exponent_ = 6;
};

}  // namespace hallet_proto::connection::packet_space

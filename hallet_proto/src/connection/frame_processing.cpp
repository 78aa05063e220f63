// The frames of one authenticated 0-RTT or 1-RTT packet, applied one by one in payload order.
// The first frame that fails ends the packet with its transport error; the effects of the
// frames before it stay. After the last frame: the pending-ACK state, stream-id credit, the
// peer's close and a migration.

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

#include "common/logging/log.hpp"
#include "hallet_proto/connection/connection.hpp"
#include "hallet_proto/connection/rtt.hpp"
#include "hallet_proto/util/saturating.hpp"
#include "hallet_proto/util/try.hpp"

namespace hallet_proto::connection {
namespace {
// A target of this source's own, named at each line: beside it, the connection's other
// sources write under the namespace's kLogTarget.
constexpr std::string_view kFrameProcessingLogTarget = "hallet_proto::connection::frame_processing";
using kestrune::common::logging::Level;

// RFC 9000 section 4.6: a stream count never exceeds 2^60.
constexpr std::uint64_t kMaxStreamCount = std::uint64_t{1} << 60;
// Own ids the peer may keep active, at most.
constexpr std::uint64_t kLocalCidLimit = cid_state::kLocalCidCount;
// The shortest wait of a client for the server's session tickets.
constexpr util::Duration kTicketWaitFloor = util::Duration::from_millis(1000);

using transport_error::Code;

// The reason is copied into the error, so the view has to live only for the call.
std::unexpected<transport_error::Error> fail(Code code, std::string_view reason) {
    return std::unexpected(transport_error::Error(code, std::string(reason)));
}

// What one frame contributes to its packet. `process_payload` joins the first flag with OR, since
// one such frame makes the packet need an ACK, and the second with AND, since one non-probing
// frame makes the whole packet non-probing.
struct Classification {
    bool ack_eliciting;
    bool probing;
};

// RFC 9000 sections 13.2 and 9.1.
Classification classify(const frame::Frame& f) {
    return std::visit(
        []<class T>(const T&) -> Classification {
            if constexpr (std::is_same_v<T, frame::Padding>) return {false, true};
            if constexpr (std::is_same_v<T, frame::Ack> || std::is_same_v<T, frame::Close>) return {false, false};
            if constexpr (std::is_same_v<T, frame::NewConnectionId> || std::is_same_v<T, frame::PathChallenge> ||
                          std::is_same_v<T, frame::PathResponse>) {
                return {true, true};
            }
            // The fallback for every type not named above: a new frame type counts as
            // ack-eliciting and non-probing until it gets a case of its own.
            return {true, false};
        },
        f.value);
}

std::string_view dir_text(Dir dir) { return dir == Dir::Bi ? "bidirectional" : "unidirectional"; }
}  // namespace

// Each frame is decoded, checked, classified and dispatched in one pass, while facts about the
// whole packet gather in `ack_eliciting`, `probing_only` and `peer_close` and are used after the
// loop. `data.largest_received` must already cover this packet by then, because the migration test
// compares `number` with it.
std::expected<void, transport_error::Error> Connection::process_payload(util::Instant now,
                                                                        const token::SocketAddress& remote,
                                                                        std::uint64_t number, packet::Packet packet) {
    const bool is_0rtt = packet.header.is_0rtt();
    // Both sizes are taken now because the payload is moved into the iterator below. This one
    // includes the header and goes with path challenges; `payload_len` goes to the crypto and
    // stream code.
    const std::uint64_t packet_bytes = packet.header_data.size() + packet.payload.size();
    const std::size_t payload_len = packet.payload.size();
    auto frames = frame::Iter::make(std::move(packet.payload).freeze());
    if (!frames) return std::unexpected(std::move(frames.error()));

    bool probing_only = true;
    bool ack_eliciting = false;
    std::optional<frame::Close> peer_close;
    packet_space::PacketSpace& data = space(SpaceId::Data);

    while (auto next = frames->next()) {
        if (!*next) return std::unexpected(frame::to_transport_error(next->error()));
        const frame::Frame& f = **next;
        // Padding is probing and not ack-eliciting, so leaving it out here changes neither packet
        // flag; it also stays out of the counters and the log.
        if (f.get<frame::Padding>() != nullptr) continue;
        counters.frame_rx.record(f);
        if (const auto* c = f.get<frame::Crypto>()) {
            KLOG_AT(Level::Trace, kFrameProcessingLogTarget, {{"offset", c->offset}, {"len", c->data.size()}},
                    "got crypto frame");
        } else if (const auto* s = f.get<frame::Stream>()) {
            KLOG_AT(Level::Trace, kFrameProcessingLogTarget,
                    {{"id", s->id.value()}, {"offset", s->offset}, {"len", s->data.size()}, {"fin", s->fin}},
                    "got stream frame");
        } else if (const auto* d = f.get<frame::Datagram>()) {
            KLOG_AT(Level::Trace, kFrameProcessingLogTarget, {{"len", d->data.size()}}, "got datagram frame");
        } else {
            KLOG_AT(Level::Trace, kFrameProcessingLogTarget, "got frame {}", f);
        }

        // Tested ahead of the dispatch, so CRYPTO data or an application close in early data is
        // refused before it reaches `read_crypto` or `peer_close`.
        if (is_0rtt) {
            const auto* close = f.get<frame::Close>();
            if (f.get<frame::Crypto>() != nullptr ||
                (close != nullptr && std::holds_alternative<frame::ApplicationClose>(close->value))) {
                return fail(Code::PROTOCOL_VIOLATION, "illegal frame type in 0-RTT");
            }
        }
        const Classification kind = classify(f);
        // A PATH_CHALLENGE followed by a STREAM frame gives `ack_eliciting` true, and
        // `probing_only` true after the first and false after the second.
        ack_eliciting = ack_eliciting || kind.ack_eliciting;
        probing_only = probing_only && kind.probing;

        if (const auto* ack = f.get<frame::Ack>()) {
            HALLET_TRY(on_ack_received(now, SpaceId::Data, *ack));
        } else if (const auto* reset = f.get<frame::ResetStream>()) {
            bool credit = false;
            HALLET_TRY_ASSIGN(credit,
                              streams.received_reset(reset->id, reset->error_code, reset->final_offset.into_inner()));
            // Only marks a MAX_DATA as due. Several frames of one packet can set the same flag,
            // and they still ask for a single update.
            if (credit) data.pending.max_data = true;
        } else if (const auto* stop = f.get<frame::StopSending>()) {
            const StreamId id = stop->id;
            // STOP_SENDING concerns our sending half. A unidirectional stream of the peer has
            // none, and a stream of our own must already be open: with `next_local` at 3, indexes
            // 0 to 2 pass and 3 fails. Bidirectional streams of the peer pass both checks.
            const bool ours = id.initiator() == side_;
            if (!ours && id.dir() == Dir::Uni) {
                KLOG_AT(Level::Debug, kFrameProcessingLogTarget, "got STOP_SENDING on recv-only {}", id);
                return fail(Code::STREAM_STATE_ERROR, "STOP_SENDING on recv-only stream");
            }
            if (ours && id.index() >= streams.next_local(id.dir())) {
                return fail(Code::STREAM_STATE_ERROR, "STOP_SENDING on unopened stream");
            }
            streams.received_stop_sending(id, stop->error_code);
        } else if (const auto* crypto = f.get<frame::Crypto>()) {
            HALLET_TRY(read_crypto(SpaceId::Data, *crypto, payload_len));
        } else if (const auto* new_token = f.get<frame::NewToken>()) {
            if (is_server()) return fail(Code::PROTOCOL_VIOLATION, "client sent NEW_TOKEN");
            if (new_token->token.empty()) return fail(Code::FRAME_ENCODING_ERROR, "empty token");
            KLOG_AT(Level::Trace, kFrameProcessingLogTarget, "got new token");
        } else if (const auto* stream = f.get<frame::Stream>()) {
            bool credit = false;
            HALLET_TRY_ASSIGN(credit, streams.received(*stream, payload_len));
            if (credit) data.pending.max_data = true;
        } else if (const auto* max_data = f.get<frame::MaxData>()) {
            streams.received_max_data(max_data->value.into_inner());
        } else if (const auto* max_stream_data = f.get<frame::MaxStreamData>()) {
            HALLET_TRY(streams.received_max_stream_data(max_stream_data->id, max_stream_data->offset));
        } else if (const auto* max_streams = f.get<frame::MaxStreams>()) {
            HALLET_TRY(streams.received_max_streams(max_streams->dir, max_streams->count));
        } else if (const auto* blocked = f.get<frame::DataBlocked>()) {
            // The three BLOCKED frames change no state here: they are checked where a rule
            // applies, then logged. No credit is granted in reply.
            KLOG_AT(Level::Debug, kFrameProcessingLogTarget, {{"offset", blocked->offset}},
                    "peer claims to be blocked at connection level");
        } else if (const auto* stream_blocked = f.get<frame::StreamDataBlocked>()) {
            const StreamId id = stream_blocked->id;
            // The reverse of the STOP_SENDING case: only a sender can be blocked, and the peer
            // never sends on our unidirectional streams.
            if (id.initiator() == side_ && id.dir() == Dir::Uni) {
                KLOG_AT(Level::Debug, kFrameProcessingLogTarget, "got STREAM_DATA_BLOCKED on send-only {}", id);
                return fail(Code::STREAM_STATE_ERROR, "STREAM_DATA_BLOCKED on send-only stream");
            }
            KLOG_AT(Level::Debug, kFrameProcessingLogTarget,
                    {{"stream", id.value()}, {"offset", stream_blocked->offset}},
                    "peer claims to be blocked at stream level");
        } else if (const auto* streams_blocked = f.get<frame::StreamsBlocked>()) {
            // Stream ids have 62 bits, two of which hold initiator and direction, so 2^60 remain
            // for each kind. A limit of exactly 2^60 passes.
            if (streams_blocked->limit > kMaxStreamCount) {
                return fail(Code::FRAME_ENCODING_ERROR, "unrepresentable stream limit");
            }
            KLOG_AT(Level::Debug, kFrameProcessingLogTarget,
                    "peer claims to be blocked opening more than {} {} streams", streams_blocked->limit,
                    dir_text(streams_blocked->dir));
        } else if (const auto* new_cid = f.get<frame::NewConnectionId>()) {
            KLOG_AT(Level::Trace, kFrameProcessingLogTarget,
                    {{"sequence", new_cid->sequence}, {"retire_prior_to", new_cid->retire_prior_to}},
                    "NEW_CONNECTION_ID {}", new_cid->id);
            // A peer that uses a zero-length id has no ids to replace, so it may not offer
            // another.
            if (remote_cids.active().size() == 0) {
                return fail(Code::PROTOCOL_VIOLATION, "NEW_CONNECTION_ID when CIDs aren't in use");
            }
            auto inserted = remote_cids.insert(*new_cid);
            if (!inserted) {
                // Going over the limit ends the connection. Any other refusal means the id was
                // retired already: its sequence is queued for retirement so that the peer can let
                // go of it, and `continue` skips the rotation steps below.
                if (inserted.error() == cid_queue::InsertError::ExceedsLimit) {
                    return fail(Code::CONNECTION_ID_LIMIT_ERROR, "");
                }
                KLOG_AT(Level::Trace, kFrameProcessingLogTarget, "discarding already-retired");
                data.pending.retire_cids.push_back(new_cid->sequence);
                continue;
            }
            // Accepting an id can also move us off the active one. The sequences left behind are
            // then queued for retirement, and the reset token is replaced along with the id.
            if (const auto& rotation = *inserted) {
                HALLET_TRY(cid_queue::queue_retirements(rotation->retire, data.pending.retire_cids, 0));
                set_peer_reset_token(rotation->reset_token);
            }
            // The client's first id is known to on-path observers of the handshake: move off it.
            if (is_server() && remote_cids.active_seq() == 0) switch_to_next_peer_cid();
        } else if (const auto* retire = f.get<frame::RetireConnectionId>()) {
            // The smaller of what the peer accepts and what we are willing to issue.
            const std::uint64_t limit = std::min(peer_parameters.active_connection_id_limit.into_inner(),
                                                 kLocalCidLimit);
            // A repeated retirement (its ACK was lost, or it answers a NEW_CONNECTION_ID resent
            // after the id was retired) frees no slot. Asking for a replacement again would,
            // with copies in one packet, issue more ids than the peer allows.
            const bool was_active = local_cids.is_active(retire->sequence);
            bool more = false;
            // `was_active` has to be read before this call, which processes the retirement and can
            // change the answer.
            HALLET_TRY_ASSIGN(more, local_cids.on_cid_retirement(retire->sequence, limit));
            endpoint_events.push_back(
                EndpointEvent{events::endpoint_event::CidRetired{now, retire->sequence, more && was_active}});
        } else if (const auto* challenge = f.get<frame::PathChallenge>()) {
            // The sender's address is stored with the challenge, since the answer belongs on the
            // path the challenge came from, which need not be the current one.
            path_responses.push(number, challenge->value, remote, packet_bytes);
            if (remote == path.remote) {
                // A challenge on the current path also queues a frame that `classify` counts as
                // non-probing, so our answer is more than a probe. IMMEDIATE_ACK belongs to the
                // ACK frequency extension, so it is used only with a peer that announced
                // `min_ack_delay`; others get a PING.
                if (peer_parameters.min_ack_delay) {
                    space(top_space).immediate_ack_queued = true;
                } else {
                    space(top_space).ping_queued = true;
                }
            }
        } else if (const auto* response = f.get<frame::PathResponse>()) {
            // Only a validated outcome ends the wait begun in `migrate`; other responses are
            // passed over without an error. The previous path is kept, and just its challenge is
            // cleared.
            if (path.on_path_response(*response, remote, random) == paths::ResponseOutcome::Validated) {
                KLOG_AT(Level::Trace, kFrameProcessingLogTarget, "new path validated");
                timers.stop(Timer::PathValidation);
                if (previous_path) previous_path->second.clear_challenge();
            }
        } else if (const auto* close = f.get<frame::Close>()) {
            // Only noted here, so the frames behind the close are still applied. If a packet has
            // several closes, the last one counts.
            peer_close = *close;
        } else if (const auto* datagram = f.get<frame::Datagram>()) {
            bool wake = false;
            HALLET_TRY_ASSIGN(wake, datagrams.received(datagram->data, transport->datagram_receive_buffer_size()));
            // Three 100-byte datagrams reaching an empty queue give true, false, false and so one
            // event. The application therefore has to read until the queue is empty.
            if (wake) app_events.push_back(Event{events::event::DatagramReceived{}});
        } else if (const auto* ack_freq = f.get<frame::AckFrequency>()) {
            ack_frequency::Received received;
            HALLET_TRY_ASSIGN(received, ack_frequency.ack_frequency_received(*ack_freq, data.pending_acks));
            // Without a new deadline in the result, a timer that is already running stays as it
            // is.
            if (received.max_ack_delay_timer) timers.set(Timer::MaxAckDelay, *received.max_ack_delay_timer);
        } else if (f.get<frame::ImmediateAck>() != nullptr) {
            data.pending_acks.require_immediate_ack();
        } else if (f.get<frame::HandshakeDone>() != nullptr) {
            if (is_server()) return fail(Code::PROTOCOL_VIOLATION, "client sent HANDSHAKE_DONE");
            // The handshake keys show that this step is still to be done: once they are gone, a
            // repeated HANDSHAKE_DONE neither discards the space again nor extends the ticket
            // wait. A probe timeout of 200 ms gives 600 ms, raised to 1 s; one of 500 ms gives 1.5
            // s.
            if (space(SpaceId::Handshake).keys) {
                discard_space(now, SpaceId::Handshake);
                // A server sends its session tickets with its HANDSHAKE_DONE; three probe
                // timeouts (a second at least) cover their loss and repair.
                timers.set(Timer::TicketWait, now + std::max(3 * pto(SpaceId::Data), kTicketWaitFloor));
            }
        }
        // PING: nothing beyond making the packet ack-eliciting.
    }

    // Comes after the loop because only then is it known whether any frame was ack-eliciting. A
    // packet that failed on a frame has returned before this point and is not recorded here.
    if (data.pending_acks.packet_received(now, number, ack_eliciting, data.duplicates)) {
        timers.set(Timer::MaxAckDelay, now + ack_frequency.max_ack_delay());
    }
    (void)streams.queue_max_streams(data.pending);

    if (peer_close) {
        // Both branches move the frame out of `peer_close`, so it must not be read after this. The
        // kind of close decides which reason the application sees.
        if (auto* app = std::get_if<frame::ApplicationClose>(&peer_close->value)) {
            error = ConnectionError{events::error::ApplicationClosed{std::move(*app)}};
        } else {
            error = ConnectionError{
                events::error::ConnectionClosed{std::get<frame::ConnectionClose>(std::move(peer_close->value))}};
        }
        state = State{state::Draining{}};
        close_pending = true;
    }

    // All three conditions are needed. A packet of probing frames alone only tests a path, and a
    // late packet must not pull us back: if 7 came from the new address, a delayed 6 from the old
    // one is not the largest and changes nothing.
    if (remote != path.remote && !probing_only && number == data.largest_received) {
        // `migrate` has to run first: it files the old path under the id still active, and the
        // switch then announces the new reset token for `path.remote`, which must be the new
        // address by then.
        migrate(now, remote);
        switch_to_next_peer_cid();
        spin_bit = false;
    }
    return {};
}

void Connection::switch_to_next_peer_cid() {
    // Without a spare id from the peer nothing happens, and the current id stays in use.
    if (const auto rotation = remote_cids.next()) {
        auto& pending = space(SpaceId::Data).pending.retire_cids;
        // The end is exclusive: a range from 0 to 1 retires sequence 0 alone.
        for (std::uint64_t seq = rotation->retire.start; seq < rotation->retire.end; ++seq) pending.push_back(seq);
        set_peer_reset_token(rotation->reset_token);
    }
}

void Connection::set_peer_reset_token(const frame::ResetTokenBytes& reset_token) {
    // The endpoint matches the token against the current remote address, so `path` must be up to
    // date before this call. The copy in `peer_parameters` is overwritten too, so that both hold
    // the same token.
    endpoint_events.push_back(
        EndpointEvent{events::endpoint_event::ResetTokenChanged{path.remote, token::ResetToken(reset_token)}});
    peer_parameters.stateless_reset_token = reset_token;
}

// Makes `remote` the current path, keeps the old path where possible, and starts the timer for
// validating the new one.
void Connection::migrate(util::Instant now, const token::SocketAddress& remote) {
    KLOG_AT(Level::Trace, kFrameProcessingLogTarget, {{"remote", fmt::format("{}", remote)}}, "migration initiated");
    // Clamped before the narrowing cast: 65536 would otherwise become 0.
    const std::optional<std::uint16_t> peer_max = static_cast<std::uint16_t>(
        std::min<std::uint64_t>(peer_parameters.max_udp_payload_size.into_inner(), 65535));
    // Built from the path being left, so this has to come before the exchange below.
    paths::PathData fresh = paths::migrated_path(remote, path, mtu_discovery_allowed, peer_max, now, *transport,
                                                 random);
    // Taken while `path` is still the old one; the same call in the last line is made with the new
    // path in place.
    const util::Duration old_pto = pto(SpaceId::Data);
    const shared::ConnectionId old_cid = remote_cids.active();
    paths::PathData old = std::exchange(path, std::move(fresh));
    // The old path may be turned down, in which case `previous_path` keeps what it held. Otherwise
    // the entry is replaced, together with the id that was used on that path.
    if (auto kept = paths::retire_to_previous(std::move(old), random)) {
        previous_path.emplace(old_cid, std::move(*kept));
    }
    // The probe timeout of a path with no round-trip sample, based on the configured initial
    // value. The deadline is worked out from this, the old path's timeout and the new path's.
    const util::Duration unknown_pto = RttEstimator(transport->initial_rtt()).base_pto() +
                                       ack_frequency.max_ack_delay_for_pto();
    timers.set(Timer::PathValidation, paths::validation_deadline(now, pto(SpaceId::Data), old_pto, unknown_pto));
}

}  // namespace hallet_proto::connection

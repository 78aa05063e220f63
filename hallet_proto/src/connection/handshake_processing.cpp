// What an authenticated packet does given the connection's state and the packet's type: the
// handshake steps (Retry, Version Negotiation, Initial and Handshake packets, completion), the
// frames allowed before 1-RTT, the closing state's search for the peer's close, and the
// server's first Initial.

#include <string_view>
#include <type_traits>
#include <vector>

#include "common/logging/log.hpp"
#include "hallet_proto/connection/connection.hpp"
#include "hallet_proto/connection/log_target.hpp"

namespace hallet_proto::connection {
namespace {

// A Retry carries a token of at least one byte and the 16-byte integrity tag.
constexpr std::size_t kRetryTagSize = 16;
// TLS alert missing_extension: the peer sent no transport parameters.
constexpr std::uint8_t kAlertMissingExtension = 109;

// Turns a transport error into the failure type of the ConnectionError methods here, so that
// errors from the payload and TLS steps can be returned in one expression.
std::unexpected<ConnectionError> fail(transport_error::Error e) {
    return std::unexpected(events::transport(std::move(e)));
}

transport_error::Error parameters_missing() {
    return transport_error::Error(transport_error::Code::crypto(kAlertMissingExtension),
                                  "transport parameters missing");
}

// The close frame holds one of two kinds, and the application sees them as different errors. The
// second std::get relies on there being no third kind: it would throw.
ConnectionError peer_close_error(const frame::Close& close) {
    if (const auto* c = std::get_if<frame::ConnectionClose>(&close.value)) {
        return ConnectionError{events::error::ConnectionClosed{*c}};
    }
    return ConnectionError{events::error::ApplicationClosed{std::get<frame::ApplicationClose>(close.value)}};
}

}  // namespace

// Chooses by state first and by packet type second: established, closing, then the handshake,
// where each type has its own rules. A packet that is merely unexpected is dropped with success;
// an error returned from here concerns the whole connection. `number` must be set for 1-RTT and
// 0-RTT packets, since it is dereferenced for them without a test.
std::expected<void, ConnectionError> Connection::process_decrypted_packet(util::Instant now,
                                                                          const token::SocketAddress& remote,
                                                                          std::optional<std::uint64_t> number,
                                                                          packet::Packet packet) {
    // Refers into `packet`: what is needed from the header must be read before the packet is moved
    // into a handler.
    const packet::Header& header = packet.header;
    const bool data_space = header.is_short() || header.is_0rtt();
    const bool pre_handshake = std::holds_alternative<packet::RetryHeader>(header.value) ||
                               std::holds_alternative<packet::VersionNegotiateHeader>(header.value);

    if (state.is_established()) {
        if (pre_handshake) {
            KLOG_TRACE("discarding unexpected pre-handshake packet");
            return {};
        }
        // Initial and Handshake packets that arrive late still take the path with the short list
        // of permitted frames; 0-RTT and 1-RTT packets get the full one.
        auto processed = data_space ? process_payload(now, remote, *number, std::move(packet))
                                    : process_early_payload(now, std::move(packet));
        if (!processed) return fail(std::move(processed.error()));
        return {};
    }
    if (state.is_closing()) {
        // Only a close from the peer matters now: it moves us to Draining.
        auto frames = frame::Iter::make(std::move(packet.payload).freeze());
        if (!frames) return fail(std::move(frames.error()));
        while (auto next = frames->next()) {
            // A frame that cannot be decoded ends the search without an error, as the connection
            // is closing already.
            if (!*next) {
                KLOG_DEBUG("frame decoding error: {:?}", next->error());
                break;
            }
            const frame::Frame& f = **next;
            if (f.get<frame::Padding>() != nullptr) continue;
            counters.frame_rx.record(f);
            if (f.get<frame::Close>() != nullptr) {
                KLOG_TRACE("draining");
                // Unlike process_early_payload, this leaves `error` alone, so the reason for which
                // we began to close is kept.
                state = State{state::Draining{}};
                break;
            }
        }
        return {};
    }
    if (!state.is_handshake()) return {};  // Draining, Drained

    if (std::holds_alternative<packet::RetryHeader>(header.value)) return handle_retry(now, std::move(packet));
    if (std::holds_alternative<packet::VersionNegotiateHeader>(header.value)) {
        // RFC 9000 section 6.2: acted on only as the first packet and only without our version.
        if (authenticated_packet_count > 1) return {};
        const auto payload = packet.payload.span();
        // The payload is a list of four-byte versions, highest byte first: 00 00 00 01 reads as
        // version 1. One to three bytes left over at the end are ignored, so 10 bytes give two
        // versions.
        for (std::size_t i = 0; i + 4 <= payload.size(); i += 4) {
            const std::uint32_t version = std::uint32_t{payload[i]} << 24 | std::uint32_t{payload[i + 1]} << 16 |
                                          std::uint32_t{payload[i + 2]} << 8 | payload[i + 3];
            if (version == quic_version) return {};
        }
        KLOG_DEBUG("remote doesn't support our version");
        return std::unexpected(ConnectionError{events::error::VersionMismatch{}});
    }
    if (const auto* initial = std::get_if<packet::InitialHeader>(&header.value)) {
        state::Handshake& hs = *state.handshake();
        const shared::ConnectionId src = initial->src_cid;
        // The peer chooses its own id, and its first Initial settles it. From then on another
        // source id gets the packet dropped, before its frames are read.
        if (!hs.remote_cid_fixed) {
            KLOG_TRACE("switching remote CID to {}", src);
            remote_cids.replace_active(src);
            remote_handshake_cid = src;
            // handle_retry replaces the other two ids but not this one; the id from a Retry is
            // kept in retry_source_cid.
            first_remote_cid = src;
            hs.remote_cid_fixed = true;
        } else if (src != remote_handshake_cid) {
            KLOG_DEBUG("discarding packet with mismatched remote CID: {} != {}", remote_handshake_cid, src);
            return {};
        }
        // Reading the payload may move top_space on. Comparing before and after catches the one
        // Initial that did it, so the parameters are not applied again for later Initials.
        const SpaceId before = top_space;
        if (auto processed = process_early_payload(now, std::move(packet)); !processed) {
            return fail(std::move(processed.error()));
        }
        // The client's first flight gave us Handshake keys: its parameters are readable now.
        if (is_server() && before == SpaceId::Initial && top_space != SpaceId::Initial) {
            auto params = tls->transport_parameters();
            // Two cases are kept apart: the outer result fails when the parameters cannot be read,
            // the inner one is empty when the peer sent none.
            if (!params) return fail(std::move(params.error()));
            if (!*params) return fail(parameters_missing());
            if (auto applied = handle_peer_params(std::move(**params)); !applied) {
                return fail(std::move(applied.error()));
            }
            issue_first_cids(now);
            init_0rtt();
        }
        return {};
    }
    // Retry, Version Negotiation and Initial have returned above, which leaves 0-RTT and Handshake
    // packets.
    const auto& long_header = std::get_if<packet::LongHeader>(&header.value);
    if (long_header == nullptr) KLOG_FATAL("short packets received during handshake are discarded in handle_packet");
    if (long_header->ty == packet::LongType::ZeroRtt) {
        if (auto processed = process_payload(now, remote, *number, std::move(packet)); !processed) {
            return fail(std::move(processed.error()));
        }
        return {};
    }
    return handle_handshake_packet(now, std::move(packet));
}

// Starts the client's first flight again under the id and token the server chose. The Initial
// space is rebuilt with new keys and the same ClientHello, and 0-RTT data is queued once more. The
// order matters: the Retry is checked against the old id, the old space is read before it is
// discarded, and the token is stored last.
std::expected<void, ConnectionError> Connection::handle_retry(util::Instant now, packet::Packet packet) {
    if (is_server()) {
        return fail(transport_error::Error(transport_error::Code::PROTOCOL_VIOLATION, "client sent Retry"));
    }
    const auto& retry = std::get<packet::RetryHeader>(packet.header.value);
    // Refers into `state`, which is replaced at the end of this method: it must not be used after
    // that. The hello is moved out in good time.
    state::Handshake& hs = *state.handshake();
    // Only the first packet may be a Retry, and only one: the first flight is resent once.
    if (authenticated_packet_count > 1 || !hs.first_client_hello || packet.payload.size() <= kRetryTagSize ||
        !tls->is_valid_retry(remote_cids.active().bytes(), packet.header_data.span(), packet.payload.span())) {
        KLOG_TRACE("discarding invalid Retry");
        return {};
    }
    KLOG_TRACE("retrying with CID {}", retry.src_cid);
    const util::Bytes hello = std::move(*hs.first_client_hello);
    const shared::ConnectionId id = retry.src_cid;
    retry_source_cid = id;
    remote_cids.replace_active(id);
    remote_handshake_cid = id;

    // Our first Initial was answered; it needs no resending.
    if (auto first = space(SpaceId::Initial).take(0)) on_packet_acked(now, 0, std::move(*first));
    packet_space::PacketSpace fresh(now);
    // Packet numbers go on from the old space and do not restart at 0. This has to be read before
    // discard_space empties that space.
    fresh.continue_numbering_from(space(SpaceId::Initial));
    discard_space(now, SpaceId::Initial);
    // Initial keys are derived from the destination id, so the new id needs new keys.
    fresh.keys = tls->initial_keys(id.bytes(), side_);
    // The hello is queued whole at offset 0, so later CRYPTO data must start behind it: after a
    // hello of 300 bytes, at offset 300.
    fresh.crypto_send_offset = hello.size();
    fresh.pending.crypto.push_back(frame::Crypto{0, hello});
    spaces.replace(SpaceId::Initial, std::move(fresh));

    // 0-RTT packets sent to the old id are gone: their data goes out again.
    take_all_sent(SpaceId::Data, true);
    // take_all_sent queues the control frames again; stream data is recorded apart from them and
    // is left to the stream layer.
    streams.retransmit_all_for_0rtt();

    // Must come after discard_space, which clears initial_token. A payload of 80 bytes gives a
    // token of 64.
    initial_token = util::Bytes::copy_from(packet.payload.span().first(packet.payload.size() - kRetryTagSize));
    state = State{state::Handshake{}};
    return {};
}

// Completes the handshake on either side once TLS reports that it is done; until then it only
// feeds the payload to process_early_payload.
std::expected<void, ConnectionError> Connection::handle_handshake_packet(util::Instant now, packet::Packet packet) {
    const auto& header = std::get<packet::LongHeader>(packet.header.value);
    if (header.src_cid != remote_handshake_cid) {
        KLOG_DEBUG("discarding packet with mismatched remote CID: {} != {}", remote_handshake_cid, header.src_cid);
        return {};
    }
    // RFC 9000 section 8.1: a Handshake packet proves the peer saw our Initial.
    path.validated = true;
    if (auto processed = process_early_payload(now, std::move(packet)); !processed) {
        return fail(std::move(processed.error()));
    }
    // The payload may have held the peer's close, which counts as success there. Without this test
    // the code below would overwrite Draining with Established.
    if (state.is_closed()) return {};
    if (tls->is_handshaking()) {
        KLOG_TRACE("handshake ongoing");
        return {};
    }
    if (side_ == Side::Client) {
        auto params = tls->transport_parameters();
        if (!params) return fail(std::move(params.error()));
        if (!*params) return fail(parameters_missing());
        if (early_data_enabled) {
            if (tls->early_data_accepted().value_or(false)) {
                early_data_accepted = true;
                // peer_parameters still holds the values remembered from the earlier session, set
                // by init_0rtt. The comparison has to come before handle_peer_params puts the new
                // ones in their place.
                if (auto kept = (*params)->validate_resumption_from(peer_parameters); !kept) {
                    return fail(std::move(kept.error()));
                }
            } else {
                KLOG_DEBUG("0-RTT rejected");
                early_data_accepted = false;
                streams.zero_rtt_rejected();
                // Control frames queued under the remembered limits are dropped, and take_all_sent
                // is told not to requeue, so that nothing from the rejected packets returns to the
                // emptied queue.
                space(SpaceId::Data).pending = packet_space::Retransmits{};
                take_all_sent(SpaceId::Data, false);
            }
        }
        // Read here because the parameters are moved away just below.
        if (const auto& token = (*params)->stateless_reset_token) {
            endpoint_events.push_back(
                EndpointEvent{events::endpoint_event::ResetTokenChanged{path.remote, token::ResetToken(*token)}});
        }
        if (auto applied = handle_peer_params(std::move(**params)); !applied) return fail(std::move(applied.error()));
        // The server has done this already, on the Initial that gave it Handshake keys.
        issue_first_cids(now);
    } else {
        // fill_packet sends HANDSHAKE_DONE from this flag. The server drops its Handshake space
        // now, while the client keeps its keys until that frame arrives.
        space(SpaceId::Data).pending.handshake_done = true;
        discard_space(now, SpaceId::Handshake);
    }
    // Reached once per connection: with the state set to Established, later packets no longer come
    // to this method.
    app_events.push_back(Event{events::event::Connected{}});
    state = State{state::Established{}};
    KLOG_TRACE("established");
    return {};
}

// Empties a space's record of sent packets without treating them as acknowledged or lost, and
// takes them out of the in-flight counts. With `requeue` their control frames return to `pending`;
// otherwise they are forgotten, as for a discarded space or rejected 0-RTT.
void Connection::take_all_sent(SpaceId space_id, bool requeue) {
    packet_space::PacketSpace& sp = space(space_id);
    // The numbers are collected first because take removes entries, which must not happen during
    // the walk over them.
    std::vector<std::uint64_t> numbers;
    numbers.reserve(sp.sent_packets().size());
    sp.sent_packets().for_each(
        [&](std::uint64_t number, const packet_space::SentPacket&) { numbers.push_back(number); });
    for (const std::uint64_t number : numbers) {
        auto packet = sp.take(number);
        if (!packet) continue;
        remove_in_flight(number, *packet);
        if (requeue) {
            if (auto data = packet->resend_data.take()) sp.pending |= std::move(*data);
        }
    }
}

// Reads a payload in which only PADDING, PING, CRYPTO, ACK and close frames are allowed; another
// frame is a protocol violation. Success does not mean that the connection goes on: after a peer's
// close the state is Draining, and callers that change the state must look at it first.
std::expected<void, transport_error::Error> Connection::process_early_payload(util::Instant now,
                                                                              packet::Packet packet) {
    const SpaceId space_id = packet.header.space();
    // Taken before the payload is moved into the iterator, since read_crypto needs the length of
    // the whole packet payload.
    const std::size_t payload_len = packet.payload.size();
    auto frames = frame::Iter::make(std::move(packet.payload).freeze());
    if (!frames) return std::unexpected(std::move(frames.error()));
    bool ack_eliciting = false;
    while (auto next = frames->next()) {
        if (!*next) return std::unexpected(frame::to_transport_error(next->error()));
        const frame::Frame& f = **next;
        if (f.get<frame::Padding>() != nullptr) continue;
        counters.frame_rx.record(f);
        // ACK, PADDING and close frames alone do not call for an acknowledgement; one other frame
        // in the packet is enough.
        if (f.get<frame::Ack>() == nullptr && f.get<frame::Close>() == nullptr) ack_eliciting = true;
        if (f.get<frame::Ping>() != nullptr) continue;
        if (const auto* crypto = f.get<frame::Crypto>()) {
            if (auto read = read_crypto(space_id, *crypto, payload_len); !read) return read;
            continue;
        }
        if (const auto* ack = f.get<frame::Ack>()) {
            if (auto acked = on_ack_received(now, space_id, *ack); !acked) return acked;
            continue;
        }
        if (const auto* close = f.get<frame::Close>()) {
            // The peer is gone: nothing after its close is read, nothing is acknowledged.
            error = peer_close_error(*close);
            state = State{state::Draining{}};
            return {};
        }
        return std::unexpected(transport_error::Error(transport_error::Code::PROTOCOL_VIOLATION, f.ty(),
                                                      "illegal frame type in handshake"));
    }
    // RFC 9000 section 13.2.1: Initial and Handshake packets are acknowledged at once.
    if (ack_eliciting) space(space_id).pending_acks.require_immediate_ack();
    // Runs once all frames are read, even if none was CRYPTO, but not after a close or an error.
    write_crypto();
    return {};
}

// Does for the server's first Initial what later packets get before they reach
// process_decrypted_packet, then handles the rest of the datagram. The connection must be in the
// Handshake state.
std::expected<void, ConnectionError> Connection::handle_first_packet(util::Instant now,
                                                                     const token::SocketAddress& remote,
                                                                     std::optional<EcnCodepoint> ecn,
                                                                     std::uint64_t number, packet::InitialPacket packet,
                                                                     std::optional<util::BytesMut> remaining) {
    path.bytes_received = packet.header_data.size() + packet.payload.size();
    // Copied because the header is moved into `decoded` below, while the coalesced packets still
    // need this id at the end.
    const shared::ConnectionId first_dcid = packet.header.dst_cid;
    state::Handshake* hs = state.handshake();
    if (hs == nullptr) KLOG_FATAL("first packet must be delivered in Handshake state");
    hs->required_token = packet.header.token;
    on_packet_authenticated(now, SpaceId::Initial, ecn, number, false, false);
    // Kept whatever happens to the packet next: the gateway reads it even for a failed attempt.
    if (packet.ppv2_header) {
        ppv2_header = std::move(*packet.ppv2_header);
    } else {
        ppv2_header.reset();
    }
    packet::Packet decoded{packet::Header{std::move(packet.header)}, std::move(packet.header_data),
                           std::move(packet.payload)};
    // A failure here returns at once, and the packets that follow in the datagram are not read.
    if (auto processed = process_decrypted_packet(now, remote, number, std::move(decoded)); !processed) {
        return processed;
    }
    if (remaining) handle_coalesced(now, remote, ecn, std::move(*remaining), first_dcid);
    return {};
}

}  // namespace hallet_proto::connection

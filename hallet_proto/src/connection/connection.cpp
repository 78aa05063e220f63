/*
 * Drives one connection as a state machine without I/O of its own: the caller feeds in datagrams
 * and id batches through handle_event and the clock through handle_timeout, then collects the
 * results from poll and poll_endpoint_events. Both inputs act on the same path, timers, packet
 * spaces and state. An orderly close goes through Closing and the Close timer to Drained, while a
 * fatal error goes to Drained directly. Stream and datagram access is given out as handles over
 * the connection's own records.
 */
#include "hallet_proto/connection/connection.hpp"

#include <algorithm>
#include <string_view>

#include "common/logging/log.hpp"
#include "hallet_proto/connection/log_target.hpp"
#include "hallet_proto/util/saturating.hpp"

namespace hallet_proto::connection {
namespace {

// The local key update comes early in every connection: after 10 to 999 packets of the first phase.
constexpr std::uint64_t kFirstKeyUpdateMin = 10;
constexpr std::uint64_t kFirstKeyUpdateSpread = 990;

// Holding a server configuration is what makes this side the server; the constructor derives every
// role-dependent choice from it.
Side side_of(const std::shared_ptr<const config::ServerConfig>& server_config) noexcept {
    return server_config ? Side::Server : Side::Client;
}

// The spin bit is used on seven connections in eight, so that those that opt out are not
// singled out on the wire.
bool draw_spin_enabled(bool allow_spin, util::ConnectionRng& random) noexcept {
    // The top three bits give 0 to 7, and only 7 opts out. With the spin bit disallowed, no random
    // number is drawn.
    return allow_spin && (random.next_u64() >> 61) < 7;
}

}  // namespace

// Absent and 0 both mean no idle timeout. A varint can reach 2^62 - 1 ms, too much for 64-bit
// nanoseconds; the cap of 2^32 ms, about 49.7 days, fits.
std::optional<util::Duration> idle_timeout_of(std::optional<VarInt> millis) noexcept {
    constexpr std::uint64_t kMaxIdleMillis = std::uint64_t{1} << 32;
    if (!millis || millis->into_inner() == 0) return std::nullopt;
    return util::Duration::from_millis(std::min(millis->into_inner(), kMaxIdleMillis));
}

// Several initialisers read members set by others (`transport`, `random`, `server_config`,
// `initial_keys_cid`), because the pointers in `params` have been moved from by then. Members are
// initialised in declaration order, so those must stay declared ahead of their users. A
// preferred-address id counts as a second id already issued, hence 2 rather than 1.
Connection::Connection(ConnectionParams params)
    : endpoint_config(std::move(params.endpoint_config)),
      server_config(std::move(params.server_config)),
      transport(std::move(params.transport)),
      random(params.rng_seed),
      key_update_threshold(kFirstKeyUpdateMin + random.below(kFirstKeyUpdateSpread)),
      local_ip(params.local_ip),
      local_handshake_cid(params.loc_cid),
      remote_handshake_cid(params.rem_cid),
      first_remote_cid(params.rem_cid),
      initial_keys_cid(params.init_cid),
      quic_version(params.version),
      mtu_discovery_allowed(params.allow_mtud),
      spin_bit_enabled(draw_spin_enabled(transport->allow_spin(), random)),
      tls(std::move(params.tls)),
      path(paths::PathData::make(params.remote, params.allow_mtud, std::nullopt, params.now, params.path_validated,
                                 *transport)),
      spaces(params.now),
      pn_filter(random),
      effective_idle_timeout(idle_timeout_of(transport->max_idle_timeout())),
      local_cids(params.cid_gen->cid_len(), params.cid_gen->cid_lifetime(), params.now, params.pref_addr_cid ? 2 : 1),
      remote_cids(params.rem_cid),
      streams(side_of(server_config), streams::state::StreamsConfig::from(*transport)),
      state{state::Handshake{.remote_cid_fixed = side_of(server_config) == Side::Server}},
      side_(side_of(server_config)) {
    // Initial keys come from the id in `init_cid` and this side's role. A client opens the
    // handshake at once, so it writes its first crypto data here; a server waits for a datagram.
    space(SpaceId::Initial).keys = tls->initial_keys(initial_keys_cid.bytes(), side_);
    if (side_ == Side::Client) {
        write_crypto();
        init_0rtt();
    }
}

Connection::~Connection() = default;

void Connection::handle_event(ConnectionEvent event) {
    if (auto* cids = std::get_if<events::NewCidsEvent>(&event.value)) {
        local_cids.new_cids(cids->ids, cids->now);
        auto& pending = space(SpaceId::Data).pending.new_cids;
        // Appended in reverse, so the batch's lowest sequence ends up at the back of the queue.
        pending.insert(pending.end(), cids->ids.rbegin(), cids->ids.rend());
        const auto armed = timers.get(Timer::PushNewCid);
        // A deadline still ahead belongs to an older id and is kept. An unset or overdue timer is
        // set to the oldest remaining expiry, which also rearms it after handle_timeout stopped
        // it.
        if (!armed || *armed <= cids->now) {
            if (const auto next = local_cids.next_timeout()) timers.set(Timer::PushNewCid, *next);
        }
        return;
    }
    auto& datagram = std::get<events::DatagramConnectionEvent>(event.value);
    const util::Instant now = datagram.now;
    // False on a client, which has no server configuration: it drops datagrams from any address
    // but the path's.
    const bool migration_allowed = server_config && server_config->migration();
    if (datagram.remote != path.remote && !migration_allowed) {
        KLOG_TRACE("discarding packet from unrecognized peer {}", datagram.remote);
        return;
    }
    // Sampled before the datagram adds to the sending budget, to tell at the end whether the path
    // had been blocked.
    const bool was_anti_amplification_blocked = path.amplification_blocked(1);
    // Length and destination id are read now, as the packet is moved into handle_decode below.
    const std::uint64_t first_len = datagram.first_decode.len();
    const shared::ConnectionId first_dcid = datagram.first_decode.dst_cid();
    counters.udp_rx.datagrams += 1;
    counters.udp_rx.bytes = util::saturating_add<std::uint64_t>(counters.udp_rx.bytes, first_len);
    handle_decode(now, datagram.remote, datagram.ecn, std::move(datagram.first_decode));
    // The path as it stands now: the packet may have migrated the connection. Bytes from
    // any other address buy the path no sending budget.
    if (datagram.remote == path.remote) path.on_received(first_len);
    if (datagram.remaining) {
        counters.udp_rx.bytes = util::saturating_add<std::uint64_t>(counters.udp_rx.bytes, datagram.remaining->size());
        handle_coalesced(now, datagram.remote, datagram.ecn, std::move(*datagram.remaining), first_dcid);
    }
    // A loss-detection timer that could not be armed while blocked can be now.
    if (was_anti_amplification_blocked) set_loss_detection_timer(now);
}

// Fires every timer due at `now`, in the fixed order of kAllTimers, so one call may handle
// several. Each deadline is looked up when its turn comes: once a case has stopped all timers, as
// kill does, the ones after it no longer fire.
void Connection::handle_timeout(util::Instant now) {
    for (const Timer timer : timer::kAllTimers) {
        const auto deadline = timers.get(timer);
        if (!deadline || *deadline > now) continue;
        // Stopped before its case runs, so that the case can set the same timer again.
        timers.stop(timer);
        KLOG_TRACE({{"timer", timer::timer_name(timer)}}, "timeout");
        switch (timer) {
            case Timer::LossDetection: on_loss_timer(now); break;
            case Timer::Idle: kill(ConnectionError{events::error::TimedOut{}}); break;
            case Timer::Close:
                state = State{state::Drained{}};
                endpoint_events.push_back(EndpointEvent{events::endpoint_event::Drained{}});
                break;
            case Timer::KeyDiscard:
                early_keys.reset();
                previous_keys.reset();
                break;
            case Timer::PathValidation:
                KLOG_DEBUG("path validation failed");
                // The new address did not answer, so the connection falls back to the path it had
                // before, if one was kept. The challenge is then cleared on whichever path is in
                // force.
                if (previous_path) {
                    path = std::move(previous_path->second);
                    previous_path.reset();
                }
                path.clear_challenge();
                break;
            case Timer::KeepAlive:
                KLOG_TRACE("sending keep-alive");
                space(top_space).ping_queued = true;
                break;
            case Timer::Pacing: KLOG_TRACE("pacing timer expired"); break;
            case Timer::PushNewCid: {
                const bool raise = local_cids.on_cid_timeout();
                if (!state.is_closed()) {
                    KLOG_TRACE("push a new cid to peer RETIRE_PRIOR_TO field {}", local_cids.retire_prior_to());
                    // Sent even when nothing has to be raised, with a count of 0; one id is asked
                    // for when the new Retire Prior To needs a frame to carry it.
                    endpoint_events.push_back(
                        EndpointEvent{events::endpoint_event::NeedCids{.now = now, .count = raise ? 1U : 0U}});
                }
                break;
            }
            case Timer::MaxAckDelay:
                KLOG_TRACE("max ack delay reached");
                space(SpaceId::Data).pending_acks.on_ack_delay_timer();
                break;
            case Timer::TicketWait: tls->end_ticket_wait(); break;
        }
    }
}

// Queued application events come first, then stream events, and the loss of the connection last,
// so that what happened before it is still delivered. The error is reported once.
std::optional<Event> Connection::poll() {
    if (!app_events.empty()) return app_events.pop_front();
    if (auto event = streams.poll()) return Event{events::event::Stream{std::move(*event)}};
    if (error) {
        Event lost{events::event::ConnectionLost{std::move(*error)}};
        error.reset();
        return lost;
    }
    return std::nullopt;
}

std::optional<EndpointEvent> Connection::poll_endpoint_events() {
    if (endpoint_events.empty()) return std::nullopt;
    return endpoint_events.pop_front();
}

void Connection::close(util::Instant now, VarInt error_code, util::Bytes reason) {
    close_inner(now, frame::Close{frame::ApplicationClose{error_code, std::move(reason)}});
}

// Only the first close counts: a later one changes neither the reason nor the timer. close_common
// stops all timers, so the Close timer must be set after it.
void Connection::close_inner(util::Instant now, frame::Close reason) {
    if (state.is_closed()) return;
    close_common();
    set_close_timer(now);
    close_pending = true;
    state = State{state::Closing{std::move(reason)}};
}

void Connection::close_common() {
    KLOG_TRACE("connection closed");
    timers.stop_all();
}

// Closing lasts three probe timeouts: at 125 ms each, 375 ms.
void Connection::set_close_timer(util::Instant now) { timers.set(Timer::Close, now + 3 * pto(top_space)); }

// Ends the connection without a closing period: no close is queued and no Close timer set, and the
// endpoint is told at once that it is drained. The reason stays in `error` until poll hands it
// out.
void Connection::kill(ConnectionError reason) {
    close_common();
    error = std::move(reason);
    state = State{state::Drained{}};
    endpoint_events.push_back(EndpointEvent{events::endpoint_event::Drained{}});
}

void Connection::reset_idle_timeout(util::Instant now, SpaceId space_id) {
    if (!effective_idle_timeout) return;
    if (state.is_closed()) {
        // From here on the Close timer ends the connection, and an idle timeout would report a
        // second, false cause.
        timers.stop(Timer::Idle);
        return;
    }
    // Never shorter than three probe timeouts, so that lost packets can be probed for first: a 100
    // ms timeout with a 125 ms probe timeout becomes 375 ms.
    timers.set(Timer::Idle, now + std::max(*effective_idle_timeout, 3 * pto(space_id)));
}

// Only the Data space adds the peer's ACK delay, since Initial and Handshake packets are to be
// acknowledged without delay. A base of 100 ms and a delay of 25 ms give 125 ms there and 100 ms
// elsewhere.
util::Duration Connection::pto(SpaceId space_id) const noexcept {
    const util::Duration ack_delay = space_id == SpaceId::Data ? ack_frequency.max_ack_delay_for_pto()
                                                               : util::Duration::zero();
    return path.rtt.base_pto() + ack_delay;
}

// Needs the peer's parameters in place, as its id limit sets the count. With zero-length ids there
// is nothing to issue.
void Connection::issue_first_cids(util::Instant now) {
    if (local_cids.cid_len() == 0) return;
    const std::uint64_t count = cid_state::first_cids_to_issue(local_cids.cid_len(),
                                                               peer_parameters.active_connection_id_limit.into_inner());
    endpoint_events.push_back(EndpointEvent{events::endpoint_event::NeedCids{.now = now, .count = count}});
}

void Connection::local_address_changed() {
    // A fresh peer id keeps observers from linking the old and new addresses by the id; the ping
    // gives the peer a packet from the new address even when no data is waiting.
    switch_to_next_peer_cid();
    space(top_space).ping_queued = true;
}

// The counters are copied and the path figures read at the time of the call, so the result does
// not follow later changes.
ConnectionStats Connection::stats() const {
    ConnectionStats out = counters;
    out.path.rtt = path.rtt.estimate();
    out.path.cwnd = path.controller->window();
    out.path.current_mtu = path.current_mtu();
    return out;
}

streams::Streams Connection::streams_handle() noexcept { return streams::Streams(streams, state.is_closed()); }

streams::RecvStream Connection::recv_stream(StreamId id) {
    // A unidirectional stream carries data only away from its initiator, so this side has nothing
    // to receive on its own; asking is a caller's error. send_stream mirrors the check.
    if (id.dir() == Dir::Uni && id.initiator() == side_) KLOG_FATAL("recv_stream on our own unidirectional {}", id);
    return streams::RecvStream(id, streams, space(SpaceId::Data).pending);
}

streams::SendStream Connection::send_stream(StreamId id) {
    if (id.dir() == Dir::Uni && id.initiator() != side_) KLOG_FATAL("send_stream on the peer's unidirectional {}", id);
    return streams::SendStream(id, streams, space(SpaceId::Data).pending, state.is_closed());
}

std::optional<std::uint64_t> Connection::datagram_max_size() const {
    std::optional<std::uint64_t> peer_max;
    if (peer_parameters.max_datagram_frame_size) peer_max = peer_parameters.max_datagram_frame_size->into_inner();
    const auto& data_keys = space(SpaceId::Data).keys;
    // Before the Data keys exist a tag of 16 bytes is assumed, the length used by QUIC's AEADs, so
    // a size can be given early.
    const std::size_t tag_len = data_keys ? data_keys->packet.local->tag_len() : 16;
    return datagrams::max_size(peer_max, path.current_mtu(), remote_cids.active().size(), tag_len);
}

datagrams::Datagrams Connection::datagrams_handle() {
    // Worked out for each handle, since the largest datagram changes with the path's MTU and the
    // length of the active peer id.
    const datagrams::Datagrams::Limits limits{
        .receive_buffer_size = transport->datagram_receive_buffer_size(),
        .send_buffer_size = transport->datagram_send_buffer_size(),
        .max_size = datagram_max_size(),
    };
    return datagrams::Datagrams(datagrams, limits);
}

}  // namespace hallet_proto::connection

/*
 * Keeps one connection's tables of stream halves and the counters that bound them: stream numbers,
 * connection credit both ways, unacknowledged bytes and reassembly memory. Entries start as null
 * pointers and a half is built on first use, so a null entry differs from a missing one. Incoming
 * frames go through the received functions, which update a half, adjust the counters and queue
 * events that poll hands out. Writes and finishes put streams on pending_streams_, which
 * write_stream_frames drains into packets; acknowledgements and losses come back through
 * received_ack_of, reset_acked and requeue_lost.
 */
#include "hallet_proto/connection/streams/state.hpp"

#include <algorithm>

#include "common/logging/log.hpp"

namespace hallet_proto::connection::streams::state {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::connection::streams::state";
constexpr std::uint64_t kMaxVarInt = VarInt::kMax;
// A stream id spends two of a varint's 62 bits on initiator and direction, which leaves 2^60
// streams of each kind.
constexpr std::uint64_t kMaxStreamCount = std::uint64_t{1} << 60;

transport_error::Error error(transport_error::Code code, std::string reason = {}) {
    return transport_error::Error(code, std::move(reason));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

std::uint64_t saturating_mul4(std::uint64_t a) noexcept { return a > UINT64_MAX / 4 ? UINT64_MAX : a * 4; }

void put_varint(util::BytesMut& buf, std::uint64_t value) { VarInt::from_u64_checked(value).encode(buf); }
}  // namespace

StreamsState::StreamsState(Side side, const StreamsConfig& config)
    : side_(side),
      receive_window_(config.receive_window),
      granted_max_data_(config.receive_window),
      announced_max_data_(config.receive_window),
      send_window_(config.send_window),
      stream_receive_window_(config.stream_receive_window) {
    remote_concurrency_ = {config.max_concurrent_bidi, config.max_concurrent_uni};
    remote_limit_ = remote_concurrency_;
    remote_limit_sent_ = remote_concurrency_;
    remote_allocated_ = remote_concurrency_;
}

void StreamsState::set_params(const transport_parameters::TransportParameters& params) {
    peer_stream_window_uni_ = params.initial_max_stream_data_uni.into_inner();
    peer_stream_window_bidi_local_ = params.initial_max_stream_data_bidi_local.into_inner();
    peer_stream_window_bidi_remote_ = params.initial_max_stream_data_bidi_remote.into_inner();
    local_limit_ = {params.initial_max_streams_bidi.into_inner(), params.initial_max_streams_uni.into_inner()};
    max_data_ = std::max(max_data_, params.initial_max_data.into_inner());
    for (std::uint64_t i = 0; i < remote_limit_[idx(Dir::Bi)]; ++i) {
        auto it = send_.find(StreamId::make(peer(), Dir::Bi, i));
        // A null entry needs nothing here: initial_send_limit gives it the new window when the
        // half is built.
        if (it != send_.end() && it->second) it->second->increase_max_data(peer_stream_window_bidi_local_);
    }
}

// The peer names its windows from its own side, so a bidirectional stream opened here is remote to
// the peer and takes the bidi_remote window.
std::uint64_t StreamsState::initial_send_limit(StreamId id) const noexcept {
    if (id.dir() == Dir::Uni) return peer_stream_window_uni_;
    return is_local(id) ? peer_stream_window_bidi_remote_ : peer_stream_window_bidi_local_;
}

// The smaller of two allowances: with 1000 bytes of peer credit left and 300 free in the send
// window, 300 may be written. The inner min turns usage above a limit into zero instead of a
// wrapped, huge value.
std::uint64_t StreamsState::write_limit() const noexcept {
    const std::uint64_t conn = max_data_ - std::min(max_data_, data_sent_);
    const std::uint64_t window = send_window_ - std::min(send_window_, unacked_bytes_);
    return std::min(conn, window);
}

bool StreamsState::room_to_wake_writers() const noexcept {
    // A writer woken for every acknowledged packet writes a packet's worth at a time, and
    // those bytes go out at once in packets no fuller than that: the send window wakes
    // writers only once a quarter of it (at most 64 KiB) is free. Flow-control credit, which
    // the peer may grant in any steps, wakes them as soon as there is any.
    const std::uint64_t window = send_window_ - std::min(send_window_, unacked_bytes_);
    // A 1 MiB window needs 64 KiB free and a 100 KiB window 25 KiB; the floor of 1 keeps a window
    // under 4 bytes from asking for no room at all.
    const std::uint64_t worth_waking = std::max<std::uint64_t>(1, std::min<std::uint64_t>(send_window_ / 4, 64 * 1024));
    return write_limit() > 0 && window >= worth_waking;
}

// Using a peer stream also creates the entries of the lower unused ones of its kind, since opening
// a stream opens those below it. With remote_entries_ at 2, index 5 adds entries 2 to 5 and moves
// the mark to 6.
void StreamsState::make_remote_entries(StreamId id) {
    if (is_local(id)) return;
    const std::size_t d = idx(id.dir());
    // Below the mark a missing entry means the half was freed or taken out, so it must not be
    // created again.
    if (id.index() < remote_entries_[d] || id.index() >= remote_limit_[d]) return;
    for (std::uint64_t i = remote_entries_[d]; i <= id.index(); ++i) {
        const StreamId each = StreamId::make(peer(), id.dir(), i);
        if (id.dir() == Dir::Bi) send_.emplace(each, nullptr);
        recv_.emplace(each, nullptr);
    }
    remote_entries_[d] = id.index() + 1;
}

// Peer streams under the limit whose entries are not made yet count as present, except for the
// send half of a unidirectional one.
bool StreamsState::has_entry(Half half, StreamId id) const {
    if (!is_local(id) && id.index() >= remote_entries_[idx(id.dir())]) {
        return id.index() < remote_limit_[idx(id.dir())] && (half == Half::Recv || id.dir() == Dir::Bi);
    }
    return half == Half::Send ? send_.contains(id) : recv_.contains(id);
}

send::Send* StreamsState::materialize_send(StreamId id) {
    make_remote_entries(id);
    auto it = send_.find(id);
    if (it == send_.end()) return nullptr;
    if (!it->second) it->second = std::make_unique<send::Send>(initial_send_limit(id), send_blocks_);
    return it->second.get();
}

recv::Recv* StreamsState::materialize_recv(StreamId id) {
    make_remote_entries(id);
    auto it = recv_.find(id);
    if (it == recv_.end()) return nullptr;
    if (!it->second) it->second = std::make_unique<recv::Recv>(stream_receive_window_);
    return it->second.get();
}

void StreamsState::insert(bool remote, StreamId id) {
    bool fresh = true;
    if (!(remote && id.dir() == Dir::Uni)) fresh = send_.emplace(id, nullptr).second && fresh;
    if (!(!remote && id.dir() == Dir::Uni)) fresh = recv_.emplace(id, nullptr).second && fresh;
    if (!fresh) std::abort();  // every id is inserted once: a second insertion is a broken invariant
}

// A peer's bidirectional stream gives its slot back only when both halves are gone; local streams
// are limited by the peer and are not counted here. With a concurrency of 100, freeing one stream
// drops the allocation to 99, n becomes 1 and the limit rises from 100 to 101.
void StreamsState::stream_freed(StreamId id, Half half) {
    if (is_local(id)) return;
    const Dir dir = id.dir();
    if (dir == Dir::Bi) {
        const bool other_present = has_entry(half == Half::Send ? Half::Recv : Half::Send, id);
        if (other_present) return;
    }
    const std::size_t d = idx(dir);
    remote_allocated_[d] -= 1;
    const std::uint64_t n = remote_concurrency_[d] > remote_allocated_[d]
                                ? remote_concurrency_[d] - remote_allocated_[d]
                                : 0;
    // The streams the raised limit lets the peer open get their entries when first used.
    remote_allocated_[d] += n;
    remote_limit_[d] += n;
}

std::expected<void, transport_error::Error> StreamsState::validate_receive_id(StreamId id) const {
    if (is_local(id)) {
        if (id.dir() == Dir::Uni) {
            return std::unexpected(
                error(transport_error::Code::STREAM_STATE_ERROR, "illegal operation on send-only stream"));
        }
        if (id.index() >= next_local_[idx(Dir::Bi)]) {
            return std::unexpected(error(transport_error::Code::STREAM_STATE_ERROR, "operation on unopened stream"));
        }
        return {};
    }
    if (id.index() >= remote_limit_[idx(id.dir())]) {
        return std::unexpected(error(transport_error::Code::STREAM_LIMIT_ERROR));
    }
    return {};
}

// A frame for a new highest peer stream raises remote_seen_ and sets the opened flag instead of
// queuing Readable, because the application learns of the stream through Opened and accept. A
// first frame on index 3 makes streams 0 to 3 acceptable.
void StreamsState::note_stream_frame(bool notify_readable, StreamId id) {
    const std::size_t d = idx(id.dir());
    if (!is_local(id) && id.index() >= remote_seen_[d]) {
        remote_seen_[d] = id.index() + 1;
        remote_opened_[d] = true;
        return;
    }
    if (!notify_readable) return;
    // A burst of frames of one stream needs one wake-up of its reader, not one per frame (and
    // a queue as long as the burst).
    const StreamEvent readable = event::Readable{id};
    if (!events_.empty() && events_.back() == readable) return;
    events_.push_back(readable);
}

void StreamsState::release_recv_charge(const recv::Recv& half) noexcept {
    assembler_charge_ -= std::min(assembler_charge_, half.assembler().allocated());
}

// `before` is the half's allocation ahead of the change, so the total swaps the old share for the
// new one. The bound is four times the receive window: with a window of 1000 and 3500 held by
// other streams, this one must compact into 500.
std::expected<void, transport_error::Error> StreamsState::account_charge(recv::Recv& half, std::uint64_t before) {
    const std::uint64_t now = half.assembler().allocated();
    assembler_charge_ = assembler_charge_ - std::min(assembler_charge_, before) + now;
    const std::uint64_t bound = saturating_mul4(receive_window_);
    if (assembler_charge_ <= bound) return {};
    // Over the bound: compact this stream's pieces, then judge what is left against the room the
    // other streams leave.
    const std::uint64_t others = assembler_charge_ - now;
    // Testing others first keeps bound - others from wrapping; when the others alone exceed the
    // bound, no compaction is tried.
    const bool fits = others <= bound && half.assembler().fits_after_compaction(bound - others);
    assembler_charge_ = others + half.assembler().allocated();
    if (fits) return {};
    KLOG_DEBUG({{"charge", assembler_charge_}, {"bound", bound}}, "reassembly memory above its bound");
    return std::unexpected(error(transport_error::Code::FLOW_CONTROL_ERROR, "too many out-of-order fragments"));
}

// Returns whether a MAX_DATA is now worth sending. The id is validated first, so a null half
// afterwards is one already freed or taken out, and a late frame for it is dropped without an
// error.
TransportResult StreamsState::received(const frame::Stream& frame, std::uint64_t payload_len) {
    if (auto valid = validate_receive_id(frame.id); !valid) {
        KLOG_DEBUG("received illegal STREAM frame");
        return std::unexpected(std::move(valid.error()));
    }
    recv::Recv* half = materialize_recv(frame.id);
    if (half == nullptr) {
        KLOG_TRACE("dropping frame for closed stream");
        return false;
    }
    if (half->is_reset()) {
        KLOG_TRACE("dropping frame for finished stream");
        return false;
    }
    const std::uint64_t before = half->assembler().allocated();
    auto ingested = half->ingest(frame, payload_len, data_received_, granted_max_data_);
    if (!ingested) return std::unexpected(std::move(ingested.error()));
    data_received_ = saturating_add(data_received_, ingested->new_bytes);
    if (auto bounded = account_charge(*half, before); !bounded) return std::unexpected(std::move(bounded.error()));
    if (!half->stopped()) {
        note_stream_frame(true, frame.id);
        return false;
    }
    if (ingested->closed) {
        recv_.erase(frame.id);
        stream_freed(frame.id, Half::Recv);
    }
    // A stopped stream has no reader, so its bytes are credited at once; otherwise they would use
    // up the connection window for good.
    return add_read_credits(ingested->new_bytes);
}

TransportResult StreamsState::received_reset(StreamId id, VarInt error_code, std::uint64_t final_offset) {
    if (auto valid = validate_receive_id(id); !valid) {
        KLOG_DEBUG("received illegal RESET_STREAM frame");
        return std::unexpected(std::move(valid.error()));
    }
    recv::Recv* half = materialize_recv(id);
    if (half == nullptr) {
        KLOG_TRACE("received RESET_STREAM on closed stream");
        return false;
    }
    const std::uint64_t before = half->assembler().allocated();
    auto newly = half->reset(error_code, final_offset, data_received_, granted_max_data_);
    if (!newly) return std::unexpected(std::move(newly.error()));
    if (!*newly) return false;
    assembler_charge_ -= std::min(assembler_charge_, before);  // the reset dropped every piece
    // Copied out before the erase below, which destroys a stopped half.
    const std::uint64_t bytes_read = half->assembler().bytes_read();
    const std::uint64_t end = half->end();
    const bool stopped = half->stopped();
    if (stopped) {
        recv_.erase(id);
        stream_freed(id, Half::Recv);
    }
    note_stream_frame(!stopped, id);
    // The missing tail counts as received, so both ends agree on connection usage. With end 3000,
    // 1000 bytes read and a final size of 5000, usage grows by 2000 and the credit is 4000, or
    // 2000 for a stopped half.
    data_received_ = saturating_add(data_received_, final_offset - end);
    // Bytes that will never be read go back to the connection now. A stopped half had its
    // received bytes credited when it stopped; only what the reset adds past them is new.
    const std::uint64_t credit = final_offset - (stopped ? end : bytes_read);
    if (credit == 0) return false;
    return add_read_credits(credit);
}

// A repeated STOP_SENDING, or one for a send half that is gone, produces no event. The frame may
// be the first for a peer stream, so it also goes through note_stream_frame.
void StreamsState::received_stop_sending(StreamId id, VarInt error_code) {
    send::Send* half = materialize_send(id);
    if (half == nullptr || !half->stop(error_code)) return;
    events_.push_back(event::Stopped{id, error_code});
    note_stream_frame(false, id);
}

// A missing half is an error only for a local stream not opened yet; for a freed one the frame is
// merely late and is ignored.
std::expected<void, transport_error::Error> StreamsState::received_max_stream_data(StreamId id, std::uint64_t limit) {
    if (!is_local(id) && id.dir() == Dir::Uni) {
        KLOG_DEBUG("got MAX_STREAM_DATA on recv-only {}", id);
        return std::unexpected(error(transport_error::Code::STREAM_STATE_ERROR, "MAX_STREAM_DATA on recv-only stream"));
    }
    const std::uint64_t limit_now = write_limit();
    send::Send* half = materialize_send(id);
    if (half != nullptr) {
        if (half->state() == send::SendState::Ready && half->increase_max_data(limit)) {
            if (limit_now > 0) {
                events_.push_back(event::Writable{id});
            } else {
                // New stream credit is no use while the connection has none, so the wake-up moves
                // to the blocked list and poll gives it later.
                mark_connection_blocked(id, *half);
            }
        }
    } else if (is_local(id) && id.index() >= next_local_[idx(id.dir())]) {
        KLOG_DEBUG("got MAX_STREAM_DATA on unopened {}", id);
        return std::unexpected(error(transport_error::Code::STREAM_STATE_ERROR, "MAX_STREAM_DATA on unopened stream"));
    }
    // Only a stream in the table counts as seen: a frame for a peer stream beyond the limit is
    // accepted but must not let `accept` hand out streams the peer may not open.
    if (half != nullptr) note_stream_frame(false, id);
    return {};
}

// Frames may arrive out of order, so an older, smaller limit must not lower the current one.
void StreamsState::received_max_data(std::uint64_t value) noexcept { max_data_ = std::max(max_data_, value); }

std::expected<void, transport_error::Error> StreamsState::received_max_streams(Dir dir, std::uint64_t count) {
    if (count > kMaxStreamCount) {
        return std::unexpected(error(transport_error::Code::FRAME_ENCODING_ERROR, "unrepresentable stream limit"));
    }
    if (count > local_limit_[idx(dir)]) {
        local_limit_[idx(dir)] = count;
        events_.push_back(event::Available{dir});
    }
    return {};
}

// Raises the grant and tells whether it is worth announcing: with a window of 8000 the unannounced
// part must reach 1000. Grants of 2^62 or more do not fit a varint, so they ask for no frame.
bool StreamsState::add_read_credits(std::uint64_t bytes) noexcept {
    granted_max_data_ = saturating_add(granted_max_data_, bytes);
    return granted_max_data_ < (std::uint64_t{1} << 62) &&
           granted_max_data_ - std::min(granted_max_data_, announced_max_data_) >= receive_window_ / 8;
}

// Marks a MAX_STREAMS for a direction once more than an eighth of the concurrency is unannounced:
// at 100, twelve freed streams wait and the thirteenth queues it. Returns true only if a frame was
// not pending already.
bool StreamsState::queue_max_streams(sent_packet::Retransmits& pending) const {
    bool queued = false;
    for (const Dir dir : {Dir::Bi, Dir::Uni}) {
        const std::size_t d = idx(dir);
        if (remote_limit_[d] - remote_limit_sent_[d] > remote_concurrency_[d] / 8) {
            queued = queued || !pending.max_stream_id[d];
            pending.max_stream_id[d] = true;
        }
    }
    return queued;
}

void StreamsState::mark_connection_blocked(StreamId id, send::Send& half) {
    if (half.connection_blocked()) return;
    half.set_connection_blocked(true);
    connection_blocked_.push_back(id);
}

// Hands out one event per call in a fixed order: newly opened streams, then writers that have room
// again, then the queued events, and nullopt when there is nothing to report.
std::optional<StreamEvent> StreamsState::poll() {
    for (const Dir dir : {Dir::Bi, Dir::Uni}) {
        if (remote_opened_[idx(dir)]) {
            // Several openings between two polls give a single Opened, so one event can stand for
            // many streams to accept.
            remote_opened_[idx(dir)] = false;
            return event::Opened{dir};
        }
    }
    if (room_to_wake_writers()) {
        while (!connection_blocked_.empty()) {
            const StreamId id = connection_blocked_.back();
            connection_blocked_.pop_back();
            auto it = send_.find(id);
            // A half can be freed while its id waits in the list, so stale ids are passed over.
            if (it == send_.end() || !it->second) continue;
            send::Send& half = *it->second;
            half.set_connection_blocked(false);
            // A stream held by its own limit leaves the list without an event;
            // received_max_stream_data wakes it when that limit rises.
            if (half.state() == send::SendState::Ready && half.peer_max_stream_data() > half.buffer().offset()) {
                return event::Writable{id};
            }
        }
    }
    if (events_.empty()) return std::nullopt;
    StreamEvent front = events_.pop_front();
    // No memory kept of a burst of events.
    if (events_.capacity() > 64 && 4 * events_.size() < events_.capacity()) events_.shrink();
    return front;
}

void StreamsState::push_pending(StreamId id, std::int32_t priority) {
    pending_streams_.push(QueuedStream{priority, --recency_counter_, id});
}

// Moves control frames from pending into buf while they fit and records them in sent. Each guard
// allows for the largest encoding, a one-byte type plus eight bytes per varint: 25 for the three
// fields of RESET_STREAM, 17 for two fields and 9 for one.
void StreamsState::write_control_frames(util::BytesMut& buf, sent_packet::Retransmits& pending,
                                        sent_packet::Retransmits& sent, std::size_t max_size) {
    while (buf.size() + 25 < max_size && !pending.reset_stream.empty()) {
        const auto [id, code] = pending.reset_stream.back();
        pending.reset_stream.pop_back();
        auto it = send_.find(id);
        if (it == send_.end() || !it->second) continue;
        KLOG_TRACE({{"stream", id.value()}}, "RESET_STREAM");
        sent.reset_stream.emplace_back(id, code);
        put_varint(buf, 0x04);
        put_varint(buf, id.value());
        code.encode(buf);
        // The buffer's offset, which counts everything written, serves as the final size even when
        // part of the data was not sent.
        put_varint(buf, it->second->buffer().offset());
    }
    while (buf.size() + 17 < max_size && !pending.stop_sending.empty()) {
        const auto [id, code] = pending.stop_sending.back();
        pending.stop_sending.pop_back();
        KLOG_TRACE({{"stream", id.value()}}, "STOP_SENDING");
        sent.stop_sending.emplace_back(id, code);
        put_varint(buf, 0x05);
        put_varint(buf, id.value());
        code.encode(buf);
    }
    if (pending.max_data && buf.size() + 9 < max_size) {
        // The grant can saturate at UINT64_MAX, beyond a varint's range, so the value on the wire
        // is capped.
        const std::uint64_t value = std::min(granted_max_data_, kMaxVarInt);
        pending.max_data = false;
        KLOG_TRACE({{"value", value}}, "MAX_DATA");
        announced_max_data_ = std::max(announced_max_data_, value);
        sent.max_data = true;
        put_varint(buf, 0x10);
        put_varint(buf, value);
    }
    while (buf.size() + 17 < max_size && !pending.max_stream_data.empty()) {
        const StreamId id = pending.max_stream_data.first();
        pending.max_stream_data.erase_first();
        // The request may predate a FIN, reset or stop, after which more credit is pointless; the
        // check also guarantees that the entry fetched by at() is not null.
        if (!wants_stream_credit(id)) continue;
        sent.max_stream_data.insert(id);
        const std::uint64_t value = recv_.at(id)->take_max_stream_data(stream_receive_window_);
        KLOG_TRACE({{"stream", id.value()}, {"max", value}}, "MAX_STREAM_DATA");
        put_varint(buf, 0x11);
        put_varint(buf, id.value());
        put_varint(buf, value);
    }
    for (const Dir dir : {Dir::Bi, Dir::Uni}) {
        const std::size_t d = idx(dir);
        if (!pending.max_stream_id[d] || buf.size() + 9 >= max_size) continue;
        pending.max_stream_id[d] = false;
        sent.max_stream_id[d] = true;
        remote_limit_sent_[d] = remote_limit_[d];
        if (dir == Dir::Bi) {
            KLOG_TRACE({{"value", remote_limit_[d]}}, "MAX_STREAMS (Bi)");
        } else {
            KLOG_TRACE({{"value", remote_limit_[d]}}, "MAX_STREAMS (Uni)");
        }
        put_varint(buf, dir == Dir::Bi ? 0x12 : 0x13);
        put_varint(buf, remote_limit_[d]);
    }
}

// Takes one frame from the stream at the head of the queue per turn and requeues a half that still
// has something to send. The 25 bytes cover the largest header: type, id, offset and length at 1 +
// 8 + 8 + 8.
void StreamsState::write_stream_frames(util::BytesMut& buf, std::size_t max_size, sent_packet::StreamFrames& out) {
    while (buf.size() + 25 < max_size && !pending_streams_.empty()) {
        const QueuedStream queued = pending_streams_.top();
        pending_streams_.pop();
        auto it = send_.find(queued.id);
        if (it == send_.end() || !it->second || it->second->state() == send::SendState::Resetting) continue;
        send::Send& half = *it->second;
        const std::size_t room = max_size - buf.size() - 1 - varint::size_of(queued.id.value());
        const send_buffer::Transmit transmit = half.buffer().poll_transmit(room);
        // A Finishing half sets the FIN on a range that reaches the end of its data, resent or
        // not: with 1000 bytes written, 800 to 1000 carries it and 600 to 800 does not.
        const bool fin = transmit.range.end == half.buffer().offset() && half.state() == send::SendState::Finishing;
        // Cleared before is_pending is asked, or a half with nothing else to send would be queued
        // again.
        if (fin) half.clear_fin_pending();
        if (half.is_pending()) push_pending(queued.id, half.priority());
        // Nothing to send (a lost range acknowledged meanwhile): no empty frame. A stream that
        // still has data but got no room waits, queued, for the next packet.
        if (transmit.range.start == transmit.range.end && !fin) {
            // The half was just requeued, so continuing could pop it again with the same room and
            // never end.
            if (half.is_pending()) break;
            continue;
        }
        const frame::StreamMeta meta{queued.id, {transmit.range.start, transmit.range.end}, fin};
        KLOG_TRACE({{"id", queued.id.value()},
                    {"off", transmit.range.start},
                    {"len", transmit.range.end - transmit.range.start},
                    {"fin", fin}},
                   "STREAM");
        meta.encode(transmit.encode_length, buf);
        half.buffer().get(transmit.range, buf);
        out.push_back(meta);
    }
}

// Entries of freed or resetting halves stay queued until popped, so a non-empty queue alone does
// not mean there is data.
bool StreamsState::has_stream_data_to_send() const {
    // The queue holds at most one entry per stream; look for one that will still write.
    return std::any_of(pending_streams_.entries().begin(), pending_streams_.entries().end(),
                       [&](const QueuedStream& queued) {
                           auto it = send_.find(queued.id);
                           return it != send_.end() && it->second && it->second->state() != send::SendState::Resetting;
                       });
}

bool StreamsState::wants_stream_credit(StreamId id) const {
    auto it = recv_.find(id);
    if (it == recv_.end() || !it->second) return false;
    const recv::Recv& half = *it->second;
    return !half.is_reset() && !half.final_size() && !half.stopped();
}

// A resetting half is skipped because reset already released its unacknowledged bytes; subtracting
// them here would release them twice.
void StreamsState::received_ack_of(const frame::StreamMeta& meta) {
    auto it = send_.find(meta.id);
    if (it == send_.end() || !it->second || it->second->state() == send::SendState::Resetting) return;
    unacked_bytes_ -= std::min(unacked_bytes_, meta.offsets.end - meta.offsets.start);
    const bool finished = it->second->ack(meta);
    // Everything delivered: a quiet connection keeps no block (its next write takes one from
    // the thread's stock), nor the memory of a burst.
    if (unacked_bytes_ == 0) send_blocks_->trim(0);
    if (!finished) return;
    send_.erase(it);
    stream_freed(meta.id, Half::Send);
    events_.push_back(event::Finished{meta.id});
}

// Ends the life of a reset half, which stayed in the table until now so that its final size could
// be read for the RESET_STREAM.
void StreamsState::reset_acked(StreamId id) {
    auto it = send_.find(id);
    if (it == send_.end() || !it->second || it->second->state() != send::SendState::Resetting) return;
    send_.erase(it);
    stream_freed(id, Half::Send);
}

void StreamsState::requeue_lost(const frame::StreamMeta& meta) {
    auto it = send_.find(meta.id);
    if (it == send_.end() || !it->second) return;
    send::Send& half = *it->second;
    // Asked before the FIN and the range are restored, since either makes the half pending; one
    // that was pending already has its queue entry.
    if (!half.is_pending()) push_pending(meta.id, half.priority());
    if (meta.fin) half.set_fin_pending();
    half.buffer().retransmit({meta.offsets.start, meta.offsets.end});
}

// Forgets the streams opened in early data so that their numbers can be used again from zero. Each
// must still have its entries, or the process aborts; one left behind would make insert abort when
// its number came up again.
void StreamsState::zero_rtt_rejected() {
    for (const Dir dir : {Dir::Bi, Dir::Uni}) {
        for (std::uint64_t i = 0; i < next_local_[idx(dir)]; ++i) {
            const StreamId id = StreamId::make(side_, dir, i);
            if (send_.erase(id) != 1) std::abort();
            if (dir == Dir::Bi && recv_.erase(id) != 1) std::abort();
        }
        next_local_[idx(dir)] = 0;
    }
    pending_streams_ = {};
    connection_blocked_.clear();
    data_sent_ = 0;
}

// Queues again the local streams that hold unacknowledged data or a FIN to send; one that was
// opened but not written has nothing to resend and is skipped.
void StreamsState::retransmit_all_for_0rtt() {
    for (const Dir dir : {Dir::Bi, Dir::Uni}) {
        for (std::uint64_t i = 0; i < next_local_[idx(dir)]; ++i) {
            const StreamId id = StreamId::make(Side::Client, dir, i);
            auto it = send_.find(id);
            if (it == send_.end() || !it->second) continue;
            send::Send& half = *it->second;
            if (half.buffer().is_fully_acked() && !half.fin_pending()) continue;
            if (!half.is_pending()) push_pending(id, half.priority());
            half.buffer().restart_for_0rtt();
        }
    }
}

// Returns nothing at the peer's stream limit; a later increase is reported as Available. The new
// entries are null until a half is first used.
std::optional<StreamId> StreamsState::open(Dir dir) {
    const std::size_t d = idx(dir);
    if (next_local_[d] >= local_limit_[d]) return std::nullopt;
    const StreamId id = StreamId::make(side_, dir, next_local_[d]);
    next_local_[d] += 1;
    insert(false, id);
    return id;
}

bool StreamsState::has_unaccepted(Dir dir) const noexcept {
    const std::size_t d = idx(dir);
    return remote_announced_[d] != remote_seen_[d];
}

// Hands out peer streams in index order, including lower ones that have had no frame yet.
std::optional<StreamId> StreamsState::accept(Dir dir) {
    const std::size_t d = idx(dir);
    if (remote_announced_[d] == remote_seen_[d]) return std::nullopt;
    const StreamId id = StreamId::make(peer(), dir, remote_announced_[d]);
    remote_announced_[d] += 1;
    return id;
}

// Connection-level room is checked before the stream's own. A stream stopped there is listed for
// poll to wake, while one stopped by its own limit gets Blocked from the half and is woken through
// received_max_stream_data.
std::expected<std::uint64_t, errors::WriteError> StreamsState::write(StreamId id, std::span<const std::uint8_t> data) {
    const std::uint64_t limit = write_limit();
    send::Send* half = materialize_send(id);
    if (half == nullptr) return std::unexpected(errors::ClosedStream{});
    if (limit == 0) {
        KLOG_TRACE({{"stream", id.value()}, {"max_data", max_data_}, {"data_sent", data_sent_}},
                   "write blocked by connection-level flow control or send window");
        mark_connection_blocked(id, *half);
        return std::unexpected(errors::Blocked{});
    }
    const bool was_pending = half->is_pending();
    send::ByteSlice source(data);
    auto taken = half->write(source, limit);
    if (!taken) return taken;
    // Acknowledgements reduce unacked_bytes_ but not data_sent_: the first is measured against our
    // send window, the second against the peer's credit.
    data_sent_ += *taken;
    unacked_bytes_ += *taken;
    KLOG_TRACE({{"stream", id.value()}}, "wrote {} bytes", *taken);
    if (!was_pending) push_pending(id, half->priority());
    return taken;
}

std::expected<void, errors::FinishError> StreamsState::finish(StreamId id) {
    send::Send* half = materialize_send(id);
    if (half == nullptr) return std::unexpected(errors::ClosedStream{});
    const bool was_pending = half->is_pending();
    if (auto finished = half->finish(); !finished) return finished;
    // With no data waiting the FIN needs a queue entry of its own, or an idle stream would not
    // send it.
    if (!was_pending) push_pending(id, half->priority());
    return {};
}

// Frees send window at once but keeps the half in the table, since write_control_frames reads the
// final size from it when it writes the RESET_STREAM.
std::expected<void, errors::ClosedStream> StreamsState::reset(StreamId id, VarInt code,
                                                              sent_packet::Retransmits& pending) {
    send::Send* half = materialize_send(id);
    if (half == nullptr) return std::unexpected(errors::ClosedStream{});
    const auto released = half->reset();
    if (!released) return std::unexpected(released.error());
    unacked_bytes_ -= std::min(unacked_bytes_, *released);
    pending.reset_stream.emplace_back(id, code);
    return {};
}

std::expected<void, errors::ClosedStream> StreamsState::stop(StreamId id, VarInt code,
                                                             sent_packet::Retransmits& pending) {
    recv::Recv* half = materialize_recv(id);
    if (half == nullptr || half->stopped()) return std::unexpected(errors::ClosedStream{});
    release_recv_charge(*half);
    // A reset half had every byte up to its final size credited when the reset arrived.
    const bool was_reset = half->is_reset();
    // With 5000 bytes received and 2000 read, stop returns 3000, which go back to the connection
    // although nobody will read them.
    const std::uint64_t unread = half->stop();
    const std::uint64_t credit = was_reset ? 0 : unread;
    if (!half->is_reset()) pending.stop_sending.emplace_back(id, code);
    // Once the final size is known no later frame is needed to settle the credit, so the half can
    // go; otherwise it stays to count what still arrives.
    if (half->is_reset() || half->final_size()) {
        recv_.erase(id);
        stream_freed(id, Half::Recv);
    }
    if (add_read_credits(credit)) pending.max_data = true;
    return {};
}

// Moves the receive half out of the table. Until put_back_recv returns it, the id has no receive
// entry and materialize_recv gives null.
TakenRecv StreamsState::take_recv(StreamId id) {
    make_remote_entries(id);
    TakenRecv taken = recv_.extract(id);
    if (taken.empty()) return taken;
    if (!taken.mapped()) taken.mapped() = std::make_unique<recv::Recv>(stream_receive_window_);
    // Its memory leaves the total while it is out, because reading can change the allocation;
    // put_back_recv adds whatever it holds by then.
    release_recv_charge(*taken.mapped());
    return taken;
}

void StreamsState::put_back_recv(TakenRecv half) {
    assembler_charge_ += half.mapped()->assembler().allocated();
    auto put = recv_.insert(std::move(half));
    // If the id has an entry again, the insert hands the node back and its half replaces what that
    // entry held.
    if (!put.inserted) put.position->second = std::move(put.node.mapped());
}

std::uint64_t StreamsState::buffered_bytes() const {
    std::uint64_t total = 0;
    for (const auto& [id, half] : recv_) {
        // A reset or stopped half holds nothing: its bytes were credited back when it ended.
        if (!half || half->is_reset() || half->stopped()) continue;
        // Counts up to the highest offset received, so unfilled gaps are included: end 5000 with
        // 2000 read adds 3000.
        total += half->end() - std::min(half->end(), half->assembler().bytes_read());
    }
    return total;
}

// Null stands both for a missing entry and for one whose half has not been built, so callers
// cannot tell the two apart.
const send::Send* StreamsState::send_half(StreamId id) const {
    auto it = send_.find(id);
    return it == send_.end() ? nullptr : it->second.get();
}

const recv::Recv* StreamsState::recv_half(StreamId id) const {
    auto it = recv_.find(id);
    return it == recv_.end() ? nullptr : it->second.get();
}

}  // namespace hallet_proto::connection::streams::state

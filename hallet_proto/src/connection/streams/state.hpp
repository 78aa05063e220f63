#pragma once

// The stream table of one connection: both halves of every stream, the stream-count limits in
// both directions, connection-level flow control in both directions, the events for the
// application, and the writers of stream control frames and STREAM frames. It owns no I/O and
// no clock: the connection calls it with frames in and buffers to fill.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <queue>
#include <unordered_map>
#include <variant>
#include <vector>

#include "hallet_proto/config.hpp"
#include "hallet_proto/connection/sent_packet.hpp"
#include "hallet_proto/connection/streams/recv.hpp"
#include "hallet_proto/connection/streams/send.hpp"
#include "hallet_proto/frame.hpp"
#include "hallet_proto/shared.hpp"
#include "hallet_proto/transport_error.hpp"
#include "hallet_proto/transport_parameters.hpp"
#include "hallet_proto/util/bytes.hpp"
#include "hallet_proto/util/ring.hpp"
#include "hallet_proto/varint.hpp"

namespace hallet_proto::connection::streams::state {

namespace event {
struct Opened {  // the peer opened new streams of this direction: call `accept`
    Dir dir;
    friend bool operator==(const Opened&, const Opened&) = default;
};
struct Readable {
    StreamId id;
    friend bool operator==(const Readable&, const Readable&) = default;
};
struct Writable {
    StreamId id;
    friend bool operator==(const Writable&, const Writable&) = default;
};
struct Finished {  // every byte and the FIN acknowledged; the send half is gone
    StreamId id;
    friend bool operator==(const Finished&, const Finished&) = default;
};
struct Stopped {
    StreamId id;
    VarInt code;
    friend bool operator==(const Stopped&, const Stopped&) = default;
};
struct Available {  // the peer raised our limit for this direction: `open` may succeed again
    Dir dir;
    friend bool operator==(const Available&, const Available&) = default;
};
}  // namespace event

using StreamEvent =
    std::variant<event::Opened, event::Readable, event::Writable, event::Finished, event::Stopped, event::Available>;

enum class Half : std::uint8_t { Send, Recv };

using TransportResult = std::expected<bool, transport_error::Error>;

using RecvHalves = std::unordered_map<StreamId, std::unique_ptr<recv::Recv>>;
// A receive half out of the table, with its entry (empty when there was none).
using TakenRecv = RecvHalves::node_type;

struct StreamsConfig {
    std::uint64_t max_concurrent_bidi = 100;
    std::uint64_t max_concurrent_uni = 100;
    std::uint64_t send_window = 0;
    std::uint64_t receive_window = 0;
    std::uint64_t stream_receive_window = 0;

    [[nodiscard]] static StreamsConfig from(const config::TransportConfig& transport) noexcept {
        return {transport.max_concurrent_bidi_streams().into_inner(),
                transport.max_concurrent_uni_streams().into_inner(), transport.send_window(),
                transport.receive_window().into_inner(), transport.stream_receive_window().into_inner()};
    }
};

class StreamsState {
public:
    StreamsState(Side side, const StreamsConfig& config);

    void set_params(const transport_parameters::TransportParameters& params);

    // Frame intake. A true result means MAX_DATA is due: the caller sets `pending.max_data`.
    [[nodiscard]] TransportResult received(const frame::Stream& frame, std::uint64_t payload_len);
    [[nodiscard]] TransportResult received_reset(StreamId id, VarInt error_code, std::uint64_t final_offset);
    void received_stop_sending(StreamId id, VarInt error_code);
    [[nodiscard]] std::expected<void, transport_error::Error> received_max_stream_data(StreamId id,
                                                                                       std::uint64_t limit);
    void received_max_data(std::uint64_t value) noexcept;
    [[nodiscard]] std::expected<void, transport_error::Error> received_max_streams(Dir dir, std::uint64_t count);

    // Acknowledgement and loss of the frames this table wrote.
    void received_ack_of(const frame::StreamMeta& meta);
    void reset_acked(StreamId id);
    void requeue_lost(const frame::StreamMeta& meta);

    // Writers. Control frames first; each control frame written is recorded in `sent` so that
    // it goes out again if the packet is lost.
    void write_control_frames(util::BytesMut& buf, sent_packet::Retransmits& pending, sent_packet::Retransmits& sent,
                              std::size_t max_size);
    void write_stream_frames(util::BytesMut& buf, std::size_t max_size, sent_packet::StreamFrames& out);

    [[nodiscard]] bool has_stream_data_to_send() const;
    [[nodiscard]] bool wants_stream_credit(StreamId id) const;
    // Sets `pending.max_stream_id[dir]` for each direction whose freed slots warrant a
    // MAX_STREAMS; true when one was set.
    bool queue_max_streams(sent_packet::Retransmits& pending) const;
    [[nodiscard]] std::optional<StreamEvent> poll();

    void zero_rtt_rejected();
    void retransmit_all_for_0rtt();

    // Shared with the handles.
    [[nodiscard]] std::expected<void, transport_error::Error> validate_receive_id(StreamId id) const;
    void insert(bool remote, StreamId id);
    void stream_freed(StreamId id, Half half);
    [[nodiscard]] bool add_read_credits(std::uint64_t bytes) noexcept;

    // Application side (the handles below call these).
    [[nodiscard]] std::optional<StreamId> open(Dir dir);
    [[nodiscard]] std::optional<StreamId> accept(Dir dir);
    // Whether `accept(dir)` would hand out a stream; takes nothing.
    [[nodiscard]] bool has_unaccepted(Dir dir) const noexcept;
    [[nodiscard]] std::expected<std::uint64_t, errors::WriteError> write(StreamId id,
                                                                         std::span<const std::uint8_t> data);
    [[nodiscard]] std::expected<void, errors::FinishError> finish(StreamId id);
    [[nodiscard]] std::expected<void, errors::ClosedStream> reset(StreamId id, VarInt code,
                                                                  sent_packet::Retransmits& pending);
    // Stops reading: held data is dropped and credited back. Sets the pending STOP_SENDING and,
    // when due, MAX_DATA.
    [[nodiscard]] std::expected<void, errors::ClosedStream> stop(StreamId id, VarInt code,
                                                                 sent_packet::Retransmits& pending);

    // The receive half is taken out while a reader holds it and put back when the read ends.
    // It travels with its table entry, so that a read allocates nothing.
    [[nodiscard]] TakenRecv take_recv(StreamId id);
    void put_back_recv(TakenRecv half);
    [[nodiscard]] bool has_recv_entry(StreamId id) const { return has_entry(Half::Recv, id); }
    void release_recv_charge(const recv::Recv& half) noexcept;

    [[nodiscard]] std::uint64_t stream_receive_window() const noexcept { return stream_receive_window_; }
    [[nodiscard]] std::uint64_t data_sent() const noexcept { return data_sent_; }
    [[nodiscard]] std::uint64_t data_received() const noexcept { return data_received_; }
    [[nodiscard]] std::uint64_t unacked_bytes() const noexcept { return unacked_bytes_; }
    [[nodiscard]] std::uint64_t max_data() const noexcept { return max_data_; }
    [[nodiscard]] std::uint64_t granted_max_data() const noexcept { return granted_max_data_; }
    [[nodiscard]] std::uint64_t announced_max_data() const noexcept { return announced_max_data_; }
    [[nodiscard]] std::uint64_t remote_limit(Dir dir) const noexcept { return remote_limit_[idx(dir)]; }
    [[nodiscard]] std::uint64_t local_limit(Dir dir) const noexcept { return local_limit_[idx(dir)]; }
    // Index of the next stream this side opens in `dir`: ours below it exist or existed.
    [[nodiscard]] std::uint64_t next_local(Dir dir) const noexcept { return next_local_[idx(dir)]; }
    // Memory charged by the receive halves' reassembly buffers.
    [[nodiscard]] std::uint64_t assembler_charge() const noexcept { return assembler_charge_; }
    // Stream bytes received and not yet read (gaps included) over the halves still receiving:
    // what the connection window bounds.
    [[nodiscard]] std::uint64_t buffered_bytes() const;
    // Send-buffer blocks kept for reuse; none once everything sent is acknowledged.
    [[nodiscard]] std::size_t idle_send_blocks() const noexcept { return send_blocks_->idle(); }
    [[nodiscard]] const send::Send* send_half(StreamId id) const;
    [[nodiscard]] const recv::Recv* recv_half(StreamId id) const;

private:
    struct QueuedStream {
        std::int32_t priority = 0;
        std::uint64_t recency = 0;
        StreamId id;
        friend bool operator<(const QueuedStream& a, const QueuedStream& b) noexcept {
            if (a.priority != b.priority) return a.priority < b.priority;
            if (a.recency != b.recency) return a.recency < b.recency;
            return a.id.value() < b.id.value();
        }
    };
    // A priority queue whose entries can be looked at in place (in no particular order).
    struct PendingQueue : std::priority_queue<QueuedStream> {
        [[nodiscard]] const std::vector<QueuedStream>& entries() const noexcept { return c; }
    };
    static constexpr std::size_t idx(Dir dir) noexcept { return static_cast<std::size_t>(dir); }

    [[nodiscard]] bool is_local(StreamId id) const noexcept { return id.initiator() == side_; }
    [[nodiscard]] Side peer() const noexcept { return side_ == Side::Client ? Side::Server : Side::Client; }
    [[nodiscard]] std::uint64_t initial_send_limit(StreamId id) const noexcept;
    [[nodiscard]] std::uint64_t write_limit() const noexcept;
    [[nodiscard]] bool room_to_wake_writers() const noexcept;
    void note_stream_frame(bool notify_readable, StreamId id);
    void push_pending(StreamId id, std::int32_t priority);
    void mark_connection_blocked(StreamId id, send::Send& half);
    // Bounds the reassembly memory after `half` took a piece: `before` is its charge before.
    [[nodiscard]] std::expected<void, transport_error::Error> account_charge(recv::Recv& half, std::uint64_t before);
    // Makes the entries of the peer's streams up to `id` (in its direction) that do not have
    // theirs yet; nothing for our own streams or beyond the limit.
    void make_remote_entries(StreamId id);
    // Whether `half` of `id` is in its table, counting the peer's streams whose entries are
    // still to be made.
    [[nodiscard]] bool has_entry(Half half, StreamId id) const;
    send::Send* materialize_send(StreamId id);
    recv::Recv* materialize_recv(StreamId id);

    // Declared before the send halves, which give their blocks back to it when they go.
    std::shared_ptr<send_buffer::BlockPool> send_blocks_ = std::make_shared<send_buffer::BlockPool>();
    // The entries of the streams that exist and are not freed, with a half once one is used.
    // The peer's streams from `remote_entries_` up to `remote_limit_` exist too, without
    // entries: a connection that uses one stream holds one entry, not one per stream the
    // peer may open. Using one of them makes the entries of every one up to it, so the peer's
    // streams below `remote_entries_` exist exactly while they have one.
    std::unordered_map<StreamId, std::unique_ptr<send::Send>> send_;
    RecvHalves recv_;
    std::array<std::uint64_t, 2> remote_entries_{};
    std::array<std::uint64_t, 2> next_local_{};
    std::array<std::uint64_t, 2> local_limit_{};
    std::array<std::uint64_t, 2> remote_limit_{};
    std::array<std::uint64_t, 2> remote_limit_sent_{};
    std::array<std::uint64_t, 2> remote_allocated_{};
    std::array<std::uint64_t, 2> remote_concurrency_{};
    std::array<std::uint64_t, 2> remote_seen_{};
    std::array<std::uint64_t, 2> remote_announced_{};
    // Next to the one-byte flags, where it takes no padding of its own.
    Side side_;
    std::array<bool, 2> remote_opened_{};
    PendingQueue pending_streams_;
    std::uint64_t recency_counter_ = UINT64_MAX;
    util::Ring<StreamEvent> events_;  // a ring, so that an event per frame allocates nothing
    std::vector<StreamId> connection_blocked_;
    std::uint64_t max_data_ = 0;
    std::uint64_t receive_window_;
    std::uint64_t granted_max_data_;
    std::uint64_t announced_max_data_;
    std::uint64_t data_sent_ = 0;
    std::uint64_t data_received_ = 0;
    std::uint64_t unacked_bytes_ = 0;
    std::uint64_t send_window_;
    std::uint64_t stream_receive_window_;
    std::uint64_t peer_stream_window_bidi_local_ = 0;
    std::uint64_t peer_stream_window_bidi_remote_ = 0;
    std::uint64_t peer_stream_window_uni_ = 0;
    std::uint64_t assembler_charge_ = 0;
};

}  // namespace hallet_proto::connection::streams::state

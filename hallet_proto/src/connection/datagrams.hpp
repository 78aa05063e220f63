#pragma once

// Unreliable datagrams of one connection: the received payloads waiting for the application
// and the payloads waiting for a DATAGRAM frame, each queue bounded by its buffer size with
// the oldest payload dropped first. Payloads are shared buffers, copied only into the packet.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "common/thread_stock/thread_stock.hpp"
#include "hallet_proto/transport_error.hpp"
#include "hallet_proto/util/bytes.hpp"
#include "hallet_proto/util/ring.hpp"

namespace hallet_proto::connection::datagrams {

// Each queue holds at most one datagram per this many bytes of its buffer, so that empty or
// tiny datagrams cannot pile up without bound while their byte total stays small.
inline constexpr std::uint64_t kBytesPerQueuedDatagram = 64;
[[nodiscard]] constexpr std::uint64_t max_queued(std::uint64_t buffer_size) noexcept {
    return buffer_size / kBytesPerQueuedDatagram > 0 ? buffer_size / kBytesPerQueuedDatagram : 1;
}

// Why `Datagrams::send` refused a payload, in the order the checks run.
enum class SendErrorKind : std::uint8_t { UnsupportedByPeer, Disabled, TooLarge, SendBufferFull };

struct SendDatagramError {
    SendErrorKind kind;
    util::Bytes payload;  // handed back for SendBufferFull, empty otherwise
};

// The largest payload a peer accepts on a path: bounded by the peer's max_datagram_frame_size
// and by what fits in one 1-RTT packet of `mtu` bytes, each less 9 bytes for the frame type
// and a length field at its largest. None when the peer takes no datagrams.
[[nodiscard]] std::optional<std::uint64_t> max_size(std::optional<std::uint64_t> peer_max_frame_size, std::uint64_t mtu,
                                                    std::size_t remote_cid_len, std::size_t tag_len) noexcept;

class DatagramState {
public:
    // A received DATAGRAM payload; `window` is the receive buffer, none when datagrams are off.
    // True when the queue was empty before: the application is woken once per transition.
    [[nodiscard]] std::expected<bool, transport_error::Error> received(util::Bytes payload,
                                                                       std::optional<std::uint64_t> window);
    // Writes the oldest queued payload as one DATAGRAM frame with its length, when the frame
    // fits before `max_end`. A payload that does not fit stays at the head: later ones wait.
    bool write(util::BytesMut& buf, std::size_t max_end);
    // Drops queued outgoing payloads longer than `max` (the path shrank).
    void drop_too_large(std::uint64_t max);

    [[nodiscard]] std::size_t inbound_len() const noexcept { return inbound_.size(); }
    [[nodiscard]] std::size_t outgoing_len() const noexcept { return outgoing_.size(); }
    [[nodiscard]] std::uint64_t inbound_bytes() const noexcept { return inbound_bytes_; }
    [[nodiscard]] std::uint64_t outgoing_total() const noexcept { return outgoing_total_; }
    // The encoded size of the oldest queued frame, none when nothing is queued.
    [[nodiscard]] std::optional<std::size_t> head_frame_size() const noexcept;
    [[nodiscard]] bool writer_blocked() const noexcept { return writer_blocked_; }
    // A frame was written after a refused send: the writer may try again.
    bool take_writer_unblocked() noexcept;

private:
    friend class Datagrams;
    std::optional<util::Bytes> pop_inbound();

    // Both queues are empty most of a connection's life: their buffers go to the thread's
    // spares whenever they are emptied.
    struct QueueBuffersTag {};
    using Queue = util::Ring<util::Bytes,
                             kestrune::common::thread_stock::ThreadStock<QueueBuffersTag, std::vector<util::Bytes>, 8>>;
    Queue inbound_;
    Queue outgoing_;
    std::uint64_t inbound_bytes_ = 0;
    std::uint64_t outgoing_total_ = 0;
    bool writer_blocked_ = false;
};

// The application's short-lived handle on one connection's datagrams, with the settings and
// path figures of that moment.
class Datagrams {
public:
    struct Limits {
        std::optional<std::uint64_t> receive_buffer_size;  // none: datagrams are off here
        std::uint64_t send_buffer_size = 1'048'576;
        std::optional<std::uint64_t> max_size;  // `datagrams::max_size` now
    };

    // The handle keeps its own copy of the limits, so the connection record holds none.
    Datagrams(DatagramState& state, const Limits& limits) noexcept : state_(state), limits_(limits) {}

    // Queues a payload. With `drop`, older payloads are dropped while the queue is above its
    // buffer (looked at before this one is added, so the newest is never dropped by its own
    // send); without, a payload that does not fit is handed back.
    [[nodiscard]] std::expected<void, SendDatagramError> send(util::Bytes payload, bool drop);
    [[nodiscard]] std::optional<std::uint64_t> max_size() const noexcept { return limits_.max_size; }
    // The oldest received payload.
    [[nodiscard]] std::optional<util::Bytes> recv() { return state_.pop_inbound(); }
    [[nodiscard]] bool has_received() const noexcept { return state_.inbound_len() > 0; }

private:
    DatagramState& state_;
    Limits limits_;
};

}  // namespace hallet_proto::connection::datagrams

#pragma once

// The bytes of one send stream from the first unacknowledged byte on: what to send next
// (lost ranges before new data), the copy into the packet, and the release of acknowledged
// bytes as soon as they are contiguous from the start. Written bytes are copied once, into a
// segment; frames are written from the segments straight into the packet buffer.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "hallet_proto/connection/offset_ranges.hpp"
#include "hallet_proto/util/bytes.hpp"
#include "hallet_proto/util/ring.hpp"

namespace hallet_proto::connection::send_buffer {

using offset_ranges::OffsetRanges;
using offset_ranges::Range;

struct Transmit {
    Range range;
    bool encode_length = false;
};

class SendBuffer {
public:
    // Appends written bytes as one segment.
    void write(util::Bytes data);
    // The next range for a STREAM frame of at most `max_len` bytes (header after the stream
    // id, plus data): lost ranges first, then new data.
    [[nodiscard]] Transmit poll_transmit(std::size_t max_len);
    // Copies the bytes of `range` (inside the unacknowledged bytes) to `out`.
    void get(Range range, util::BytesMut& out) const;
    void ack(Range range);
    // A lost range goes out again before new data; what was released meanwhile does not.
    void retransmit(Range range);
    // Everything written goes out again (0-RTT was rejected).
    void restart_for_0rtt() noexcept { unsent_ = 0; }

    [[nodiscard]] std::uint64_t offset() const noexcept { return offset_; }
    [[nodiscard]] std::uint64_t unacked_len() const noexcept { return unacked_len_; }
    [[nodiscard]] std::uint64_t unsent() const noexcept { return unsent_; }
    // Bytes acknowledged out of order, still held.
    [[nodiscard]] std::uint64_t acked_ahead() const noexcept { return acked_.total(); }
    [[nodiscard]] bool has_unsent_data() const noexcept { return unsent_ < offset_ || !to_resend_.empty(); }
    [[nodiscard]] bool is_fully_acked() const noexcept { return unacked_len_ == 0; }

private:
    // Drops the first n unacknowledged bytes.
    void release(std::uint64_t n);

    util::Ring<util::Bytes> segments_;
    std::uint64_t unacked_len_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t unsent_ = 0;
    OffsetRanges acked_;
    OffsetRanges to_resend_;
};

}  // namespace hallet_proto::connection::send_buffer

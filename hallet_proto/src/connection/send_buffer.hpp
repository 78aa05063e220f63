#pragma once

// The bytes of one send stream from the first unacknowledged byte on: what to send next
// (lost ranges before new data), the copy into the packet, and the release of acknowledged
// bytes as soon as they are contiguous from the start. Written bytes are copied once, into
// fixed-size blocks; frames are written from the blocks straight into the packet buffer.
// Released blocks go back to a pool shared by the connection's streams, so a stream in
// steady state (writes in, acknowledgements out) allocates nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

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

// Storage blocks of the send buffers of one connection. Idle blocks are kept up to a bound
// (what a burst of acknowledgements frees is taken again by the next writes) and trimmed
// when the connection has nothing left unacknowledged, so a quiet connection holds none.
// Trimmed blocks go to a small stock of the thread's, which the next pool that needs a
// block takes from first: a connection that writes after a quiet spell reuses one instead of
// allocating, and no connection keeps one for itself while it is quiet.
class BlockPool {
public:
    static constexpr std::size_t kBlockSize = 4096;
    // Blocks kept for reuse while the connection has bytes in flight: enough for the default
    // send window, so that a sender streaming at its window takes back the blocks its
    // acknowledged bytes gave up instead of freeing and allocating one per 4 KiB. A quiet
    // connection trims them (`trim`).
    static constexpr std::size_t kMaxIdle = 2560;
    using Block = std::unique_ptr<std::uint8_t[]>;

    [[nodiscard]] Block take();
    void give(Block block) noexcept;
    // Gives up idle blocks beyond `keep` (to the thread's stock while it has room); with
    // `keep` 0 the list's own storage goes too.
    void trim(std::size_t keep) noexcept;
    [[nodiscard]] std::size_t idle() const noexcept { return idle_.size(); }

private:
    static constexpr std::size_t kInitialIdleCapacity = 64;
    std::vector<Block> idle_;
};

class SendBuffer {
public:
    // A buffer of its own pool unless it is given the connection's.
    explicit SendBuffer(std::shared_ptr<BlockPool> pool = {});
    SendBuffer(SendBuffer&&) noexcept = default;
    SendBuffer& operator=(SendBuffer&&) = delete;
    ~SendBuffer();

    // Appends a copy of the written bytes.
    void write(std::span<const std::uint8_t> data);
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
    // Storage blocks held, for the memory bound.
    [[nodiscard]] std::size_t blocks() const noexcept { return blocks_.size(); }

private:
    static constexpr std::size_t kBlockSize = BlockPool::kBlockSize;

    // Drops the first n unacknowledged bytes.
    void release(std::uint64_t n);

    std::shared_ptr<BlockPool> pool_;
    // The held bytes, from `head_` in the first block on, `unacked_len_` long.
    util::Ring<BlockPool::Block> blocks_;
    std::size_t head_ = 0;
    std::uint64_t unacked_len_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t unsent_ = 0;
    OffsetRanges acked_;
    OffsetRanges to_resend_;
};

}  // namespace hallet_proto::connection::send_buffer

#include "hallet_proto/connection/send_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "common/logging/log.hpp"
#include "common/thread_stock/thread_stock.hpp"
#include "hallet_proto/varint.hpp"

namespace hallet_proto::connection::send_buffer {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::connection::send_buffer";

// Blocks kept per thread for the pools that run dry: up to 4 MiB. A sender whose writes come
// as its data arrives (a relay, a server streaming what it produces) has everything it sent
// acknowledged many times a second, and each time its pool gives every block up; a stock that
// holds a whole flight hands them back on the next writes, where the heap would free and
// allocate one per 4 KiB. A larger burst takes the rest of its blocks from the heap.
struct SpareBlocksTag {};
using SpareBlocks = kestrune::common::thread_stock::ThreadStock<SpareBlocksTag, BlockPool::Block, 1024>;

}  // namespace

BlockPool::Block BlockPool::take() {
    if (!idle_.empty()) {
        Block block = std::move(idle_.back());
        idle_.pop_back();
        return block;
    }
    if (std::optional<Block> spare = SpareBlocks::take()) return std::move(*spare);
    return std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize);
}

void BlockPool::give(Block block) noexcept {
    if (idle_.size() >= kMaxIdle) return;
    try {
        // Room for a burst's first acknowledgements at once, not grown one block at a time.
        if (idle_.capacity() == 0) idle_.reserve(kInitialIdleCapacity);
        idle_.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
        // No room to keep it: the block is freed instead.
    }
}

void BlockPool::trim(std::size_t keep) noexcept {
    while (idle_.size() > keep) {
        (void)SpareBlocks::give(idle_.back());  // freed with its slot when the stock is full
        idle_.pop_back();
    }
    if (keep == 0) idle_ = std::vector<Block>();
}

SendBuffer::SendBuffer(std::shared_ptr<BlockPool> pool)
    : pool_(pool ? std::move(pool) : std::make_shared<BlockPool>()) {}

SendBuffer::~SendBuffer() {
    if (!pool_) return;  // moved from
    while (!blocks_.empty()) pool_->give(blocks_.pop_front());
}

void SendBuffer::write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const std::size_t end = head_ + static_cast<std::size_t>(unacked_len_);
        if (end == blocks_.size() * kBlockSize) blocks_.push_back(pool_->take());
        const std::size_t at = end % kBlockSize;
        const std::size_t n = std::min(kBlockSize - at, data.size());
        // memmove, not memcpy: knowing n <= 4096, g++ inlines memcpy as `rep movsq`, which
        // costs twice the library's vector copy on 1200-byte writes.
        std::memmove(blocks_[end / kBlockSize].get() + at, data.data(), n);
        unacked_len_ += n;
        offset_ += n;
        data = data.subspan(n);
    }
}

Transmit SendBuffer::poll_transmit(std::size_t max_len) {
    const auto resend = to_resend_.pop_min();
    const Range range = resend.value_or(Range{unsent_, offset_});
    std::uint64_t room = max_len;
    if (range.start != 0) room -= std::min<std::uint64_t>(room, varint::size_of(range.start));
    const bool encode_length = range.end - range.start < room;
    if (encode_length) room -= std::min<std::uint64_t>(room, 8);
    const std::uint64_t new_end = std::min(
        range.end, room > std::numeric_limits<std::uint64_t>::max() - range.start ? range.end : range.start + room);
    if (resend) {
        to_resend_.insert(Range{new_end, range.end});
    } else {
        unsent_ = new_end;
    }
    return Transmit{Range{range.start, new_end}, encode_length};
}

void SendBuffer::get(Range range, util::BytesMut& out) const {
    const std::uint64_t base = offset_ - unacked_len_;
    if (range.start < base || range.end > offset_ || range.start > range.end) {
        KLOG_FATAL("SendBuffer::get [{}, {}) outside the held bytes [{}, {})", range.start, range.end, base, offset_);
    }
    std::size_t at = head_ + static_cast<std::size_t>(range.start - base);
    std::size_t left = static_cast<std::size_t>(range.end - range.start);
    while (left > 0) {
        const std::size_t in_block = at % kBlockSize;
        const std::size_t n = std::min(kBlockSize - in_block, left);
        out.put(std::span<const std::uint8_t>(blocks_[at / kBlockSize].get() + in_block, n));
        at += n;
        left -= n;
    }
}

void SendBuffer::ack(Range range) {
    const std::uint64_t base = offset_ - unacked_len_;
    range.start = std::max(range.start, base);
    range.end = std::max(range.end, base);
    if (range.start > base) {
        acked_.insert(range);  // waits until the bytes before it are acknowledged
        return;
    }
    // The common case, in order: released at once, the set is only looked at.
    release(range.end - base);
    while (const auto first = acked_.min()) {
        const std::uint64_t now_base = offset_ - unacked_len_;
        if (first->start > now_base) break;
        (void)acked_.pop_min();
        if (first->end > now_base) release(first->end - now_base);
    }
    // A lost copy of bytes another copy delivered: released bytes are never sent again.
    const std::uint64_t new_base = offset_ - unacked_len_;
    while (const auto lost = to_resend_.min()) {
        if (lost->start >= new_base) break;
        (void)to_resend_.pop_min();
        if (lost->end > new_base) to_resend_.insert(Range{new_base, lost->end});
    }
}

void SendBuffer::retransmit(Range range) {
    range.start = std::max(range.start, offset_ - unacked_len_);
    to_resend_.insert(range);
}

void SendBuffer::release(std::uint64_t n) {
    if (n > unacked_len_) KLOG_FATAL("Expected buffered data");
    unacked_len_ -= n;
    head_ += static_cast<std::size_t>(n);
    while (head_ >= kBlockSize || (unacked_len_ == 0 && !blocks_.empty())) {
        pool_->give(blocks_.pop_front());
        head_ = head_ >= kBlockSize ? head_ - kBlockSize : 0;
    }
    if (unacked_len_ == 0) head_ = 0;
    // A long-lived stream keeps no memory of a past burst.
    if (blocks_.capacity() > 64 && 4 * blocks_.size() < blocks_.capacity()) blocks_.shrink();
}

}  // namespace hallet_proto::connection::send_buffer

#include "hallet_proto/connection/send_buffer.hpp"

#include <algorithm>
#include <limits>

#include "common/logging/log.hpp"
#include "hallet_proto/varint.hpp"

namespace hallet_proto::connection::send_buffer {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::connection::send_buffer";
}

void SendBuffer::write(util::Bytes data) {
    if (data.empty()) return;
    unacked_len_ += data.size();
    offset_ += data.size();
    segments_.push_back(std::move(data));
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
    std::uint64_t segment_start = offset_ - unacked_len_;
    if (range.start < segment_start || range.end > offset_) {
        KLOG_FATAL("SendBuffer::get [{}, {}) outside the held bytes [{}, {})", range.start, range.end, segment_start,
                   offset_);
    }
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const util::Bytes& segment = segments_[i];
        const std::uint64_t segment_end = segment_start + segment.size();
        if (segment_end > range.start && segment_start < range.end) {
            const std::uint64_t from = std::max(range.start, segment_start) - segment_start;
            const std::uint64_t to = std::min(range.end, segment_end) - segment_start;
            out.put(segment.span().subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
        }
        if (segment_end >= range.end) break;
        segment_start = segment_end;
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
    unacked_len_ -= n;
    while (n > 0) {
        if (segments_.empty()) KLOG_FATAL("Expected buffered data");
        util::Bytes& front = segments_.front();
        if (front.size() <= n) {
            n -= front.size();
            (void)segments_.pop_front();
            // A long-lived stream keeps no memory of a past burst.
            if (segments_.capacity() > 64 && 4 * segments_.size() < segments_.capacity()) segments_.shrink();
        } else {
            front.advance(static_cast<std::size_t>(n));
            n = 0;
        }
    }
}

}  // namespace hallet_proto::connection::send_buffer

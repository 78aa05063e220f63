/*
 * Keeps the receive side of one stream: how far the peer has sent, where the stream ends, and
 * whether it was reset or stopped. Data and resets are first checked against the final size, the
 * stream's limit and the limit the caller passes in, and state changes only once those checks
 * pass. Accepted bytes go to the assembler, whose read position then decides when the stream is
 * finished and when more credit is due.
 */
#include "hallet_proto/connection/streams/recv.hpp"

#include <algorithm>

#include "common/logging/log.hpp"

namespace hallet_proto::connection::streams::recv {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::connection::streams::recv";
constexpr std::uint64_t kMaxOffset = std::uint64_t{1} << 62;

transport_error::Error error(transport_error::Code code, std::string reason = {}) {
    return transport_error::Error(code, std::move(reason));
}
}  // namespace

Result Recv::credit_consumed_by(std::uint64_t offset, std::uint64_t received, std::uint64_t max_data) const {
    // Only bytes beyond the highest offset seen cost credit, so resent data is free: with `end_`
    // at 100, a frame ending at 150 costs 50, and one ending at 80 costs 0.
    const std::uint64_t new_bytes = offset > end_ ? offset - end_ : 0;
    // Written so that neither side can wrap: `received` never exceeds `max_data`.
    if (offset > stream_max_data_ || received > max_data || new_bytes > max_data - received) {
        KLOG_DEBUG({{"received", received},
                    {"new_bytes", new_bytes},
                    {"max_data", max_data},
                    {"offset", offset},
                    {"stream_max_data", stream_max_data_}},
                   "flow control error");
        return std::unexpected(error(transport_error::Code::FLOW_CONTROL_ERROR));
    }
    return new_bytes;
}

std::expected<Ingested, transport_error::Error> Recv::ingest(const frame::Stream& frame, std::uint64_t payload_len,
                                                             std::uint64_t received, std::uint64_t max_data) {
    // The decoder keeps offset and length below 2^62 each, so the sum cannot wrap.
    const std::uint64_t frame_end = frame.offset + frame.data.size();
    if (frame_end >= kMaxOffset) {
        return std::unexpected(error(transport_error::Code::FLOW_CONTROL_ERROR, "maximum stream offset too large"));
    }
    // Once the end is known, no data may pass it and a repeated FIN must name the same offset.
    // Until then, a FIN may not fall below data already seen: with `end_` at 100, a FIN at 80 is
    // refused.
    if (final_size_) {
        if (frame_end > *final_size_ || (frame.fin && frame_end != *final_size_)) {
            KLOG_DEBUG({{"end", frame_end}, {"final_offset", *final_size_}}, "final size error");
            return std::unexpected(error(transport_error::Code::FINAL_SIZE_ERROR));
        }
    } else if (frame.fin && frame_end < end_) {
        return std::unexpected(error(transport_error::Code::FINAL_SIZE_ERROR));
    }
    auto new_bytes = credit_consumed_by(frame_end, received, max_data);
    if (!new_bytes) return std::unexpected(std::move(new_bytes.error()));

    if (frame.fin && !stopped_) final_size_ = frame_end;
    // Frames can arrive out of order, so an earlier one must not lower the mark.
    end_ = std::max(end_, frame_end);
    if (stopped_) return Ingested{*new_bytes, frame.fin};
    assembler_.insert(frame.offset, frame.data, payload_len);
    return Ingested{*new_bytes, false};
}

std::expected<bool, transport_error::Error> Recv::reset(VarInt error_code, std::uint64_t final_offset,
                                                        std::uint64_t received, std::uint64_t max_data) {
    if (final_size_) {
        if (final_offset != *final_size_) {
            return std::unexpected(error(transport_error::Code::FINAL_SIZE_ERROR, "inconsistent value"));
        }
    } else if (end_ > final_offset) {
        return std::unexpected(error(transport_error::Code::FINAL_SIZE_ERROR, "lower than high water mark"));
    }
    auto credit = credit_consumed_by(final_offset, received, max_data);
    if (!credit) return std::unexpected(std::move(credit.error()));
    // A repeated reset with the same final size is no error; the first error code stays.
    if (reset_code_) return false;
    final_size_ = final_offset;
    reset_code_ = error_code;
    assembler_.clear();
    return true;
}

std::uint64_t Recv::stop() {
    stopped_ = true;
    assembler_.clear();
    return end_ - assembler_.bytes_read();
}

bool Recv::is_finished() const noexcept {
    // A FIN may arrive before a gap is filled, so knowing the final size is not enough: the reader
    // must have consumed everything up to it.
    return !reset_code_ && final_size_ && *final_size_ == end_ && *final_size_ == assembler_.bytes_read();
}

bool Recv::wants_max_stream_data(std::uint64_t window) const noexcept {
    if (reset_code_ || final_size_ || stopped_) return false;
    // Waits until the limit would rise by an eighth of the window, sparing an update for every
    // small read: with window and limit both 800, 99 bytes read are too few and 100 are enough.
    return assembler_.bytes_read() + window - stream_max_data_ >= window / 8;
}

std::uint64_t Recv::take_max_stream_data(std::uint64_t window) noexcept {
    // Later frames are checked against this new limit, so the returned value is the one to
    // announce to the peer.
    stream_max_data_ = assembler_.bytes_read() + window;
    return stream_max_data_;
}

}  // namespace hallet_proto::connection::streams::recv

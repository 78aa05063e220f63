/*
 * Bounds, queues and encodes the datagrams of one connection. `send` checks a payload against the
 * limits and puts it at the back of `outgoing_`, from whose front `write` takes it into a packet;
 * `received` and `pop_inbound` do the same for `inbound_`. Each queue has a byte total beside it
 * that must change with every push and pop, because the size bounds are tested against the total.
 */
#include "hallet_proto/connection/datagrams.hpp"

#include "common/logging/log.hpp"
#include "hallet_proto/frame.hpp"
#include "hallet_proto/varint.hpp"

namespace hallet_proto::connection::datagrams {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::connection::datagrams";
// Frame type and a length field at its largest.
constexpr std::uint64_t kFrameOverhead = 9;

// One type byte, the length as a varint, then the payload: 100 bytes need a 2-byte length, so 103
// in all.
std::size_t frame_size(const util::Bytes& payload) { return 1 + varint::size_of(payload.size()) + payload.size(); }
}  // namespace

std::optional<std::uint64_t> max_size(std::optional<std::uint64_t> peer_max_frame_size, std::uint64_t mtu,
                                      std::size_t remote_cid_len, std::size_t tag_len) noexcept {
    if (!peer_max_frame_size) return std::nullopt;
    // Subtracting the smaller value stops at zero instead of wrapping: a peer limit of 5 gives 5 -
    // 5 = 0.
    const std::uint64_t peer_limit = *peer_max_frame_size - std::min(*peer_max_frame_size, kFrameOverhead);
    // A short header: the first byte, a packet number of up to 4 bytes, the connection id.
    const std::uint64_t overhead = 1 + 4 + remote_cid_len + tag_len + kFrameOverhead;
    // With an mtu of 1200, an 8-byte id and a 16-byte tag the overhead is 38, which leaves 1162.
    const std::uint64_t path_limit = mtu - std::min(mtu, overhead);
    return std::min(peer_limit, path_limit);
}

std::expected<void, SendDatagramError> Datagrams::send(util::Bytes payload, bool drop) {
    if (!limits_.receive_buffer_size) return std::unexpected(SendDatagramError{SendErrorKind::Disabled, {}});
    if (!limits_.max_size) return std::unexpected(SendDatagramError{SendErrorKind::UnsupportedByPeer, {}});
    if (payload.size() > *limits_.max_size) return std::unexpected(SendDatagramError{SendErrorKind::TooLarge, {}});
    if (drop) {
        // With a buffer of 1000 and 900 queued, a 300-byte payload drops nothing and makes 1200;
        // the next send then drops until at most 1000 remain.
        while (!state_.outgoing_.empty() && (state_.outgoing_total_ > limits_.send_buffer_size ||
                                             state_.outgoing_.size() >= max_queued(limits_.send_buffer_size))) {
            const util::Bytes oldest = state_.outgoing_.pop_front();
            KLOG_TRACE({{"len", oldest.size()}}, "dropping outgoing datagram");
            state_.outgoing_total_ -= oldest.size();
        }
    } else if (state_.outgoing_total_ + payload.size() > limits_.send_buffer_size ||
               state_.outgoing_.size() >= max_queued(limits_.send_buffer_size)) {
        // Remembered until `take_writer_unblocked` reads it; the payload goes back to the caller
        // for another try.
        state_.writer_blocked_ = true;
        return std::unexpected(SendDatagramError{SendErrorKind::SendBufferFull, std::move(payload)});
    }
    state_.outgoing_total_ += payload.size();
    state_.outgoing_.push_back(std::move(payload));
    return {};
}

std::optional<util::Bytes> DatagramState::pop_inbound() {
    if (inbound_.empty()) return std::nullopt;
    util::Bytes oldest = inbound_.pop_front();
    inbound_bytes_ -= oldest.size();
    return oldest;
}

std::expected<bool, transport_error::Error> DatagramState::received(util::Bytes payload,
                                                                    std::optional<std::uint64_t> window) {
    if (!window) {
        return std::unexpected(
            transport_error::Error(transport_error::Code::PROTOCOL_VIOLATION, "unexpected DATAGRAM frame"));
    }
    // Without this check the loop below could empty the queue and still lack room.
    if (payload.size() > *window) {
        return std::unexpected(transport_error::Error(transport_error::Code::PROTOCOL_VIOLATION, "oversized datagram"));
    }
    // Read before the eviction, so a queue emptied only to make room does not report a new
    // transition.
    const bool was_empty = inbound_bytes_ == 0;
    while (!inbound_.empty() && (payload.size() + inbound_bytes_ > *window || inbound_.size() >= max_queued(*window))) {
        KLOG_DEBUG("dropping stale datagram");
        (void)pop_inbound();
    }
    inbound_bytes_ += payload.size();
    inbound_.push_back(std::move(payload));
    return was_empty;
}

std::optional<std::size_t> DatagramState::head_frame_size() const noexcept {
    if (outgoing_.empty()) return std::nullopt;
    return frame_size(outgoing_.front());
}

bool DatagramState::write(util::BytesMut& buf, std::size_t max_end) {
    if (outgoing_.empty()) return false;
    // `max_end` is a position in `buf`, not the room left: at size 1100 a 103-byte frame needs
    // 1203.
    if (buf.size() + frame_size(outgoing_.front()) > max_end) return false;
    util::Bytes payload = outgoing_.pop_front();
    KLOG_TRACE({{"len", payload.size()}}, "DATAGRAM");
    outgoing_total_ -= payload.size();
    frame::Datagram{std::move(payload)}.encode(buf);
    return true;
}

// Reading clears the flag, so one blocked spell is reported once. The queue is not looked at: the
// caller picks the moment.
bool DatagramState::take_writer_unblocked() noexcept {
    const bool was = writer_blocked_;
    writer_blocked_ = false;
    return was;
}

void DatagramState::drop_too_large(std::uint64_t max) {
    // The predicate also corrects the byte total, so it must run exactly once per payload.
    outgoing_.erase_if([&](const util::Bytes& payload) {
        if (payload.size() <= max) return false;
        KLOG_TRACE("dropping {} byte datagram violating {} byte limit", payload.size(), max);
        outgoing_total_ -= payload.size();
        return true;
    });
}

}  // namespace hallet_proto::connection::datagrams

/*
 * Tracks which of the peer's connection ids is in use and turns a switch to another one into a
 * range of sequences to retire. insert files an announced id and may push the active position
 * forward; next moves it forward on request. Both advance cursor_ and offset_ by the same
 * distance, the cursor modulo kLen, so the slot at the cursor keeps matching sequence offset_.
 */
#include "hallet_proto/cid_queue.hpp"

#include <algorithm>

#include "common/logging/log.hpp"

namespace hallet_proto::cid_queue {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::cid_queue";
}  // namespace

std::expected<void, transport_error::Error> queue_retirements(SeqRange range, std::vector<std::uint64_t>& pending,
                                                              std::size_t in_flight) {
    const std::uint64_t count = range.end > range.start ? range.end - range.start : 0;
    // count is tested first so that the subtraction cannot wrap. With 47 queued or in flight a
    // range of 3 passes, since 47 > 47 is false; with 48 it is refused before anything is
    // appended.
    if (count > kMaxPendingRetirements || pending.size() + in_flight > kMaxPendingRetirements - count) {
        return std::unexpected(
            transport_error::Error(transport_error::Code::CONNECTION_ID_LIMIT_ERROR, "queued too many retired CIDs"));
    }
    for (std::uint64_t seq = range.start; seq < range.end; ++seq) pending.push_back(seq);
    return {};
}

CidQueue::CidQueue(const shared::ConnectionId& first) noexcept { buffer_[0] = Slot{first, std::nullopt}; }

const CidQueue::Slot& CidQueue::active_slot() const noexcept {
    if (!buffer_[cursor_]) KLOG_FATAL("the active peer connection id slot is empty");
    return *buffer_[cursor_];
}

const shared::ConnectionId& CidQueue::active() const noexcept { return active_slot().id; }

// offset_ stays as it is, so the new id takes over the sequence of the old one.
void CidQueue::replace_active(const shared::ConnectionId& id) noexcept { buffer_[cursor_] = Slot{id, std::nullopt}; }

std::optional<frame::ResetTokenBytes> CidQueue::active_reset_token() const noexcept {
    return active_slot().reset_token;
}

// The result is a distance and not an index because callers add it to both cursor_ and offset_.
std::optional<std::size_t> CidQueue::find_from(std::size_t from) const noexcept {
    for (std::size_t i = from; i < kLen; ++i) {
        if (buffer_[(cursor_ + i) % kLen]) return i;
    }
    return std::nullopt;
}

std::expected<std::optional<Rotation>, InsertError> CidQueue::insert(const frame::NewConnectionId& frame) {
    // The frame decoder refuses a Retire Prior To above the frame's own sequence.
    if (frame.retire_prior_to > frame.sequence) KLOG_FATAL("NEW_CONNECTION_ID retires its own id");
    if (frame.sequence < offset_) return std::unexpected(InsertError::Retired);
    const std::uint64_t retired = frame.retire_prior_to > offset_ ? frame.retire_prior_to - offset_ : 0;
    // Written so that a Retire Prior To near 2^62 cannot wrap: the frame is acceptable when
    // its id lands within the five slots after the retirement.
    const std::uint64_t ahead = frame.sequence - offset_;
    // With offset_ 10 and Retire Prior To 13, sequence 17 is 7 ahead and passes (2 < 3), while 18
    // is refused (3 >= 3).
    if (ahead >= kLen && ahead - kLen >= retired) return std::unexpected(InsertError::ExceedsLimit);

    const auto cleared = static_cast<std::size_t>(std::min<std::uint64_t>(retired, kLen));
    // Clearing must come before storing: in that example sequence 17 goes into the slot that held
    // 12.
    for (std::size_t i = 0; i < cleared; ++i) buffer_[(cursor_ + i) % kLen].reset();
    // The slot is (sequence - offset) mod 5 from the cursor; reduced first so it cannot overflow.
    const auto index = static_cast<std::size_t>((cursor_ + ahead % kLen) % kLen);
    buffer_[index] = Slot{frame.id, frame.reset_token};
    if (retired == 0) return std::nullopt;

    cursor_ = static_cast<std::uint8_t>((cursor_ + retired % kLen) % kLen);
    // The id numbered Retire Prior To may not have arrived, so the cursor goes on to the first
    // filled slot; the id just stored guarantees that there is one.
    const std::optional<std::size_t> moved = find_from(0);
    if (!moved) KLOG_FATAL("no peer connection id left after a retirement");
    cursor_ = static_cast<std::uint8_t>((cursor_ + *moved) % kLen);
    const std::uint64_t start = offset_;
    // Going from offset 3 to 20 reports only [3, 8), the five sequences the ring could hold.
    offset_ = frame.retire_prior_to + *moved;
    const std::optional<frame::ResetTokenBytes> token = active_slot().reset_token;
    if (!token) KLOG_FATAL("a peer connection id without reset token became active");
    // Ids beyond start + 5 never arrived; they are retired if they arrive later.
    return Rotation{{start, std::min(offset_, start + kLen)}, *token};
}

std::optional<Rotation> CidQueue::next() {
    const std::optional<std::size_t> distance = find_from(1);
    if (!distance) return std::nullopt;
    // Left filled, this slot would later be taken for a sequence five higher.
    buffer_[cursor_].reset();
    const std::uint64_t start = offset_;
    // Gaps are retired too: from offset 4 with the next id two slots on, the range is [4, 6).
    offset_ += *distance;
    cursor_ = static_cast<std::uint8_t>((cursor_ + *distance) % kLen);
    const std::optional<frame::ResetTokenBytes> token = active_slot().reset_token;
    if (!token) KLOG_FATAL("a peer connection id without reset token became active");
    return Rotation{{start, offset_}, *token};
}

}  // namespace hallet_proto::cid_queue

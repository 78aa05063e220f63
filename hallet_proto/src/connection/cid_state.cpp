/*
 * Tracks the connection's own ids from issue to retirement by sequence number alone. The
 * constructor and new_cids put sequences into a sorted active list and leave an expiry record for
 * the highest of each batch. When the timer fires, on_cid_timeout consumes the oldest record and
 * may raise Retire Prior To; on_cid_retirement then takes out what the peer gives up. Batches must
 * arrive in ascending order, since both the records and the range checks rely on it.
 */
#include "hallet_proto/connection/cid_state.hpp"

#include <algorithm>
#include <limits>

#include "common/logging/log.hpp"

namespace hallet_proto::connection::cid_state {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::connection::cid_state";
}  // namespace

std::uint64_t first_cids_to_issue(std::size_t cid_len, std::uint64_t peer_active_cid_limit) noexcept {
    // A limit below 2 is refused with the peer's parameters; 0 or 1 would still ask for none.
    if (cid_len == 0 || peer_active_cid_limit < 2) return 0;
    // The handshake id takes one place: a limit of 5 asks for 4 more, a limit of 20 is capped at 8
    // and asks for 7.
    return std::min(peer_active_cid_limit, kLocalCidCount) - 1;
}

CidState::CidState(std::size_t cid_len, std::optional<util::Duration> cid_lifetime, util::Instant now,
                   std::uint64_t issued)
    : issued_(issued), cid_len_(cid_len), cid_lifetime_(cid_lifetime) {
    for (std::uint64_t seq = 0; seq < issued; ++seq) {
        add_active(seq);
        track_lifetime(seq, now);
    }
}

void CidState::track_lifetime(std::uint64_t sequence, util::Instant now) {
    if (!cid_lifetime_) return;
    // An expiry beyond the clock's range is no expiry at all.
    if (now.as_nanos() > std::numeric_limits<std::uint64_t>::max() - cid_lifetime_->as_nanos()) return;
    const util::Instant expires = now + *cid_lifetime_;
    // Ids with the same expiry share one record holding the highest sequence: two handshake ids
    // leave a single record for sequence 1.
    if (!retire_timestamp_.empty() && retire_timestamp_.back().time == expires) {
        retire_timestamp_.back().sequence = sequence;
        return;
    }
    retire_timestamp_.push_back({sequence, expires});
}

std::optional<util::Instant> CidState::next_timeout() const {
    if (retire_timestamp_.empty()) return std::nullopt;
    const Expiry& first = retire_timestamp_.front();
    KLOG_TRACE("CID {} will expire at {}", first.sequence, util::Duration::from_nanos(first.time.as_nanos()));
    return first.time;
}

void CidState::add_active(std::uint64_t sequence) {
    const auto it = std::lower_bound(active_seq_.begin(), active_seq_.end(), sequence);
    // A sequence already present is not inserted twice, so the list's size is the true active
    // count.
    if (it == active_seq_.end() || *it != sequence) active_seq_.insert(it, sequence);
}

bool CidState::is_active(std::uint64_t sequence) const noexcept {
    return std::binary_search(active_seq_.begin(), active_seq_.end(), sequence);
}

// The range is half-open, so equal bounds hold nothing.
bool CidState::any_active_in(std::uint64_t from, std::uint64_t to) const noexcept {
    const auto it = std::lower_bound(active_seq_.begin(), active_seq_.end(), from);
    return it != active_seq_.end() && *it < to;
}

bool CidState::on_cid_timeout() {
    // Looks at the last raise, before the bounds below move.
    const bool unretired = any_active_in(prev_retire_seq_, retire_seq_);
    std::optional<Expiry> expired;
    if (!retire_timestamp_.empty()) {
        // The record is used up even if the raise is withheld; a later record has a higher
        // sequence, so its raise covers this one too.
        expired = retire_timestamp_.front();
        retire_timestamp_.erase(retire_timestamp_.begin());
    }
    // Retire Prior To is not raised again before the peer retired everything the last
    // value asked for.
    if (unretired) return false;
    prev_retire_seq_ = retire_seq_;
    if (!expired) return false;
    // With both bounds at 0 and a record for sequence 1, the new value is 2, and a frame is due if
    // 0 or 1 is still active.
    retire_seq_ = expired->sequence + 1;
    return any_active_in(prev_retire_seq_, retire_seq_);
}

void CidState::new_cids(std::span<const IssuedCid> ids, util::Instant now) {
    if (ids.empty()) return;
    issued_ += ids.size();
    for (const IssuedCid& cid : ids) add_active(cid.sequence);
    // One call covers the whole batch, as its ids share `now` and therefore their expiry.
    track_lifetime(ids.back().sequence, now);
}

std::expected<bool, transport_error::Error> CidState::on_cid_retirement(std::uint64_t sequence, std::uint64_t limit) {
    using transport_error::Code;
    if (cid_len_ == 0) {
        return std::unexpected(
            transport_error::Error(Code::PROTOCOL_VIOLATION, "RETIRE_CONNECTION_ID when CIDs aren't in use"));
    }
    if (sequence >= issued_) {
        KLOG_DEBUG({{"sequence", sequence}}, "got RETIRE_CONNECTION_ID for unissued sequence number");
        return std::unexpected(
            transport_error::Error(Code::PROTOCOL_VIOLATION, "RETIRE_CONNECTION_ID for unissued sequence number"));
    }
    const auto it = std::lower_bound(active_seq_.begin(), active_seq_.end(), sequence);
    // A repeated retirement of an issued id finds nothing and is no error.
    if (it != active_seq_.end() && *it == sequence) active_seq_.erase(it);
    // Counted after the removal: with a limit of 8 and 8 active, retiring one leaves 7 and allows
    // another.
    return active_seq_.size() < limit;
}

}  // namespace hallet_proto::connection::cid_state

/*
 * Finds the largest datagram size a path carries with one probe at a time, and falls back to the
 * minimum when losses suggest that large packets no longer get through. poll_transmit turns the
 * initial phase or an expired wait into a search and hands out a size; on_acked or on_probe_lost
 * settles that probe, and the next poll narrows the bounds until the remaining step is too small.
 * Ordinary losses feed the detector in packet-number order, and black_hole_detected has to follow
 * them to judge the last burst. A detected black hole ends a running search and starts a cooldown.
 */
#include "hallet_proto/connection/mtu_discovery.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "common/logging/log.hpp"

namespace hallet_proto::connection::mtu_discovery {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::connection::mtu_discovery";
}  // namespace

BlackHoleDetector::BlackHoleDetector(std::uint16_t min_mtu) noexcept
    : largest_acked_size_(min_mtu), min_mtu_(min_mtu) {}

void BlackHoleDetector::on_non_probe_lost(std::uint64_t packet_number, std::uint16_t size) noexcept {
    // Only consecutive numbers form one burst: losses of 5, 6 and 8 close a burst at 6 and open
    // another at 8.
    if (burst_ && packet_number != burst_->last_packet + 1) finish_burst();
    if (burst_) {
        // The smallest size is what counts, because a single lost packet of minimum size already
        // makes the burst ordinary loss.
        burst_ = Burst{packet_number, std::min(burst_->smallest_size, size)};
    } else {
        burst_ = Burst{packet_number, size};
    }
}

void BlackHoleDetector::on_probe_acked(std::uint64_t packet_number, std::uint16_t size) noexcept {
    suspicious_count_ = 0;
    largest_acked_size_ = size;
    last_large_acked_packet_ = packet_number;
}

void BlackHoleDetector::on_non_probe_acked(std::uint64_t packet_number, std::uint16_t size) noexcept {
    // A packet as large as the largest carried so far is fresh proof too: without it, every
    // burst after the probe that raised the MTU would look like a drop of the path MTU.
    if (size < largest_acked_size_) return;
    largest_acked_size_ = size;
    last_large_acked_packet_ = std::max(last_large_acked_packet_, packet_number);
    // A burst of packets no larger than one the path just carried is not an MTU drop.
    const auto end = std::remove_if(suspicious_.begin(),
                                    suspicious_.begin() + static_cast<std::ptrdiff_t>(suspicious_count_),
                                    [size](std::uint16_t smallest) { return smallest <= size; });
    // The kept sizes are packed at the front. With 1400 and 1300 kept, an acknowledged packet of
    // 1350 leaves only 1400.
    suspicious_count_ = static_cast<std::size_t>(end - suspicious_.begin());
}

void BlackHoleDetector::finish_burst() noexcept {
    // Empties burst_ before any of the returns below, so a burst is judged once.
    const auto burst = std::exchange(burst_, std::nullopt);
    if (!burst) return;
    // Every path carries the minimum MTU: losing packets that small is loss, not an MTU drop.
    if (burst->smallest_size <= min_mtu_) return;
    // A later packet at least as large got through, so the path still carries this size.
    if (burst->last_packet < last_large_acked_packet_ && burst->smallest_size <= largest_acked_size_) return;
    // The burst is newer than the last proof, so the proven size no longer holds. After the reset,
    // smaller packets above the minimum count as fresh proof again.
    if (burst->last_packet > last_large_acked_packet_) largest_acked_size_ = min_mtu_;
    // The array has one slot more than the threshold, so a count of 3 still writes the fourth and
    // last slot.
    if (suspicious_count_ <= kBlackHoleThreshold) {
        suspicious_[suspicious_count_++] = burst->smallest_size;
        return;
    }
    // Full: the burst displaces the weakest evidence, if it is stronger.
    auto* weakest = std::min_element(suspicious_.begin(), suspicious_.end());
    if (burst->smallest_size > *weakest) *weakest = burst->smallest_size;
}

bool BlackHoleDetector::black_hole_detected() noexcept {
    finish_burst();
    // Three kept bursts are not enough, the fourth is. Fewer stay kept for the next call.
    if (suspicious_count_ <= kBlackHoleThreshold) return false;
    suspicious_count_ = 0;
    return true;
}

MtuDiscovery::MtuDiscovery(std::uint16_t path_mtu, std::uint16_t min_mtu, std::optional<std::uint16_t> peer_max_payload,
                           const std::optional<config::MtuDiscoveryConfig>& config) noexcept
    : current_mtu_(path_mtu), min_mtu_(min_mtu), black_hole_(min_mtu) {
    if (config) enabled_ = Enabled{Initial{}, kDefaultPeerMaxPayload, *config};
    if (peer_max_payload) apply_peer_max_payload(*peer_max_payload);
}

void MtuDiscovery::apply_peer_max_payload(std::uint16_t value) noexcept {
    current_mtu_ = std::min(current_mtu_, value);
    if (enabled_) enabled_->peer_max_payload = value;
}

std::optional<std::uint16_t> MtuDiscovery::poll_transmit(util::Instant now, std::uint64_t next_packet_number) noexcept {
    if (!enabled_) return std::nullopt;
    auto& phase = enabled_->phase;
    // Only an unexpired wait stops here. The initial phase and an expired wait both start a new
    // search below.
    if (const auto* complete = std::get_if<Complete>(&phase); complete && now < complete->next_activation) {
        return std::nullopt;
    }
    if (!std::holds_alternative<Search>(phase)) {
        const std::uint16_t peer_max = enabled_->peer_max_payload;
        // Taking the smaller value keeps the lower limit of the clamp from exceeding its upper
        // limit, which std::clamp requires.
        const std::uint16_t lower = std::min(current_mtu_, peer_max);
        const std::uint16_t upper = std::clamp(enabled_->config.upper_bound, lower, peer_max);
        // A minimum change of 0 would let the search probe its confirmed size forever.
        const std::uint16_t minimum_change = std::max<std::uint16_t>(enabled_->config.minimum_change, 1);
        phase = Search{lower, upper, minimum_change, lower, std::nullopt, 0};
    }
    auto& search = std::get<Search>(phase);
    if (search.probe_packet) return std::nullopt;
    // The first and second loss send the same size again in a new packet. The third goes on to
    // next_probe, which gives the size up.
    if (search.probe_losses > 0 && search.probe_losses < kMaxProbeTransmissions) {
        search.probe_packet = next_packet_number;
        return search.last_probed;
    }
    return next_probe(search, now, next_packet_number);
}

std::optional<std::uint16_t> MtuDiscovery::next_probe(Search& search, util::Instant now,
                                                      std::uint64_t next_packet_number) noexcept {
    // No losses means the last size was acknowledged, or is the starting size, so it becomes the
    // lower bound. Otherwise the upper bound drops to just below it.
    if (search.probe_losses == 0) {
        search.lower_bound = search.last_probed;
    } else {
        search.probe_losses = 0;
        search.upper_bound = static_cast<std::uint16_t>(search.last_probed - 1);
    }
    const int last = search.last_probed;
    const int upper = search.upper_bound;
    // Between 1200 and 1452 the first probe is 1326. Acknowledged, it is followed by 1389; if that
    // is lost three times, the bounds become 1326 and 1388 and the next size is 1357.
    std::uint16_t size = static_cast<std::uint16_t>((search.lower_bound + search.upper_bound) / 2);
    // With a minimum change of 20 and 1440 confirmed, an upper bound of 1452 ends the search,
    // while 1470 is far enough away to be probed directly.
    if (std::abs(size - last) < search.minimum_change) {
        if (std::max(upper - last, 0) < search.minimum_change) {
            enabled_->phase = Complete{now + enabled_->config.interval};
            return std::nullopt;
        }
        size = search.upper_bound;  // the last step: the bound itself
    }
    search.probe_packet = next_packet_number;
    search.last_probed = size;
    return size;
}

bool MtuDiscovery::on_acked(packet::SpaceId space, std::uint64_t packet_number, std::uint16_t size) noexcept {
    // Packet numbers repeat across spaces, so a number from another space could be mistaken for
    // the probe's.
    if (space != packet::SpaceId::Data) return false;
    if (auto* search = enabled_ ? std::get_if<Search>(&enabled_->phase) : nullptr;
        search != nullptr && search->probe_packet == packet_number) {
        search->probe_packet.reset();
        search->probe_losses = 0;
        current_mtu_ = search->last_probed;
        KLOG_TRACE({{"current_mtu", current_mtu_}}, "new MTU detected");
        black_hole_.on_probe_acked(packet_number, size);
        return true;
    }
    black_hole_.on_non_probe_acked(packet_number, size);
    return false;
}

std::optional<std::uint64_t> MtuDiscovery::probe_in_flight() const noexcept {
    const auto* s = search();
    return s != nullptr ? s->probe_packet : std::nullopt;
}

void MtuDiscovery::on_probe_lost() noexcept {
    auto* s = enabled_ ? std::get_if<Search>(&enabled_->phase) : nullptr;
    // A black hole found in the same loss run has already replaced the search, and then there is
    // no probe left to count.
    if (s == nullptr) return;
    s->probe_packet.reset();
    s->probe_losses += 1;
}

bool MtuDiscovery::black_hole_detected(util::Instant now) noexcept {
    if (!black_hole_.black_hole_detected()) return false;
    // Large packets sent before the MTU came down go on being declared lost for a while; at
    // the minimum there is nothing to lower, and the cooldown must not start over.
    if (current_mtu_ == min_mtu_) return false;
    current_mtu_ = min_mtu_;
    // Drops any running search together with its probe, whose late acknowledgement is then treated
    // as an ordinary packet's. With discovery off, the MTU stays at the minimum.
    if (enabled_) enabled_->phase = Complete{now + enabled_->config.black_hole_cooldown};
    KLOG_DEBUG({{"current_mtu", current_mtu_}}, "MTU black hole detected");
    return true;
}

const MtuDiscovery::Search* MtuDiscovery::search() const noexcept {
    return enabled_ ? std::get_if<Search>(&enabled_->phase) : nullptr;
}

std::optional<util::Instant> MtuDiscovery::next_activation() const noexcept {
    const auto* complete = enabled_ ? std::get_if<Complete>(&enabled_->phase) : nullptr;
    return complete != nullptr ? std::optional(complete->next_activation) : std::nullopt;
}

}  // namespace hallet_proto::connection::mtu_discovery

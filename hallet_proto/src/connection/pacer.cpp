#include "hallet_proto/connection/pacer.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "common/logging/log.hpp"
#include "hallet_proto/util/saturating.hpp"

namespace hallet_proto::connection::pacer {
namespace {
constexpr std::string_view kLogTarget = "hallet_proto::connection::pacer";

// The bucket holds about 2 ms of the window at the current RTT, 10 to 32 full packets.
// The ceiling is what matters on short paths (loopback, a rack), where 2 ms are many RTTs
// and a bucket of a whole window would let it leave at once: 32 datagrams take about a
// third of a receiver's default socket buffer, so a few legs bursting into one socket
// still fit, while a thread woken 0.1 ms late still refills at some 450 MB/s.
// 128-bit intermediates keep window x 2 ms from overflowing.
__extension__ using Wide = unsigned __int128;
constexpr Wide kBurstNanos = 2'000'000;
constexpr std::uint64_t kMinBurstPackets = 10;
constexpr std::uint64_t kMaxBurstPackets = 32;
// Above this window pacing is off.
constexpr std::uint64_t kMaxPacedWindow = std::numeric_limits<std::uint32_t>::max();
}  // namespace

Pacer::Pacer(util::Duration smoothed_rtt, std::uint64_t window, std::uint16_t mtu, util::Instant now) noexcept
    : capacity_(burst_capacity(smoothed_rtt, window, mtu)),
      window_seen_(window),
      mtu_seen_(mtu),
      tokens_(capacity_),
      refilled_at_(now) {}

std::uint64_t Pacer::burst_capacity(util::Duration smoothed_rtt, std::uint64_t window, std::uint16_t mtu) noexcept {
    const std::uint64_t rtt_ns = std::max<std::uint64_t>(smoothed_rtt.as_nanos(), 1);
    const Wide wide = static_cast<Wide>(window) * kBurstNanos / rtt_ns;
    const std::uint64_t capacity = wide > std::numeric_limits<std::uint64_t>::max()
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : static_cast<std::uint64_t>(wide);
    return std::clamp(capacity, kMinBurstPackets * mtu, kMaxBurstPackets * mtu);
}

std::optional<util::Instant> Pacer::delay(util::Duration smoothed_rtt, std::uint64_t bytes_to_send, std::uint16_t mtu,
                                          std::uint64_t window, util::Instant now) noexcept {
    // A window of 0 (a fixed test controller set so) means no pacing: there is no rate to
    // spread the bytes at.
    if (window == 0) return std::nullopt;
    if (window_seen_ == 0) {
        // A path's pacer is set up by its first question, with a full bucket.
        *this = Pacer(smoothed_rtt, window, mtu, now);
    } else if (window != window_seen_ || mtu != mtu_seen_) {
        capacity_ = burst_capacity(smoothed_rtt, window, mtu);
        tokens_ = std::min(tokens_, capacity_);
        window_seen_ = window;
        mtu_seen_ = mtu;
    }
    if (window > kMaxPacedWindow) return std::nullopt;
    if (tokens_ >= bytes_to_send) return std::nullopt;

    util::Duration elapsed = util::Duration::zero();
    if (now < refilled_at_) {
        KLOG_WARN("received a timestamp early than a previous recorded time, ignoring");
    } else {
        elapsed = now - refilled_at_;
    }
    if (smoothed_rtt.is_zero()) return std::nullopt;

    const double refill = static_cast<double>(window) * 1.25 * (elapsed.as_secs_f64() / smoothed_rtt.as_secs_f64());
    const auto new_tokens = util::saturating_cast<std::uint64_t>(refill);
    tokens_ = std::min(util::saturating_add(tokens_, new_tokens), capacity_);
    refilled_at_ = now;
    if (tokens_ >= bytes_to_send) return std::nullopt;

    const auto deficit = static_cast<std::uint32_t>(std::max(bytes_to_send, capacity_) - tokens_);
    const util::Duration wait = (smoothed_rtt * deficit) / static_cast<std::uint32_t>(window);
    return refilled_at_ + (wait / 5) * 4;
}

void Pacer::consume(std::uint64_t packet_size) noexcept { tokens_ = util::saturating_sub(tokens_, packet_size); }

}  // namespace hallet_proto::connection::pacer

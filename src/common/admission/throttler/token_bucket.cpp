/*
 * Keeps token counts by arithmetic on demand: no timer runs, and a bucket is refilled at the
 * moment a token is asked for. Each request first credits the whole tokens earned since the refill
 * point, then takes one if there is any. The connection limit sits on top of one such bucket and
 * pairs each admission's token with a raised count. Ending a connection lowers the count alone,
 * while undoing an admission also returns the token.
 */
#include "common/admission/throttler/token_bucket.hpp"

#include <algorithm>
#include <cmath>

#include "common/logging/log.hpp"

namespace kestrune::common::throttler {

namespace {
constexpr std::string_view kLogTarget = "kestrune_lib::common::throttler";

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Tokens earned over `elapsed` at `rate`, truncated and saturated to 32 bits (not a
// number or negative gives 0).
std::uint32_t earned_tokens(std::chrono::nanoseconds elapsed, std::uint32_t rate) {
    // Whole seconds and the remaining nanoseconds are converted separately, which keeps the
    // fraction precise when the elapsed time is long.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const double elapsed_seconds = static_cast<double>(seconds.count()) +
                                   static_cast<double>((elapsed - seconds).count()) /
                                       static_cast<double>(kNanosPerSecond);
    const double tokens = elapsed_seconds * static_cast<double>(rate);
    if (!(tokens > 0)) return 0;
    // Tested before the cast, because converting a double outside the range of the target integer
    // is undefined.
    if (tokens >= static_cast<double>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<std::uint32_t>(tokens);
}
}  // namespace

TokenBucketLimiter::TokenBucketLimiter(const config::TokenBucketLimiterConfig& settings, sync::Clock clock)
    // A rate of 0 never passes validation; it is taken as "no refill" rather than divided by.
    : interval_(settings.token_generation_rate == 0
                    ? std::chrono::nanoseconds::max()
                    : std::chrono::nanoseconds(kNanosPerSecond / settings.token_generation_rate)),
      last_refill_(clock.now()),
      size_(settings.token_bucket_size),
      available_(settings.token_bucket_size),
      rate_(settings.token_generation_rate),
      clock_(clock) {}

bool TokenBucketLimiter::try_reserve() { return try_reserve(clock_.now()); }

bool TokenBucketLimiter::try_reserve(sync::Instant now) {
    KLOG_DEBUG("Available tokens {}", available_);
    // An instant earlier than the refill point counts as no time passed, so it neither earns
    // tokens nor moves the point back.
    const auto elapsed = std::max(now - last_refill_, sync::Instant::duration::zero());
    if (elapsed >= interval_) {
        // At a rate of 4 the interval is 250 ms: 600 ms earn 2 tokens and move the refill point by
        // 500 ms, leaving 100 ms towards the next. The result can be 0 even here: at a rate of 3
        // the interval is cut to 333333333 ns, which is just short of a token, and the point then
        // stays put.
        const std::uint32_t earned = earned_tokens(elapsed, rate_);
        // The sum is checked for overflow before it is clipped to the size. Tokens beyond the size
        // are lost, though the refill point still moves past the time that earned them.
        available_ = std::min(size_, earned > UINT64_MAX - available_ ? UINT64_MAX : available_ + earned);
        KLOG_DEBUG("Adding tokens, new available tokens number is {}", available_);
        // At most 2^32 intervals of at most 1 s: the product fits in 64-bit nanoseconds.
        last_refill_ += interval_ * earned;
    }
    if (available_ == 0) return false;
    --available_;
    return true;
}

errors::Result<void> TokenBucketLimiter::reserve_token() { return reserve_token(clock_.now()); }

errors::Result<void> TokenBucketLimiter::reserve_token(sync::Instant now) {
    if (try_reserve(now)) return {};
    return errors::fail("No token available");
}

void TokenBucketLimiter::give_back_token() {
    if (available_ < size_) ++available_;
}

errors::Result<void> MaxConnectionThrottler::allocate_connection(sync::Instant now) {
    // The limit is tested before the bucket, so a refusal for too many connections spends no
    // token.
    if (count_ >= max_connections_)
        return errors::fail(fmt::format("Maximum number of connections ({}) reached", count_));
    // A refusal leaves this method before the count is raised, so there is nothing to undo.
    KESTRUNE_TRY(global_bucket_.reserve_token(now));
    if (count_ == UINT32_MAX) {
        KLOG_ERROR("Connection counter overflowed");
    } else {
        ++count_;
    }
    return {};
}

void MaxConnectionThrottler::release_connection() {
    // A release without a matching admission is logged and dropped; decrementing 0 would wrap to
    // the largest count and block new connections.
    if (count_ == 0) {
        KLOG_ERROR("Connection counter underflowed");
        return;
    }
    --count_;
}

// Meant for an admission that a later stage refused, as when the per-key bucket is empty; an
// ordinary end of a connection uses release_connection and keeps the token spent.
void MaxConnectionThrottler::undo_allocation() {
    release_connection();
    global_bucket_.give_back_token();
}

}  // namespace kestrune::common::throttler

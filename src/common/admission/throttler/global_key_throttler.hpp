#pragma once

// The composite throttler: the stages of admission in their fixed order, stopping at the
// first refusal.
//   1. always-throttle: refuse everything (a reload may switch it);
//   2. CPU load (optional);
//   3. the connection limit and the global token bucket;
//   4. a token bucket per key (optional), kept for the most recently seen keys only.
// A stage that refuses after an earlier one took something gives it back, so a refused
// admission holds nothing. A release only lowers the connection count: tokens are not
// returned.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/admission/collections/lru_cache.hpp"
#include "common/admission/throttler/throttler.hpp"
#include "common/admission/throttler/token_bucket.hpp"
#include "common/text_utils/ip_text.hpp"

namespace kestrune::common::throttler {

// Per-key buckets are bounded by twice the global bucket (a key cannot do better than
// the whole bucket), at least one, and at most 2^20 keys since the size is a 64-bit setting.
inline constexpr std::size_t kMaxKeyBuckets = std::size_t{1} << 20;
[[nodiscard]] constexpr std::size_t key_bucket_capacity(std::uint64_t global_bucket_size) {
    const std::uint64_t doubled = global_bucket_size > UINT64_MAX / 2 ? UINT64_MAX : 2 * global_bucket_size;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(doubled, 1, kMaxKeyBuckets));
}

[[nodiscard]] inline std::string key_text(const boost::asio::ip::address& key) { return text_utils::format_ip(key); }

// The buckets of the most recently seen keys; an evicted key starts again with a full bucket.
template <class K>
class LruKeyTokenBucketLimiter {
public:
    LruKeyTokenBucketLimiter(std::unordered_map<K, config::TokenBucketLimiterConfig> overrides,
                             config::TokenBucketLimiterConfig default_config, std::size_t capacity, sync::Clock clock)
        : overrides_(std::move(overrides)), buckets_(capacity), default_config_(default_config), clock_(clock) {}

    // Takes a token from the key's bucket, made full on the key's first sight; `now` is the
    // clock's reading for this admission.
    bool try_reserve(const K& key, sync::Instant now) {
        if (TokenBucketLimiter* bucket = buckets_.get(key)) return bucket->try_reserve(now);
        const auto listed = overrides_.find(key);
        TokenBucketLimiter bucket(listed == overrides_.end() ? default_config_ : listed->second, clock_);
        const bool reserved = bucket.try_reserve();
        buckets_.put(key, bucket);
        return reserved;
    }

    [[nodiscard]] std::size_t size() const { return buckets_.size(); }
    [[nodiscard]] std::size_t capacity() const { return buckets_.capacity(); }

private:
    std::unordered_map<K, config::TokenBucketLimiterConfig> overrides_;
    collections::LruCache<K, TokenBucketLimiter> buckets_;
    config::TokenBucketLimiterConfig default_config_;
    sync::Clock clock_;
};

// Raises ConnectionThrottledAlwaysCount (no protocol label).
void count_always_throttled();

template <class K>
class GlobalKeyThrottler final : public Throttler<K> {
public:
    // `clock` is the buckets' own.
    GlobalKeyThrottler(bool always_throttle, std::unique_ptr<Throttler<K>> cpu_throttler,
                       MaxConnectionThrottler connection_limiter,
                       std::unique_ptr<LruKeyTokenBucketLimiter<K>> key_limiter, sync::Clock clock = {})
        : always_throttle_(always_throttle),
          cpu_throttler_(std::move(cpu_throttler)),
          connection_limiter_(std::move(connection_limiter)),
          key_limiter_(std::move(key_limiter)),
          clock_(clock) {}

    errors::Result<void> allocate_connection(const K& key) override {
        if (always_throttle_) {
            count_always_throttled();
            return errors::fail("This gateway is configured to always throttle new incoming connections");
        }
        if (cpu_throttler_) KESTRUNE_TRY(cpu_throttler_->allocate_connection(key));
        // One reading of the clock serves both buckets: reading it costs more than their
        // arithmetic.
        const sync::Instant now = clock_.now();
        KESTRUNE_TRY(connection_limiter_.allocate_connection(now));
        if (!key_limiter_ || key_limiter_->try_reserve(key, now)) return {};
        connection_limiter_.undo_allocation();
        return errors::fail(fmt::format("No token available for {}", key_text(key)));
    }

    void release_connection(const K& /*key*/) override { connection_limiter_.release_connection(); }

    // Only the always-throttle switch follows a reload; every other setting keeps the
    // value the throttler was built with.
    void reload_config(const config::ThrottlerConfig& settings) override {
        always_throttle_ = settings.always_throttle;
    }

    [[nodiscard]] const MaxConnectionThrottler& connection_limiter() const { return connection_limiter_; }
    [[nodiscard]] const LruKeyTokenBucketLimiter<K>* key_limiter() const { return key_limiter_.get(); }

private:
    bool always_throttle_;
    std::unique_ptr<Throttler<K>> cpu_throttler_;
    MaxConnectionThrottler connection_limiter_;
    std::unique_ptr<LruKeyTokenBucketLimiter<K>> key_limiter_;
    sync::Clock clock_;
};

extern template class GlobalKeyThrottler<boost::asio::ip::address>;
extern template class LruKeyTokenBucketLimiter<boost::asio::ip::address>;

}  // namespace kestrune::common::throttler

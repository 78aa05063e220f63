#pragma once

// One token bucket: `size` tokens at most, one more every `interval` (one second divided
// by the rate, in whole nanoseconds). Refills credit whole tokens only and move the refill
// point by whole intervals, so the part of a token not yet earned carries over.
// Arithmetic saturates: the largest rate gives a 0 ns interval (a bucket that is full
// again as soon as any time has passed), never a division by zero or a loop.

#include <chrono>
#include <cstdint>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/sync/clock.hpp"

namespace kestrune::common::throttler {

class TokenBucketLimiter {
public:
    // A full bucket whose refill point is now.
    TokenBucketLimiter(const config::TokenBucketLimiterConfig& settings, sync::Clock clock);

    // Takes one token, or fails with "No token available"; `now` is the clock's reading.
    errors::Result<void> reserve_token();
    errors::Result<void> reserve_token(sync::Instant now);
    // Puts one token back, never beyond the size.
    void give_back_token();

    [[nodiscard]] std::chrono::nanoseconds interval() const { return interval_; }
    [[nodiscard]] std::uint64_t available() const { return available_; }
    [[nodiscard]] std::uint64_t size() const { return size_; }

    // Whether a token can be taken now, after the refill; takes it when so. The refusal
    // path of reserve_token without its error value.
    bool try_reserve();
    bool try_reserve(sync::Instant now);

private:
    std::chrono::nanoseconds interval_;
    sync::Instant last_refill_;
    std::uint64_t size_;
    std::uint64_t available_;
    std::uint32_t rate_;
    sync::Clock clock_;
};

// The connection limit and the global bucket shared by every client.
class MaxConnectionThrottler {
public:
    MaxConnectionThrottler(std::uint32_t max_connections, TokenBucketLimiter global_bucket)
        : max_connections_(max_connections), global_bucket_(global_bucket) {}

    // Fails with "Maximum number of connections ({}) reached" at the limit, or with the
    // global bucket's "No token available"; a refusal changes nothing. `now` is the
    // clock's reading for this admission.
    errors::Result<void> allocate_connection(sync::Instant now);
    void release_connection();
    // Gives back what allocate_connection took: the count and the global token.
    void undo_allocation();

    [[nodiscard]] std::uint32_t count() const { return count_; }
    [[nodiscard]] const TokenBucketLimiter& global_bucket() const { return global_bucket_; }

private:
    std::uint32_t max_connections_;
    TokenBucketLimiter global_bucket_;
    std::uint32_t count_ = 0;
};

}  // namespace kestrune::common::throttler

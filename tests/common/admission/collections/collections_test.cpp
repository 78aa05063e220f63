/*
 * Checks the bounded cache and the counter of repeated keys, both of which make room by evicting
 * the key that was used longest ago. The counter tests move a manual clock by hand, so the edge of
 * the window is hit to the nanosecond without sleeping.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/admission/collections/lru_cache.hpp"
#include "common/admission/collections/timed_counter.hpp"
#include "support/manual_timer.hpp"

namespace kestrune::common::collections {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

TEST(LruCache, EvictsTheLeastRecentlyUsedKeyWhenFull) {
    LruCache<std::string, int> cache(2);
    cache.put("a", 1);
    cache.put("b", 2);
    ASSERT_NE(cache.get("a"), nullptr);  // "b" is now the oldest
    cache.put("c", 3);
    EXPECT_EQ(cache.size(), 2U);
    EXPECT_FALSE(cache.contains("b"));
    EXPECT_EQ(*cache.get("a"), 1);
    EXPECT_EQ(*cache.get("c"), 3);
    cache.put("a", 10);  // a held key is replaced, nothing evicted
    EXPECT_EQ(*cache.get("a"), 10);
    EXPECT_TRUE(cache.contains("c"));
}

TEST(LruCache, KeepsItsCapacityThroughManyEvictions) {
    LruCache<int, int> cache(0);  // taken as 1
    EXPECT_EQ(cache.capacity(), 1U);
    // With room for one entry, each put after the first has to evict the key before it.
    for (int key = 0; key < 1000; ++key) {
        cache.put(key, key * 2);
        ASSERT_EQ(cache.size(), 1U);
        ASSERT_EQ(*cache.get(key), key * 2);
        if (key > 0) {
            ASSERT_FALSE(cache.contains(key - 1));
        }
    }
}

class TimedCounterTest : public ::testing::Test {
protected:
    // The manual clock is shared static state, so time left over from another test has to be
    // cleared first.
    void SetUp() override { ManualClock::reset(); }
    sync::Clock clock = testing::manual_clock();
};

TEST_F(TimedCounterTest, ARunLastsWhileGapsStayWithinTheWindow) {
    struct Case {
        std::chrono::nanoseconds gap;
        std::uint64_t second_count;
    };
    // The window includes its end: a gap of exactly 15s continues the run and gives 2, one
    // nanosecond more starts again at 1. The add after that, with no gap, gives 3 or 2.
    for (const auto c : std::vector<Case>{{0s, 2}, {15s, 2}, {15s + 1ns, 1}}) {
        TimedCounter<std::string> counter(200, 15s, clock);
        EXPECT_EQ(counter.add("peer"), 1U);
        ManualClock::advance(c.gap);
        EXPECT_EQ(counter.add("peer"), c.second_count) << c.gap.count();
        EXPECT_EQ(counter.add("peer"), c.second_count + 1);
    }
}

TEST_F(TimedCounterTest, ANewKeyEvictsTheLeastRecentlySeenOne) {
    TimedCounter<std::string> counter(2, 15s, clock);
    counter.add("a");
    counter.add("b");
    counter.add("a");
    EXPECT_EQ(counter.add("c"), 1U);  // evicts "b"
    EXPECT_EQ(counter.size(), 2U);
    // "a" kept its entry and goes from 2 to 3, while "b" starts again at 1 although no time has
    // passed.
    EXPECT_EQ(counter.add("a"), 3U);
    EXPECT_EQ(counter.add("b"), 1U);
}

}  // namespace
}  // namespace kestrune::common::collections

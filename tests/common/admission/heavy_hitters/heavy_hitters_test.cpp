/*
 * Drives the space-saving counter through its public calls: keys go in by add with a weight, and
 * top(n) hands back the chosen entries with the running total of all weights. Expected lists are
 * compared in order, so they pin which entries are chosen as well as the sequence they come out
 * in, which is not by descending count. Clearing and staying within the capacity are checked on
 * the same type.
 */
#include "common/admission/heavy_hitters/heavy_hitters.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune::common::heavy_hitters {
namespace {

using Entries = std::vector<std::pair<std::string, std::uint64_t>>;

using Hitters = SpaceSavingHeavyHitters<std::string>;

// Copies key and count out of each entry, so that results compare by value and print readably on
// failure.
Entries entries_of(const TopHitters<std::string>& top) {
    Entries out;
    for (const auto& entry : top.entries) out.emplace_back(entry.get().key, entry.get().count);
    return out;
}

TEST(SpaceSavingHeavyHitters, TopFollowsTheSelectionOrder) {
    struct Case {
        const char* name;
        std::size_t capacity;
        std::vector<std::string> added;
        std::size_t n;
        Entries top;
        std::uint64_t total;
    };
    const std::vector<Case> cases{
        // "c" takes over the smallest ("b") and inherits its count: 1 + 1.
        {"newcomer inherits", 2, {"a", "b", "a", "c"}, 10, {{"c", 2}, {"a", 2}}, 4},
        {"capacity 0", 0, {"a", "b"}, 10, {}, 0},
        {"top(0) keeps the total", 3, {"a", "b", "a"}, 0, {}, 3},
        // Equal counts do not displace each other: the lower slots win.
        {"ties go to lower slots", 3, {"x", "y", "z"}, 2, {{"x", 1}, {"y", 1}}, 3},
        {"keeps the largest", 4, {"a", "b", "b", "c", "c", "c", "d"}, 2, {{"b", 2}, {"c", 3}}, 7},
    };
    // In "keeps the largest" the counts are a=1, b=2, c=3, d=1, and top(2) gives b before c.
    for (const auto& c : cases) {
        Hitters hitters(c.capacity);
        for (const auto& key : c.added) hitters.add(key, 1);
        const auto top = hitters.top(c.n);
        EXPECT_EQ(entries_of(top), c.top) << c.name;
        EXPECT_EQ(top.total, c.total) << c.name;
    }
}

TEST(SpaceSavingHeavyHitters, RepeatedKeysKeepTheMonitoredCountAndClearStartsAfresh) {
    Hitters hitters(3);
    for (int i = 0; i < 5; ++i) hitters.add("a", 1);
    hitters.add("b", 1);
    EXPECT_EQ(hitters.size(), 2U);
    hitters.clear();
    const auto cleared = hitters.top(10);
    EXPECT_TRUE(cleared.entries.empty());
    EXPECT_EQ(cleared.total, 0U);
    hitters.add("c", 1);
    EXPECT_EQ(entries_of(hitters.top(10)), (Entries{{"c", 1}}));
}

TEST(SpaceSavingHeavyHitters, StaysWithinItsCapacityUnderManyKeys) {
    Hitters hitters(200);
    // The pair (i % 256, i / 256) differs for every i, so this adds 100000 distinct keys, 500
    // times the capacity.
    for (int i = 0; i < 100000; ++i) hitters.add("10.0." + std::to_string(i % 256) + "." + std::to_string(i / 256), 1);
    hitters.add("hot", 1000000);
    EXPECT_EQ(hitters.size(), 200U);
    const auto top = hitters.top(1);
    ASSERT_EQ(top.entries.size(), 1U);
    EXPECT_EQ(top.entries.front().get().key, "hot");
    // The total counts evicted keys too: 100000 single additions plus the one of 1000000.
    EXPECT_EQ(top.total, 100000U + 1000000U);
}

}  // namespace
}  // namespace kestrune::common::heavy_hitters

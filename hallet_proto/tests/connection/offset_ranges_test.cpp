/*
 * Checks OffsetRanges against a plain std::set of offsets with random insertions. Each step
 * inserts the same range into both and compares what the callback reports with what the set
 * lacked. After 300 steps the ranges are drained in ascending order and must hold the same offsets
 * in merged form.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "hallet_proto/connection/offset_ranges.hpp"

namespace hallet_proto::connection::offset_ranges {
namespace {

// Taking `r` by value lets pop_min empty a copy, so the caller can still ask for total().
std::vector<Range> contents(OffsetRanges r) {
    std::vector<Range> out;
    while (auto first = r.pop_min()) out.push_back(*first);
    return out;
}

// Against a set of single offsets: the same members, ranges disjoint and never adjacent, and
// `on_new` reports exactly the offsets that were missing.
TEST(OffsetRanges, MatchesASetOfOffsets) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        OffsetRanges ranges;
        std::set<std::uint64_t> model;
        for (int step = 0; step < 300; ++step) {
            const std::uint64_t start = rng() % 500;
            // The length can be 0, and such an insert must report nothing.
            const Range r{start, start + rng() % 40};
            std::set<std::uint64_t> reported;
            ranges.insert(r, [&](Range part) {
                EXPECT_LT(part.start, part.end);
                for (auto o = part.start; o < part.end; ++o) EXPECT_TRUE(reported.insert(o).second);
            });
            std::set<std::uint64_t> missing;
            for (auto o = r.start; o < r.end; ++o) {
                if (model.insert(o).second) missing.insert(o);
            }
            EXPECT_EQ(reported, missing);
        }
        std::set<std::uint64_t> members;
        std::uint64_t previous_end = 0;
        bool first = true;
        for (const Range& r : contents(ranges)) {
            if (!first) {
                // Strictly greater, because touching ranges must have been merged: [3, 5) and [5,
                // 9) become [3, 9).
                EXPECT_GT(r.start, previous_end);
            }
            first = false;
            previous_end = r.end;
            for (auto o = r.start; o < r.end; ++o) members.insert(o);
        }
        EXPECT_EQ(members, model);
        EXPECT_EQ(ranges.total(), model.size());
    }
}

}  // namespace
}  // namespace hallet_proto::connection::offset_ranges

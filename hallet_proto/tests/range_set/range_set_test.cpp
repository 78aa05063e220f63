/*
 * Checks two range containers by editing them and comparing both the reported change and the
 * resulting list of ranges. Ranges are half-open, so {3, 5} holds 3 and 4, and stored ranges must
 * come out ascending with no two touching. Typed tests run the same edits on both containers,
 * first from hand-written rows and then from random steps mirrored in a std::set. The remaining
 * tests cover behaviour checked on one container alone. Most tests build a set with make and read
 * it back through contents.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "hallet_proto/range_set/array_range_set.hpp"
#include "hallet_proto/range_set/range_set.hpp"
#include "hallet_proto/util/rng.hpp"

namespace hallet_proto::range_set {
namespace {

using Ranges = std::vector<Range>;

// Flattens either set into a vector so one expected value serves both. The requires check picks
// the branch at compile time: elements with a first member are rebuilt as a Range, others are
// copied as they are.
template <class Set>
Ranges contents(const Set& set) {
    Ranges out;
    for (const auto& r : set) {
        if constexpr (requires { r.first; }) {
            out.push_back({r.first, r.second});
        } else {
            out.push_back(r);
        }
    }
    return out;
}

// Inserts in the order given and ignores the results, so rows should list ranges that are already
// disjoint if they are to describe the exact starting state.
template <class Set>
Set make(const Ranges& ranges) {
    Set set;
    for (const Range r : ranges) set.insert(r);
    return set;
}

// Both sets must agree on every edit; the rows come from the edge cases of merging and splitting.
template <class Set>
class RangeSets : public ::testing::Test {};
using SetTypes = ::testing::Types<ArrayRangeSet, RangeSet>;
TYPED_TEST_SUITE(RangeSets, SetTypes);

TYPED_TEST(RangeSets, InsertMergesTouchingAndOverlappingRanges) {
    struct Row {
        Ranges before;
        Range added;
        bool changed;
        Ranges after;
    };
    // Touching is enough to merge: {3, 5} meets both {1, 3} and {5, 7}, giving {1, 7}. {4, 5}
    // leaves 3 missing, so it joins only the right-hand range. Empty or already covered input must
    // return false.
    const Row rows[] = {
        {{}, {3, 3}, false, {}},
        {{}, {3, 5}, true, {{3, 5}}},
        {{{1, 3}, {5, 7}}, {3, 5}, true, {{1, 7}}},
        {{{1, 3}, {5, 7}}, {4, 5}, true, {{1, 3}, {4, 7}}},
        {{{1, 3}, {5, 7}}, {0, 1}, true, {{0, 3}, {5, 7}}},
        {{{1, 3}, {5, 7}}, {8, 9}, true, {{1, 3}, {5, 7}, {8, 9}}},
        {{{1, 3}, {5, 7}}, {1, 3}, false, {{1, 3}, {5, 7}}},
        {{{1, 3}, {5, 7}, {9, 11}, {20, 30}}, {2, 10}, true, {{1, 11}, {20, 30}}},
        {{{1, 3}, {5, 7}, {9, 11}}, {0, 40}, true, {{0, 40}}},
    };
    for (const Row& row : rows) {
        auto set = make<TypeParam>(row.before);
        EXPECT_EQ(set.insert(row.added), row.changed) << row.added.start << ".." << row.added.end;
        EXPECT_EQ(contents(set), row.after) << row.added.start << ".." << row.added.end;
    }
}

TYPED_TEST(RangeSets, RemoveTrimsAndSplitsRanges) {
    struct Row {
        Ranges before;
        Range removed;
        bool changed;
        Ranges after;
    };
    // Removing {2, 10} trims the first range to {1, 2}, drops {5, 7} and trims the last to {10,
    // 11}. Ranges that only touch the removed one, such as {7, 9} against {1, 7}, lose nothing and
    // report false.
    const Row rows[] = {
        {{{1, 7}}, {2, 4}, true, {{1, 2}, {4, 7}}},
        {{{1, 7}}, {0, 1}, false, {{1, 7}}},
        {{{1, 7}}, {7, 9}, false, {{1, 7}}},
        {{{1, 7}}, {5, 5}, false, {{1, 7}}},
        {{{1, 3}, {5, 7}, {9, 11}}, {2, 10}, true, {{1, 2}, {10, 11}}},
        {{{1, 3}, {5, 7}, {9, 11}}, {0, 20}, true, {}},
        {{{1, 3}, {5, 7}}, {5, 7}, true, {{1, 3}}},
    };
    for (const Row& row : rows) {
        auto set = make<TypeParam>(row.before);
        EXPECT_EQ(set.remove(row.removed), row.changed) << row.removed.start << ".." << row.removed.end;
        EXPECT_EQ(contents(set), row.after) << row.removed.start << ".." << row.removed.end;
    }
}

TYPED_TEST(RangeSets, HugeRangesCostOneEntry) {
    constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
    TypeParam set;
    EXPECT_TRUE(set.insert({0, std::uint64_t{1} << 62}));
    // Starting one past the previous end leaves the single value 2^62 absent, which keeps the two
    // entries from merging.
    EXPECT_TRUE(set.insert({(std::uint64_t{1} << 62) + 1, kTop}));
    EXPECT_EQ(set.len(), 2u);
    EXPECT_TRUE(set.contains(kTop - 1));
    EXPECT_FALSE(set.contains(std::uint64_t{1} << 62));
    EXPECT_TRUE(set.remove({1, kTop - 1}));
    EXPECT_EQ(contents(set), (Ranges{{0, 1}, {kTop - 1, kTop}}));
    EXPECT_EQ(set.min(), 0u);
    // max is the highest member, not the exclusive end, so an end of kTop gives kTop - 1.
    EXPECT_EQ(set.max(), kTop - 1);
}

// Random edits over a small universe, checked against a std::set of the members after each.
TYPED_TEST(RangeSets, AgreesWithAnOrderedSetOfMembers) {
    for (std::uint8_t seed = 0; seed < 20; ++seed) {
        util::ConnectionRng rng(util::ConnectionRng::Seed{seed});
        TypeParam set;
        std::set<std::uint64_t> model;
        for (int step = 0; step < 400; ++step) {
            const std::uint64_t a = rng.below(80);
            // A second draw of zero makes an empty range, for which the model stays unchanged and
            // the set must return false.
            const Range r{a, a + rng.below(12)};
            bool model_changed = false;
            const bool insert = rng.chance(0.6);
            for (std::uint64_t n = r.start; n < r.end; ++n) {
                // The edit counts as a change if at least one value was really added or erased, so
                // partial overlaps still report true.
                model_changed |= insert ? model.insert(n).second : model.erase(n) > 0;
            }
            ASSERT_EQ(insert ? set.insert(r) : set.remove(r), model_changed) << "seed " << int{seed};
            Ranges expected;
            // Rebuilds the ranges from the ordered members by extending the last one while values
            // are consecutive: 3, 4, 7 become {3, 5} and {7, 8}.
            for (const std::uint64_t n : model) {
                if (!expected.empty() && expected.back().end == n) {
                    ++expected.back().end;
                } else {
                    expected.push_back({n, n + 1});
                }
            }
            ASSERT_EQ(contents(set), expected) << "seed " << int{seed} << " step " << step;
            const std::uint64_t probe = rng.below(100);
            ASSERT_EQ(set.contains(probe), model.contains(probe));
        }
    }
}

// The gaps between 1, 3 and 5 matter, since adjacent values would merge into one range and never
// reach the third entry that moves storage to the heap.
TEST(ArrayRangeSet, KeepsTwoRangesInlineAndPopsTheLowest) {
    ArrayRangeSet set;
    set.insert_one(1);
    set.insert_one(3);
    EXPECT_FALSE(set.on_heap());
    set.insert_one(5);
    EXPECT_TRUE(set.on_heap());
    set.pop_min();
    EXPECT_EQ(contents(set), (Ranges{{3, 4}, {5, 6}}));
}

TEST(RangeSet, ReplaceReportsThePartsAlreadyPresentThenStoresTheUnion) {
    struct Row {
        Ranges before;
        Range added;
        Ranges present;
        Ranges after;
    };
    // Reported parts are clipped to the added range: {0, 3} against {2, 9} yields {2, 3}. {9, 12}
    // only touches, so it is not reported, yet it still joins the union {0, 12}.
    const Row rows[] = {
        {{{0, 3}, {5, 6}, {9, 12}}, {2, 9}, {{2, 3}, {5, 6}}, {{0, 12}}},
        {{}, {2, 9}, {}, {{2, 9}}},
        {{{0, 2}}, {2, 4}, {}, {{0, 4}}},
        {{{0, 20}}, {2, 4}, {{2, 4}}, {{0, 20}}},
        {{{3, 4}, {6, 20}}, {0, 10}, {{3, 4}, {6, 10}}, {{0, 20}}},
        {{{0, 1}}, {5, 5}, {}, {{0, 1}}},
    };
    for (const Row& row : rows) {
        auto set = make<RangeSet>(row.before);
        Ranges present;
        set.replace(row.added, [&](Range r) { present.push_back(r); });
        EXPECT_EQ(present, row.present) << row.added.start << ".." << row.added.end;
        EXPECT_EQ(contents(set), row.after) << row.added.start << ".." << row.added.end;
    }
}

TEST(RangeSet, PopMinTakesTheLowestRange) {
    // Inserted out of order to show that popping follows value, not insertion. Peeking leaves the
    // range in place, and popping an empty set gives nullopt.
    auto set = make<RangeSet>({{4, 6}, {1, 2}});
    EXPECT_EQ(set.pop_min(), (Range{1, 2}));
    EXPECT_EQ(set.peek_min(), (Range{4, 6}));
    EXPECT_EQ(set.pop_min(), (Range{4, 6}));
    EXPECT_EQ(set.pop_min(), std::nullopt);
}

}  // namespace
}  // namespace hallet_proto::range_set

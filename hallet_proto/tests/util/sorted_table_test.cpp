/*
 * Tests a map that iterates in key order and gives up its storage when the last entry goes. The
 * main test replays short scripts of insertions and erasures on the table and on a plain array
 * indexed by key, comparing return values at each step and the whole contents at the end. A second
 * test covers values created without an argument.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hallet_proto/util/sorted_table.hpp"

namespace hallet_proto::util {
namespace {

// Returns the keys as iteration yields them, without sorting, so comparing the result also checks
// the order.
std::vector<std::uint64_t> keys_of(const SortedTable<std::uint64_t, int>& table) {
    std::vector<std::uint64_t> keys;
    for (const auto& [key, value] : table) keys.push_back(key);
    return keys;
}

TEST(SortedTable, KeepsOneValueByKeyInKeyOrderAndFreesItsStorageOnceEmpty) {
    // Each step adds (value > 0, the value offered) or erases (0) the key it names.
    struct Step {
        std::uint64_t key;
        int value;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<std::uint64_t> keys;  // what stays, in iteration order
    };
    const std::vector<Case> cases = {
        {"added out of order", {{8, 1}, {0, 2}, {4, 3}}, {0, 4, 8}},
        {"added twice keeps the first", {{4, 1}, {4, 2}}, {4}},
        {"erased in the middle", {{0, 1}, {4, 2}, {8, 3}, {4, 0}}, {0, 8}},
        {"erasing what is absent", {{0, 1}, {4, 0}}, {0}},
        {"erased to empty", {{0, 1}, {4, 2}, {0, 0}, {4, 0}}, {}},
        {"added again after emptied", {{0, 1}, {0, 0}, {2, 5}}, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SortedTable<std::uint64_t, int> table;
        // Indexed by key, with 0 for absent, so the scripts must use keys below 16 and values
        // above 0.
        std::vector<int> expected(16, 0);
        for (const Step& step : c.steps) {
            if (step.value == 0) {
                EXPECT_EQ(table.erase(step.key), expected[step.key] != 0);
                expected[step.key] = 0;
            } else {
                // The call returns the value now stored, not the one offered: offering 2 for key 4
                // when it holds 1 returns 1.
                EXPECT_EQ(table.try_emplace(step.key, step.value),
                          expected[step.key] ? expected[step.key] : step.value);
                if (expected[step.key] == 0) expected[step.key] = step.value;
            }
        }
        EXPECT_EQ(keys_of(table), c.keys);
        EXPECT_EQ(table.size(), c.keys.size());
        for (std::uint64_t key = 0; key < expected.size(); ++key) {
            const int* found = table.find(key);
            if (expected[key] == 0) {
                EXPECT_EQ(found, nullptr) << key;
            } else {
                ASSERT_NE(found, nullptr) << key;
                EXPECT_EQ(*found, expected[key]) << key;
                EXPECT_EQ(table.at(key), expected[key]) << key;
            }
        }
        if (c.keys.empty()) {
            EXPECT_TRUE(table.empty());
            // Being empty is not enough: the buffer itself must have been released.
            EXPECT_EQ(table.capacity(), 0U);
        }
    }
}

TEST(SortedTable, AValueMadeWithoutArgumentsStartsEmpty) {
    SortedTable<std::uint64_t, std::string> table;
    // The result refers to the stored value, so assigning to it fills the entry. Key 1 then goes
    // in ahead of key 3, whose value must survive that.
    table.try_emplace(3) = "three";
    EXPECT_TRUE(table.try_emplace(1).empty());
    EXPECT_EQ(table.try_emplace(3), "three");
}

}  // namespace
}  // namespace hallet_proto::util

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hallet/connection/park.hpp"
#include "hallet/connection/stream_table.hpp"

namespace hallet::connection {
namespace {

using hallet_proto::StreamId;

std::vector<std::uint64_t> ids_of(StreamTable<int>& table) {
    std::vector<std::uint64_t> ids;
    for (auto& entry : table) ids.push_back(entry.id.value());
    return ids;
}

// A parked operation that only tells whether it is parked, and lets a test unpark it as a
// cancellation would.
struct TestWaiter final : Parked {
    void resume() override {}
    void cancel_locked() override {}
    using Parked::is_parked;
    using Parked::unpark;
};

TEST(HalletStreamTable, KeepsOneValueByStreamInIdOrderAndFreesItsStorageOnceEmpty) {
    // Each step adds (value > 0, the value stored) or erases (0) the stream it names.
    struct Step {
        std::uint64_t id;
        int value;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<std::uint64_t> ids;  // what stays, in iteration order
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
        StreamTable<int> table;
        std::vector<int> expected(16, 0);
        for (const Step& step : c.steps) {
            if (step.value == 0) {
                table.erase(StreamId(step.id));
                expected[step.id] = 0;
            } else {
                int& value = table.add(StreamId(step.id));
                if (value == 0) value = step.value;
                if (expected[step.id] == 0) expected[step.id] = step.value;
            }
        }
        EXPECT_EQ(ids_of(table), c.ids);
        for (std::uint64_t id = 0; id < expected.size(); ++id) {
            const int* found = table.find(StreamId(id));
            if (expected[id] == 0) {
                EXPECT_EQ(found, nullptr) << id;
            } else {
                ASSERT_NE(found, nullptr) << id;
                EXPECT_EQ(*found, expected[id]) << id;
            }
        }
        if (c.ids.empty()) {
            EXPECT_EQ(table.capacity(), 0U);
        }
    }
}

TEST(HalletStreamTable, ParkedOperationsFollowTheirStreamsListAsEntriesMove) {
    StreamTable<WaiterList> table;
    auto late = std::make_shared<TestWaiter>();
    auto kept = std::make_shared<TestWaiter>();
    auto other = std::make_shared<TestWaiter>();
    table.add(StreamId(40)).park(late);
    // Entries made before it and the growth of the storage move its list.
    for (std::uint64_t id = 0; id < 40; id += 4) table.add(StreamId(id));
    ASSERT_TRUE(late->is_parked());
    late->unpark();  // a cancellation finds the list where it is now
    EXPECT_FALSE(late->is_parked());
    EXPECT_TRUE(table.find(StreamId(40))->empty());

    table.add(StreamId(40)).park(kept);
    table.add(StreamId(8)).park(other);
    table.erase(StreamId(0));  // moves both lists down
    Wakeups woken;
    table.find(StreamId(40))->wake_all(woken);
    ASSERT_EQ(woken.size(), 1U);
    EXPECT_EQ(woken.front(), kept);
    EXPECT_FALSE(kept->is_parked());
    EXPECT_TRUE(other->is_parked());  // another stream's waiter stays

    // An erased stream's waiter is forgotten, and the move of the lists after it leaves it so.
    table.erase(StreamId(8));
    EXPECT_FALSE(other->is_parked());
    EXPECT_EQ(table.find(StreamId(8)), nullptr);
}

}  // namespace
}  // namespace hallet::connection

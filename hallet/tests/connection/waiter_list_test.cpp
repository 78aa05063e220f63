#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "hallet/connection/park.hpp"
#include "hallet/connection/shared.hpp"

namespace hallet::connection {
namespace {

using hallet_proto::StreamId;

// A parked operation that only tells whether it is parked, and lets a test unpark it as a
// cancellation would.
struct TestWaiter final : Parked {
    void resume() override {}
    void cancel_locked() override {}
    using Parked::is_parked;
    using Parked::unpark;
};

TEST(HalletWaiterList, ParkedOperationsFollowTheirStreamsListAsEntriesMove) {
    StreamTable<WaiterList> table;
    auto late = std::make_shared<TestWaiter>();
    auto kept = std::make_shared<TestWaiter>();
    auto other = std::make_shared<TestWaiter>();
    table.try_emplace(StreamId(40)).park(late);
    // Entries made before it and the growth of the storage move its list.
    for (std::uint64_t id = 0; id < 40; id += 4) table.try_emplace(StreamId(id));
    ASSERT_TRUE(late->is_parked());
    late->unpark();  // a cancellation finds the list where it is now
    EXPECT_FALSE(late->is_parked());
    EXPECT_TRUE(table.find(StreamId(40))->empty());

    table.try_emplace(StreamId(40)).park(kept);
    table.try_emplace(StreamId(8)).park(other);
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

#include "common/thread_stock/thread_stock.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune::common::thread_stock {
namespace {

// Each test runs on a thread of its own, so that it starts with an empty stock and its
// stock's end is the thread's.
template <class Body>
void on_a_new_thread(Body body) {
    std::thread(body).join();
}

struct LastGivenTag {};
using Strings = ThreadStock<LastGivenTag, std::string, 2>;
struct OtherTag {};
using OtherStrings = ThreadStock<OtherTag, std::string, 2>;

TEST(ThreadStock, GivesBackTheLastGivenAndRefusesBeyondItsCapacity) {
    on_a_new_thread([] {
        EXPECT_EQ(Strings::take(), std::nullopt);
        std::string first = "first";
        std::string second = "second";
        std::string third = "third";
        EXPECT_TRUE(Strings::give(first));
        EXPECT_TRUE(Strings::give(second));
        EXPECT_FALSE(Strings::give(third));
        EXPECT_EQ(third, "third") << "a refused item stays with its giver";

        // Another tag's stock and another thread's are their own.
        EXPECT_EQ(OtherStrings::take(), std::nullopt);
        on_a_new_thread([] { EXPECT_EQ(Strings::take(), std::nullopt); });

        EXPECT_EQ(Strings::take(), "second");
        EXPECT_EQ(Strings::take(), "first");
        EXPECT_EQ(Strings::take(), std::nullopt);
    });
}

// Counts its live instances, so that a test sees what the stock destroys.
struct Counted {
    static inline thread_local int live = 0;
    bool owns = true;
    Counted() { ++live; }
    Counted(Counted&& other) noexcept : owns(other.owns) { other.owns = false; }
    Counted& operator=(Counted&&) = delete;
    ~Counted() {
        if (owns) --live;
    }
};

struct LateTag {};
using Late = ThreadStock<LateTag, Counted, 4>;

// Something the thread destroys after its stock (a thread-local made before the stock was)
// gives an item at that moment: the give is refused and the item stays with it, and a take
// finds nothing. What the stock still held is destroyed with it.
TEST(ThreadStock, AfterTheThreadsStockIsGoneGivesAreRefused) {
    struct Seen {
        bool given = true;
        bool item_kept = false;
        bool took = true;
        int live_when_stock_gone = -1;
    } seen;

    struct GivesAtExit {
        Seen* out = nullptr;
        ~GivesAtExit() {
            if (out == nullptr) return;
            out->live_when_stock_gone = Counted::live;
            Counted item;
            out->given = Late::give(item);
            out->item_kept = item.owns;
            out->took = Late::take().has_value();
        }
    };

    on_a_new_thread([&seen] {
        thread_local GivesAtExit gives_at_exit;  // made before the stock: destroyed after it
        gives_at_exit.out = &seen;
        Counted left_in_stock;
        ASSERT_TRUE(Late::give(left_in_stock));
        EXPECT_EQ(Counted::live, 1);
    });

    EXPECT_EQ(seen.live_when_stock_gone, 0);
    EXPECT_FALSE(seen.given);
    EXPECT_TRUE(seen.item_kept);
    EXPECT_FALSE(seen.took);
}

}  // namespace
}  // namespace kestrune::common::thread_stock

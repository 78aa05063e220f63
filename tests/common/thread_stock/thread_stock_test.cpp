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

struct SizedTag {};
using Sized = ThreadStock<SizedTag, std::vector<int>, 4>;

// Spares told apart by their size: the smallest that is large enough, the first given of
// equals; the others stay, in the order given.
TEST(ThreadStock, TakeLeastTakesTheSmallestUsableSpare) {
    struct Case {
        std::size_t needed;
        std::optional<std::size_t> taken_size;
        std::optional<int> taken_mark;
    };
    const Case cases[] = {
        {.needed = 1, .taken_size = 2, .taken_mark = 1},
        {.needed = 3, .taken_size = 5, .taken_mark = 0},
        {.needed = 5, .taken_size = 5, .taken_mark = 0},
        {.needed = 6, .taken_size = 9, .taken_mark = 3},
        {.needed = 10, .taken_size = std::nullopt, .taken_mark = std::nullopt},
    };
    for (const Case& c : cases) {
        on_a_new_thread([&c] {
            SCOPED_TRACE(c.needed);  // the trace is the thread's own
            // Sizes 5, 2, 5, 9, each marked with its place in the order given.
            const std::size_t sizes[] = {5, 2, 5, 9};
            for (int mark = 0; mark < 4; ++mark) {
                std::vector<int> spare(sizes[mark], mark);
                ASSERT_TRUE(Sized::give(spare));
            }
            std::optional<std::vector<int>> taken = Sized::take_least(
                [&c](const std::vector<int>& v) { return v.size() >= c.needed; },
                [](const std::vector<int>& v) { return v.size(); });
            ASSERT_EQ(taken.has_value(), c.taken_size.has_value());
            std::vector<int> left_marks = {3, 2, 1, 0};  // as take() finds them, last given first
            if (taken) {
                EXPECT_EQ(taken->size(), *c.taken_size);
                EXPECT_EQ(taken->front(), *c.taken_mark);
                std::erase(left_marks, *c.taken_mark);
            }
            std::vector<int> found;
            while (std::optional<std::vector<int>> spare = Sized::take()) found.push_back(spare->front());
            EXPECT_EQ(found, left_marks);
        });
    }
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

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_stock/thread_stock.hpp"
#include "hallet_proto/util/ring.hpp"

namespace hallet_proto::util {
namespace {

struct SpareStringBuffersTag {};
using SpareStringBuffers =
    kestrune::common::thread_stock::ThreadStock<SpareStringBuffersTag, std::vector<std::string>, 2>;

// Against std::deque: pushes, pops and removals in random order, across growth and
// wrap-around; a ring with spare buffers also across the hand-overs of its buffer.
template <class R>
void behaves_as_a_fifo_queue() {
    for (std::uint32_t seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        R ring;
        std::deque<std::string> model;
        for (int step = 0; step < 5000; ++step) {
            const auto op = rng() % 10;
            if (op < 5) {
                const std::string v = std::to_string(rng() % 1000);
                ring.push_back(v);
                model.push_back(v);
            } else if (op < 9) {
                if (model.empty()) continue;
                ASSERT_EQ(ring.pop_front(), model.front());
                model.pop_front();
            } else if (op == 9 && step % 2 == 0) {
                ring.shrink();
                ASSERT_GE(ring.capacity(), ring.size());
            } else {
                const auto odd = [](const std::string& v) { return (v.back() - '0') % 2 == 1; };
                ring.erase_if(odd);
                std::erase_if(model, odd);
            }
            ASSERT_EQ(ring.size(), model.size());
            for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(ring[i], model[i]);
        }
    }
}

TEST(Ring, BehavesAsAFifoQueue) {
    behaves_as_a_fifo_queue<Ring<std::string>>();
    std::thread([] { behaves_as_a_fifo_queue<Ring<std::string, SpareStringBuffers>>(); }).join();
}

// A ring with spares holds no buffer once emptied by a pop; the next ring of the thread that
// needs room takes that buffer, grown size and all. A ring without spares keeps its buffer.
TEST(Ring, EmptiedRingGivesItsBufferToTheThreadsSpares) {
    std::thread([] {
        Ring<std::string, SpareStringBuffers> first;
        for (int i = 0; i < 9; ++i) first.push_back(std::to_string(i));
        EXPECT_EQ(first.capacity(), 16u);
        for (int i = 0; i < 8; ++i) first.pop_front();
        EXPECT_EQ(first.capacity(), 16u);
        EXPECT_EQ(first.pop_front(), "8");
        EXPECT_EQ(first.capacity(), 0u);

        Ring<std::string, SpareStringBuffers> second;
        second.push_back("a");
        EXPECT_EQ(second.capacity(), 16u);
        EXPECT_EQ(second.size(), 1u);
        EXPECT_EQ(second.front(), "a");
        EXPECT_EQ(second.pop_front(), "a");

        first.push_back("b");
        EXPECT_EQ(first.capacity(), 16u);
        EXPECT_EQ(first.front(), "b");

        Ring<std::string> kept;
        kept.push_back("c");
        EXPECT_EQ(kept.pop_front(), "c");
        EXPECT_EQ(kept.capacity(), 8u);
    }).join();
}

}  // namespace
}  // namespace hallet_proto::util

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

#include "hallet_proto/util/ring.hpp"

namespace hallet_proto::util {
namespace {

// Against std::deque: pushes, pops and removals in random order, across growth and wrap-around.
TEST(Ring, BehavesAsAFifoQueue) {
    for (std::uint32_t seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        Ring<std::string> ring;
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

}  // namespace
}  // namespace hallet_proto::util

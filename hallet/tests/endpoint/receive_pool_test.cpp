#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "hallet/endpoint/receive_pool.hpp"

namespace hallet::endpoint {
namespace {

using hallet_proto::util::BytesMut;

std::vector<std::uint8_t> datagram(std::size_t size, std::uint8_t fill) {
    return std::vector<std::uint8_t>(size, fill);
}

// A steady flow reuses one buffer: each datagram's storage comes back once the protocol let
// go of it, and the copies hold the bytes they were given.
TEST(HalletReceivePool, ReusesABufferOnceNothingHoldsIt) {
    ReceivePool pool(64);
    const std::uint8_t* storage = nullptr;
    for (std::uint8_t i = 0; i < 5; ++i) {
        const auto bytes = datagram(64 - i, i);  // up to the full room
        BytesMut copy = pool.copy(bytes);
        ASSERT_EQ(copy.size(), bytes.size());
        EXPECT_TRUE(std::equal(copy.begin(), copy.end(), bytes.begin()));
        if (storage == nullptr) storage = copy.data();
        EXPECT_EQ(copy.data(), storage);
    }
    EXPECT_EQ(pool.buffers(), 1u);
}

// Datagrams still held (data the application has not read) keep their buffers; the pool
// makes new ones up to its bound, then gives storage of its own, as it does to a datagram
// larger than its buffers. Bytes held are never overwritten.
TEST(HalletReceivePool, HeldBuffersAreNeverReusedAndThePoolIsBounded) {
    ReceivePool pool(16);
    std::vector<BytesMut> held;
    for (std::size_t i = 0; i < ReceivePool::kMaxBuffers + 10; ++i) {
        held.push_back(pool.copy(datagram(16, static_cast<std::uint8_t>(i))));
    }
    EXPECT_EQ(pool.buffers(), ReceivePool::kMaxBuffers);
    for (std::size_t i = 0; i < held.size(); ++i) {
        ASSERT_EQ(held[i].size(), 16u);
        EXPECT_EQ(held[i][0], static_cast<std::uint8_t>(i));
        EXPECT_EQ(held[i][15], static_cast<std::uint8_t>(i));
    }
    const BytesMut large = pool.copy(datagram(17, 0xee));
    EXPECT_EQ(large.size(), 17u);
    EXPECT_EQ(pool.buffers(), ReceivePool::kMaxBuffers);

    // Once they are let go, they serve again.
    std::set<const std::uint8_t*> pooled;
    for (const BytesMut& copy : held) pooled.insert(copy.data());
    held.clear();
    const BytesMut again = pool.copy(datagram(8, 0x55));
    EXPECT_EQ(again[7], 0x55);
    EXPECT_TRUE(pooled.contains(again.data()));
    EXPECT_EQ(pool.buffers(), ReceivePool::kMaxBuffers);
}

}  // namespace
}  // namespace hallet::endpoint

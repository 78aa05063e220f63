#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "hallet_proto/util/bytes.hpp"
#include "hallet_proto/util/heap_optional.hpp"
#include "hallet_proto/util/rng.hpp"
#include "hallet_proto/util/saturating.hpp"
#include "hallet_proto/util/time.hpp"
#include "support/hex_bytes.hpp"

namespace hallet_proto::util {
namespace {

using kestrune::testing::hex_bytes;
using kestrune::testing::to_hex;

TEST(SaturatingCast, TruncatesTowardZeroClampsAndMapsNanToZero) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double in;
        std::int64_t as_i64;
        std::uint32_t as_u32;
    };
    const Row rows[] = {
        {2.9, 2, 2},
        {-2.9, -2, 0},
        {std::nan(""), 0, 0},
        {inf, INT64_MAX, UINT32_MAX},
        {-inf, INT64_MIN, 0},
        {1e30, INT64_MAX, UINT32_MAX},
        {4294967295.5, 4294967295, UINT32_MAX},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(saturating_cast<std::int64_t>(row.in), row.as_i64) << row.in;
        EXPECT_EQ(saturating_cast<std::uint32_t>(row.in), row.as_u32) << row.in;
    }
    EXPECT_EQ(saturating_cast<std::uint8_t>(-5), 0);
    EXPECT_EQ(saturating_cast<std::uint8_t>(300), 255);
}

TEST(Time, ArithmeticSaturatesInsteadOfWrapping) {
    const auto big = Duration::from_nanos(UINT64_MAX - 1);
    EXPECT_EQ(big + Duration::from_secs(1), Duration::max());
    EXPECT_EQ(Duration::from_millis(1) - Duration::from_secs(1), Duration::zero());
    EXPECT_EQ(Duration::from_secs(UINT64_MAX), Duration::max());
    EXPECT_EQ(Duration::from_millis(3) * UINT64_MAX, Duration::max());
    EXPECT_EQ(Duration::from_nanos(7) / 2, Duration::from_nanos(3));
    EXPECT_EQ(Duration::from_millis(10).mul_f64(std::nan("")), Duration::zero());
    EXPECT_EQ(Duration::from_millis(10).mul_f64(1.25), Duration::from_micros(12'500));

    const auto t = Instant::from_nanos(1'000);
    EXPECT_EQ(t - Duration::from_secs(1), Instant::from_nanos(0));
    EXPECT_EQ(Instant::from_nanos(UINT64_MAX) + Duration::from_nanos(1), Instant::from_nanos(UINT64_MAX));
    EXPECT_EQ(t - Instant::from_nanos(5'000), Duration::zero());
    EXPECT_EQ(Instant::from_nanos(5'000) - t, Duration::from_micros(4));
}

TEST(Bytes, SlicesShareTheirStorageAndStayValidAfterTheOriginalGoes) {
    const std::uint8_t* storage = nullptr;
    Bytes tail;
    Bytes head;
    {
        Bytes whole = Bytes::copy_from(hex_bytes("00 01 02 03 04 05"));
        storage = whole.data();
        head = whole.split_to(2);
        tail = whole.split_off(2);
        EXPECT_EQ(to_hex(whole.span()), "0203");
        EXPECT_EQ(whole.slice_ref(whole.span().subspan(1)).data(), storage + 3);
    }
    EXPECT_EQ(head.data(), storage);
    EXPECT_EQ(to_hex(head.span()), "0001");
    EXPECT_EQ(to_hex(tail.span()), "0405");
    EXPECT_EQ(tail.slice(1, 2), Bytes::copy_from(hex_bytes("05")));
}

TEST(BytesMut, WritesBigEndianAndKeepsItsCapacityWhenCleared) {
    BytesMut buf;
    buf.put_u8(0x01);
    buf.put_u16(0x0203);
    buf.put_u32(0x04050607);
    buf.put_u64(0x08090a0b0c0d0e0f);
    buf.put_zeros(1);
    EXPECT_EQ(to_hex(buf), "0102030405060708090a0b0c0d0e0f00");
    const std::size_t capacity = buf.capacity();
    buf.clear();
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(buf.capacity(), capacity);
    buf.put(hex_bytes("aabb"));
    const Bytes frozen = std::move(buf).freeze();
    EXPECT_EQ(to_hex(frozen.span()), "aabb");
}

TEST(BytesMut, SplitsIntoWindowsOfOneStorageThatWriteWithoutTouchingEachOther) {
    BytesMut datagram = BytesMut::copy_from(hex_bytes("0102030405060708"));
    const std::uint8_t* storage = datagram.data();
    BytesMut rest = datagram.split_off(6);
    BytesMut header = datagram.split_to(2);
    EXPECT_EQ(header.data(), storage);
    EXPECT_EQ(datagram.data(), storage + 2);
    EXPECT_EQ(rest.data(), storage + 6);

    // Writing in place stays in the window; growing a shared window moves it, not its neighbours.
    datagram[0] = 0xff;
    datagram.truncate(3);
    datagram.put_u8(0xee);
    EXPECT_EQ(to_hex(datagram), "ff0405ee");
    EXPECT_EQ(to_hex(rest), "0708");
    Bytes frozen = std::move(header).freeze();
    EXPECT_EQ(frozen.data(), storage);
    EXPECT_EQ(to_hex(frozen.span()), "0102");

    // The storage comes back for reuse once the frozen slice is its last user.
    Bytes slice = frozen.slice(1, 2);
    EXPECT_EQ(BytesMut::reclaim(std::move(frozen)).capacity(), 0u);  // `rest` and `slice` still see it
    rest = BytesMut();
    BytesMut reused = BytesMut::reclaim(std::move(slice));
    EXPECT_TRUE(reused.empty());
    EXPECT_GE(reused.capacity(), 8u);
    reused.put_u8(1);
    EXPECT_EQ(reused.data(), storage);
}

// Received datagrams borrow storage from the thread's ring: one whose slices are all gone is
// lent again, while one a decoded frame still points into keeps its bytes however often the
// ring comes round.
TEST(BytesMut, DatagramStorageIsLentAgainOnlyOnceEverySliceOfItIsGone) {
    const std::vector<std::uint8_t> kept_bytes(1200, 0xab);
    Bytes kept = BytesMut::copy_datagram(kept_bytes).freeze().slice(100, 200);
    const std::uint8_t* dropped_storage = nullptr;
    {
        BytesMut dropped = BytesMut::copy_datagram(std::vector<std::uint8_t>(1200, 0x01));
        dropped_storage = dropped.data();
    }
    // Round the ring a few times with datagrams of every size, each dropped at once.
    bool reused = false;
    for (std::size_t i = 0; i < 1000; ++i) {
        const std::vector<std::uint8_t> bytes(1 + i % 1500, static_cast<std::uint8_t>(i));
        BytesMut datagram = BytesMut::copy_datagram(bytes);
        ASSERT_EQ(std::vector<std::uint8_t>(datagram.begin(), datagram.end()), bytes);
        reused |= datagram.data() == dropped_storage;
        EXPECT_NE(datagram.data(), kept.data() - 100);
    }
    EXPECT_TRUE(reused);
    EXPECT_EQ(std::vector<std::uint8_t>(kept.begin(), kept.end()), std::vector<std::uint8_t>(100, 0xab));
    // Larger than the ring's storage: one of its own.
    const std::vector<std::uint8_t> jumbo(9000, 0x5a);
    BytesMut large = BytesMut::copy_datagram(jumbo);
    EXPECT_EQ(std::vector<std::uint8_t>(large.begin(), large.end()), jumbo);
}

// A reader that lags keeps many datagrams at once; once it has read them, the storages they
// had are lent again rather than new ones made for every datagram.
TEST(BytesMut, DatagramStoragesHeldByALaggingReaderAreLentAgainOnceRead) {
    const std::vector<std::uint8_t> bytes(1200, 0x3c);
    std::set<const std::uint8_t*> first_round;
    {
        std::vector<BytesMut> held;
        for (std::size_t i = 0; i < 600; ++i) {
            held.push_back(BytesMut::copy_datagram(bytes));
            first_round.insert(held.back().data());
        }
        EXPECT_EQ(first_round.size(), 600u);
    }
    std::size_t lent_again = 0;
    std::vector<BytesMut> held;
    for (std::size_t i = 0; i < 600; ++i) {
        held.push_back(BytesMut::copy_datagram(bytes));
        lent_again += first_round.contains(held.back().data()) ? 1u : 0u;
        ASSERT_EQ(std::vector<std::uint8_t>(held.back().begin(), held.back().end()), bytes);
    }
    EXPECT_EQ(lent_again, 600u);
}

// The generator is ChaCha20's keystream: with the all-zero seed its first block is the
// first test vector of RFC 8439 Appendix A.1 (key, nonce and counter all zero).
TEST(HeapOptional, AnAssignedValueIsMadeWhenFirstNeededAndAssignedInPlaceAfterwards) {
    HeapOptional<std::vector<int>> held;
    EXPECT_FALSE(held.has_value());
    held = std::vector<int>{1, 2};
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(*held, (std::vector<int>{1, 2}));
    const std::vector<int>* first = &*held;
    held = std::vector<int>{3};
    EXPECT_EQ(&*held, first);
    EXPECT_EQ(*held, std::vector<int>{3});
    held.reset();
    EXPECT_FALSE(held);
}

TEST(ConnectionRng, IsTheChaCha20KeystreamOfItsSeed) {
    ConnectionRng rng(ConnectionRng::Seed{});
    std::vector<std::uint8_t> block(64);
    rng.fill(block);
    EXPECT_EQ(to_hex(block),
              "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
              "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");

    ConnectionRng a(ConnectionRng::Seed{1}), b(ConnectionRng::Seed{1});
    for (int i = 0; i < 100; ++i) {
        const std::uint64_t bound = 1 + static_cast<std::uint64_t>(i) * 37;
        const auto drawn = a.below(bound);
        EXPECT_LT(drawn, bound);
        EXPECT_EQ(drawn, b.below(bound));
    }
}

TEST(CsprngFill, FillsEveryByte) {
    // 64 bytes all zero after a draw happens with probability 2^-512: a real failure.
    std::vector<std::uint8_t> out(64, 0);
    csprng_fill(out);
    EXPECT_NE(out, std::vector<std::uint8_t>(64, 0));
}

}  // namespace
}  // namespace hallet_proto::util

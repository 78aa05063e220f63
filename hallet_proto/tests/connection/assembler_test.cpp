#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "hallet_proto/connection/assembler.hpp"
#include "hallet_proto/util/bytes.hpp"

namespace hallet_proto::connection::assembler {
namespace {

util::Bytes text(std::string_view s) {
    return util::Bytes::copy_from({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

std::string as_text(const util::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Reads everything readable, checking each chunk starts where the previous one ended.
std::string drain(Assembler& a, std::size_t max_length = SIZE_MAX) {
    std::string out;
    while (auto chunk = a.read(max_length)) {
        EXPECT_EQ(chunk->offset, a.bytes_read() - chunk->bytes.size());
        out += as_text(chunk->bytes);
    }
    return out;
}

struct Piece {
    std::uint64_t offset;
    std::string_view bytes;
};

struct OrderCase {
    std::string_view name;
    std::vector<Piece> pieces;
    std::size_t max_length;
    std::string_view expected;
};

TEST(Assembler, ReadsInOffsetOrderWhateverTheArrival) {
    const std::vector<OrderCase> cases = {
        {"in order", {{0, "abc"}, {3, "def"}}, SIZE_MAX, "abcdef"},
        {"reversed", {{6, "ghi"}, {3, "def"}, {0, "abc"}}, SIZE_MAX, "abcdefghi"},
        {"overlapping", {{0, "0123456789"}, {5, "56789ABCDE"}}, SIZE_MAX, "0123456789ABCDE"},
        {"duplicate", {{0, "abcd"}, {0, "abcd"}, {2, "cd"}}, SIZE_MAX, "abcd"},
        {"contained", {{0, "abcdefgh"}, {2, "cd"}}, SIZE_MAX, "abcdefgh"},
        {"gap stops the read", {{0, "ab"}, {4, "ef"}}, SIZE_MAX, "ab"},
        {"short reads", {{0, "abcdefg"}}, 3, "abcdefg"},
        {"first bytes win", {{2, "XXXX"}, {0, "abcdefgh"}}, SIZE_MAX, "abXXXXgh"},
        {"empty pieces", {{0, ""}, {0, "ab"}, {2, ""}}, SIZE_MAX, "ab"},
        {"a gap filled behind the run",
         {{0, "ab"}, {2, "cd"}, {6, "gh"}, {8, "ij"}, {4, "ef"}},
         SIZE_MAX,
         "abcdefghij"},
        {"a run begun above held pieces", {{4, "ef"}, {0, "ab"}, {6, "gh"}, {2, "cd"}}, 3, "abcdefgh"},
        {"short reads across run and heap", {{0, "abcd"}, {8, "ij"}, {4, "efgh"}, {6, "gh"}}, 3, "abcdefghij"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Assembler a;
        for (const auto& p : c.pieces) a.insert(p.offset, text(p.bytes), 1200);
        EXPECT_EQ(drain(a, c.max_length), c.expected);
        EXPECT_EQ(a.bytes_read(), c.expected.size());
    }
}

TEST(Assembler, DataBelowTheReadOffsetIsDroppedOnInsert) {
    Assembler a;
    a.insert(0, text("abcdef"), 6);
    EXPECT_EQ(drain(a), "abcdef");
    a.insert(2, text("cd"), 1200);
    EXPECT_EQ(a.pieces(), 0U);
    EXPECT_EQ(a.allocated(), 0U);
    a.insert(4, text("efgh"), 1200);  // only "gh" is new
    EXPECT_EQ(a.buffered(), 2U);
    EXPECT_EQ(drain(a), "gh");
    EXPECT_EQ(a.buffered(), 0U);
    EXPECT_EQ(a.allocated(), 0U);
}

// Random pieces with overlaps, duplicates and reordering, read as they become readable.
TEST(Assembler, ReassemblesShuffledOverlappingPieces) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        std::string data(20000, '\0');
        for (char& ch : data) ch = static_cast<char>('a' + rng() % 26);
        std::vector<Piece> pieces;
        for (std::size_t at = 0; at < data.size();) {
            const std::size_t len = std::min<std::size_t>(1 + rng() % 700, data.size() - at);
            pieces.push_back({at, std::string_view(data).substr(at, len)});
            if (rng() % 4 == 0) {  // an overlapping retransmit, maybe longer
                const std::size_t back = std::min<std::size_t>(at, rng() % 300);
                const std::size_t more = std::min<std::size_t>(len + back + rng() % 300, data.size() - (at - back));
                pieces.push_back({at - back, std::string_view(data).substr(at - back, more)});
            }
            at += len;
        }
        if (seed % 2 == 0) {
            std::shuffle(pieces.begin(), pieces.end(), rng);
        } else {  // mostly in order, as a network delivers: now and then a piece comes late
            for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
                if (rng() % 8 != 0) continue;
                const std::size_t later = std::min<std::size_t>(1 + rng() % 8, pieces.size() - 1 - i);
                std::swap(pieces[i], pieces[i + later]);
            }
        }
        Assembler a;
        std::string out;
        for (const auto& p : pieces) {
            a.insert(p.offset, text(p.bytes), 1200);
            // No byte is held twice, whatever the overlaps.
            EXPECT_LE(a.buffered(), a.end() - a.bytes_read());
            if (rng() % 3 == 0) out += drain(a, 1 + rng() % 1000);
        }
        out += drain(a);
        EXPECT_EQ(out, data);
        EXPECT_EQ(a.buffered(), 0U);
        EXPECT_EQ(a.pieces(), 0U);
    }
}

// One-byte pieces, each keeping a 1200-byte packet alive: the waste passes the threshold
// (32768 or half again the data) at the 26th piece, 1263 bytes each with the piece charge.
TEST(Assembler, CompactsOnceThePacketsWasteTooMuch) {
    Assembler a;
    for (std::uint64_t i = 0; i < 25; ++i) a.insert(i, text("x"), 1200);
    EXPECT_EQ(a.pieces(), 25U);
    EXPECT_EQ(a.allocated(), 25U * (1200 + kPieceOverhead));
    a.insert(25, text("x"), 1200);
    EXPECT_EQ(a.pieces(), 1U);  // adjacent pieces merged into one copy
    EXPECT_EQ(a.buffered(), 26U);
    EXPECT_EQ(a.allocated(), 26U + kPieceOverhead);
    EXPECT_EQ(drain(a), std::string(26, 'x'));
    EXPECT_EQ(a.allocated(), 0U);
}

// Pieces with gaps between them cannot merge; compaction still brings each down to its
// bytes plus the piece charge, which is what the stream table bounds.
TEST(Assembler, GappedPiecesCostTheirChargeAfterCompaction) {
    Assembler a;
    constexpr std::uint64_t kPieces = 5000;
    std::uint64_t peak = 0;
    for (std::uint64_t i = 0; i < kPieces; ++i) {
        a.insert(2 * i + 1, text("y"), 1200);
        peak = std::max(peak, a.allocated());
    }
    // Compaction reruns only once the piece count doubled: at most about half the pieces
    // keep their packets between runs.
    EXPECT_LE(peak, kPieces * (1 + kPieceOverhead) + kPieces / 2 * (1200 + kPieceOverhead) + 40000);
    a.defragment();
    EXPECT_EQ(a.pieces(), kPieces);
    EXPECT_EQ(a.allocated(), kPieces * (1 + kPieceOverhead));
    a.insert(0, text(std::string(2 * kPieces, 'z')), 2 * kPieces);  // fills the gaps; held bytes win
    const std::string out = drain(a);
    ASSERT_EQ(out.size(), 2 * kPieces);
    EXPECT_EQ(out.substr(0, 4), "zyzy");
}

// A CRYPTO stream's bound: 4 x a 16384-byte crypto buffer. Contiguous data within it always
// fits once compacted; gapped one-byte pieces pass it by their charge alone.
TEST(Assembler, BoundHoldsContiguousDataAndRefusesAFragmentFlood) {
    constexpr std::uint64_t kLimit = 4 * 16384;
    Assembler contiguous;
    for (std::uint64_t i = 1; i <= 50'000; ++i) {
        contiguous.insert(i, text("c"), 1200);  // offset 0 missing: nothing can be read
        ASSERT_TRUE(contiguous.fits_after_compaction(kLimit)) << i;
    }
    Assembler gapped;
    std::uint64_t i = 0;
    while (gapped.fits_after_compaction(kLimit)) {
        gapped.insert(2 * i + 1, text("g"), 1200);
        ASSERT_LT(++i, 2 * kLimit / (1 + kPieceOverhead)) << "the bound never tripped";
    }
    EXPECT_EQ(i, kLimit / (1 + kPieceOverhead) + 1);  // tripped by the first piece past it
    EXPECT_LE(gapped.allocated(), kLimit + 1 + kPieceOverhead);
}

TEST(Assembler, ClearDropsPiecesButKeepsOffsets) {
    Assembler a;
    a.insert(0, text("abc"), 3);
    ASSERT_TRUE(a.read(2));
    a.insert(10, text("k"), 1200);
    a.clear();
    EXPECT_EQ(a.pieces(), 0U);
    EXPECT_EQ(a.buffered(), 0U);
    EXPECT_EQ(a.allocated(), 0U);
    EXPECT_EQ(a.bytes_read(), 2U);
    EXPECT_EQ(a.end(), 11U);
    EXPECT_FALSE(a.read(100));
    EXPECT_TRUE(a.ensure_ordering(true));
    EXPECT_FALSE(a.ensure_ordering(false));
}

}  // namespace
}  // namespace hallet_proto::connection::assembler

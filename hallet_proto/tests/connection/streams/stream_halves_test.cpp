/*
 * Runs a send half and a receive half against each other through a simulated lossy network, a
 * plain vector of frames. Each step may write data, move one frame into the network, deliver or
 * lose one, read, and return credit to the sender. Flow control limits are checked at every step,
 * and the loop ends when the reader has finished.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "hallet_proto/connection/streams/recv.hpp"
#include "hallet_proto/connection/streams/send.hpp"
#include "hallet_proto/util/bytes.hpp"

namespace hallet_proto::connection::streams {
namespace {

// One stream end to end: a send half writes STREAM frames from its buffer, the network
// drops, duplicates and reorders them, the receive half reassembles and hands credit back.
// Lost frames come back from the send buffer; the bytes read must be the bytes written.
TEST(StreamHalves, TransferSurvivesLossDuplicationAndReordering) {
    // The data is eight times this window, so the transfer can complete only if credit keeps
    // flowing back.
    constexpr std::uint64_t kWindow = 64 * 1024;
    for (std::uint32_t seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        std::vector<std::uint8_t> data(512 * 1024);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());

        send::Send tx(kWindow);
        recv::Recv rx(kWindow);
        std::uint64_t written = 0;
        std::uint64_t conn_received = 0;
        std::vector<frame::Stream> network;
        std::vector<std::uint8_t> out;
        bool finished = false;
        int steps = 0;
        while (!rx.is_finished()) {
            ASSERT_LT(++steps, 200'000) << "no progress";
            if (written < data.size()) {
                const std::size_t n = std::min<std::size_t>(rng() % 9000, data.size() - written);
                send::ByteSlice source(std::span<const std::uint8_t>(data).subspan(written, n));
                // A refused write leaves the position alone, so the next step offers data from the
                // same place.
                if (auto taken = tx.write(source, UINT64_MAX)) written += *taken;
            } else if (!finished) {
                ASSERT_TRUE(tx.finish());
                finished = true;
            }
            if (tx.is_pending() && network.size() < 64) {
                const auto t = tx.buffer().poll_transmit(100 + rng() % 1300);
                util::BytesMut bytes;
                tx.buffer().get(t.range, bytes);
                // The FIN belongs on a frame that ends at the last written byte. Resent earlier
                // ranges leave it pending.
                const bool fin = tx.fin_pending() && t.range.end == tx.buffer().offset();
                if (fin) tx.clear_fin_pending();
                network.push_back(frame::Stream{StreamId(0), t.range.start, fin, std::move(bytes).freeze()});
            }
            if (!network.empty() && rng() % 2 == 0) {
                const std::size_t i = rng() % std::min<std::size_t>(network.size(), 4);  // reorders
                const frame::Stream f = network[i];
                const auto fate = rng() % 100;
                // Out of 100: 0 to 4 deliver the frame and keep it for another delivery, 5 to 14
                // lose it, and the rest deliver it once.
                if (fate >= 5) network.erase(network.begin() + static_cast<std::ptrdiff_t>(i));  // else duplicated
                const frame::StreamMeta meta{f.id, {f.offset, f.offset + f.data.size()}, f.fin};
                if (fate >= 5 && fate < 15) {  // lost: the sender learns and queues it again
                    tx.buffer().retransmit({meta.offsets.start, meta.offsets.end});
                    // The byte range says nothing about the FIN, so it has to be queued separately
                    // or the reader would never finish.
                    if (f.fin) tx.set_fin_pending();
                } else {
                    auto r = rx.ingest(f, 1500, conn_received, UINT64_MAX / 2);
                    ASSERT_TRUE(r) << r.error().reason;
                    // Duplicates bring no new bytes, which is why the total can equal the data
                    // size at the end.
                    conn_received += r->new_bytes;
                    (void)tx.ack(meta);
                }
            }
            while (auto chunk = rx.read(rng() % 5000)) out.insert(out.end(), chunk->bytes.begin(), chunk->bytes.end());
            ASSERT_LE(rx.assembler().buffered(), kWindow);
            ASSERT_LE(tx.buffer().offset(), tx.peer_max_stream_data());
            if (rx.wants_max_stream_data(kWindow)) (void)tx.increase_max_data(rx.take_max_stream_data(kWindow));
        }
        EXPECT_EQ(out, data);
        EXPECT_EQ(conn_received, data.size());
    }
}

}  // namespace
}  // namespace hallet_proto::connection::streams

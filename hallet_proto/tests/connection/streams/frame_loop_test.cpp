/*
 * Runs whole transfers between two stream tables over seeded channels that drop and swap packets.
 * In each step `run` lets both applications act, then moves packets client to server and server to
 * client, and checks the window limits. An `App` writes a pattern computed from stream id and
 * offset, and the reading `App` recomputes it to detect damage. A run ends when both directions
 * are written, acknowledged and read, on a transport error, or at a step limit. The parameterized
 * test then compares the totals with the scenario.
 */
#include "frame_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace hallet_proto::connection::streams::frame_loop {
namespace {

// One parameter set for the test. Both ends use the same `config`, so each end's limits are also
// what its peer announces.
struct Scenario {
    std::string name;
    std::uint64_t streams;        // opened by each writing end
    std::uint64_t bytes;          // per stream
    bool both_ways;               // the server writes as well
    std::uint64_t read_per_step;  // per stream and step: a small figure is a slow reader
    double drop;
    double reorder;
    state::StreamsConfig config;
    // Every n-th stream (0: none) is reset by its writer, resp. stopped by its reader, halfway.
    std::uint64_t reset_every = 0;
    std::uint64_t stop_every = 0;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
// raw bytes of the struct.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Kept far below the volume sent: twenty streams of 256 KiB make 5 MiB per direction, so the
// transfer depends on credit being renewed as data is read.
state::StreamsConfig small_windows() { return {100, 100, 1'000'000, 256 * 1024, 64 * 1024}; }
state::StreamsConfig default_windows() { return {100, 100, 10'000'000, 2'500'000, 1'250'000}; }

// The application on one end: opens and writes its streams, accepts and reads the peer's.
struct App {
    // Not owned: the scenario must outlive the `App` and be set before the first `step`.
    const Scenario* scenario = nullptr;
    std::uint64_t to_open = 0;
    Side side = Side::Client;
    // Never shrinks, because `done_writing` looks up each of these ids in the table.
    std::vector<StreamId> ours;                 // every stream we opened
    // An entry goes away once the stream is finished or reset, so this holds just the streams with
    // work left.
    std::map<StreamId, std::uint64_t> writing;  // stream -> bytes written
    std::map<StreamId, std::uint64_t> reading;  // stream -> bytes read
    std::uint64_t accepted = 0;
    std::uint64_t read_total = 0;
    std::uint64_t resets_seen = 0;
    std::uint64_t stops_seen = 0;
    std::uint64_t peak_unacked = 0;
    // A sticky flag checked once per run, which avoids one expectation per byte over many
    // megabytes.
    bool corrupt = false;

    // Picks the last index of each group of n: for n = 3 the indices 2, 5, 8 and so on. Testing n
    // for zero first also avoids a division by zero.
    static bool every(std::uint64_t n, StreamId id) { return n != 0 && id.index() % n == n - 1; }

    // Erases the entry from `writing`, so a caller looping over that map must have moved its
    // iterator on already.
    void reset(End& end, StreamId id, VarInt code) {
        EXPECT_TRUE(end.streams.reset(id, code, end.pending).has_value());
        writing.erase(id);
    }

    // One turn of the application. Nothing here waits: whatever is blocked by a limit is left in
    // the maps and tried again in the next step, after packets have moved.
    void step(End& end) {
        const std::uint64_t bytes = scenario->bytes;
        while (auto e = end.streams.poll()) {
            if (const auto* stopped = std::get_if<state::event::Stopped>(&*e)) {
                stops_seen += 1;
                // A stop can arrive after the stream was finished or reset here; it is then
                // counted but must not trigger a second reset.
                if (writing.contains(stopped->id)) reset(end, stopped->id, stopped->code);
            }
        }
        while (ours.size() < to_open) {
            auto id = end.streams.open(Dir::Bi);
            // Opening fails while the peer's stream limit is used up. The loop gives up for now
            // and resumes once a higher limit has arrived.
            if (!id) break;
            ours.push_back(*id);
            writing.emplace(*id, 0);
        }
        for (auto it = writing.begin(); it != writing.end();) {
            // A copy, not a reference, so id and count stay valid after the entry is erased below.
            const auto [id, written] = *it;
            // Advance before the body runs, since both `reset` and the finishing branch erase the
            // current entry.
            ++it;
            if (every(scenario->reset_every, id) && written >= bytes / 2) {
                reset(end, id, VarInt(5));
                continue;
            }
            const std::uint64_t n = std::min<std::uint64_t>(bytes - written, 16 * 1024);
            std::uint64_t taken = 0;
            if (n > 0) {
                std::vector<std::uint8_t> chunk(n);
                for (std::uint64_t i = 0; i < n; ++i) chunk[i] = pattern(id, written + i);
                // The table may accept part of the chunk or refuse it. `taken` counts only
                // accepted bytes, so the rest is generated again from the same offset later.
                if (auto w = end.streams.write(id, chunk)) taken = *w;
            }
            writing[id] = written + taken;
            if (written + taken == bytes) {
                EXPECT_TRUE(end.streams.finish(id).has_value());
                writing.erase(id);
            }
        }
        // Sampled right after writing and before the exchange, where acknowledgements bring the
        // figure down again.
        peak_unacked = std::max(peak_unacked, end.streams.unacked_bytes());
        while (auto id = end.streams.accept(Dir::Bi)) {
            accepted += 1;
            reading.emplace(*id, 0);
            // The reverse half carries nothing: finish it so the slot can be released.
            (void)end.streams.finish(*id);
        }
        for (auto it = reading.begin(); it != reading.end();) {
            const StreamId id = it->first;
            std::uint64_t& read = it->second;
            if (every(scenario->stop_every, id) && read >= bytes / 2) {
                EXPECT_TRUE(RecvStream(id, end.streams, end.pending).stop(VarInt(9)).has_value());
                // `erase` already yields the next entry, so the loop must not advance as well.
                it = reading.erase(it);
                continue;
            }
            auto chunks = RecvStream(id, end.streams, end.pending).read(true);
            bool done = false;
            if (chunks) {
                // With the budget at UINT64_MAX the loop runs until nothing more can be read; a
                // slow reader stops after its share.
                std::uint64_t budget = scenario->read_per_step;
                while (budget > 0) {
                    auto next = chunks->next(static_cast<std::size_t>(std::min<std::uint64_t>(budget, 1 << 20)));
                    if (!next) {
                        // Only a reset ends the stream here. Any other error leaves the entry in
                        // place for a later step.
                        if (std::holds_alternative<Reset>(next.error())) {
                            resets_seen += 1;
                            done = true;
                        }
                        break;
                    }
                    // A value holding no chunk marks the end of the stream, by which point every
                    // byte must have been read.
                    if (!*next) {
                        EXPECT_EQ(read, bytes);
                        done = true;
                        break;
                    }
                    const assembler::Chunk& c = **next;
                    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
                        if (c.bytes[i] != pattern(id, c.offset + i)) corrupt = true;
                    }
                    read += c.bytes.size();
                    read_total += c.bytes.size();
                    // Relies on `next` returning no more than it was asked for; otherwise this
                    // unsigned budget would wrap.
                    budget -= c.bytes.size();
                }
                // Both breaks leave just the inner loop, so this runs after a reset, an end, a
                // pause or a spent budget alike.
                chunks->finalize();
            }
            it = done ? reading.erase(it) : std::next(it);
        }
    }

    // Every stream we opened is gone from the table (finished or its reset acknowledged).
    [[nodiscard]] bool done_writing(const End& end) const {
        // Needed because `all_of` looks only at streams opened so far: with 100 of 150 open and
        // gone, the answer must still be no.
        if (ours.size() < to_open) return false;
        return std::all_of(ours.begin(), ours.end(), [&](StreamId id) { return end.streams.send_half(id) == nullptr; });
    }
    // The count guards the start, when `reading` is empty because nothing has arrived yet.
    [[nodiscard]] bool done_reading(std::uint64_t expected) const { return accepted == expected && reading.empty(); }
};

struct Outcome {
    std::uint64_t steps = 0;
    std::uint64_t peak_buffered = 0;
    std::uint64_t peak_unacked = 0;
    std::string ended = "completed";
};

// Moves every packet `from` can send through `channel` into `to`; acknowledgements return at once.
bool exchange(End& from, End& to, Channel& channel, std::optional<transport_error::Error>& failure) {
    bool any = false;
    // The bound keeps a sender that never runs dry from looping forever; what is left goes out in
    // the next step.
    for (int i = 0; i < 4096 && !failure; ++i) {
        auto p = from.transmit();
        if (!p) break;
        any = true;
        // The channel yields zero, one or two packets. A dropped one has already been handed back
        // to `from`, so a later `transmit` can resend its content.
        for (Packet& arrived : channel.send(std::move(*p), from)) {
            if ((failure = to.receive(arrived))) return any;
            from.acked(arrived);
        }
    }
    // A packet held back for reordering has no successor to overtake it now, so it is delivered
    // here.
    for (Packet& arrived : channel.flush()) {
        if ((failure = to.receive(arrived))) return any;
        from.acked(arrived);
    }
    return any;
}

Outcome run(const Scenario& s, std::uint32_t seed, End& client, End& server, App& capp, App& sapp) {
    Channel c2s(seed, s.drop, s.reorder);
    // A different seed for the way back, so that the two directions do not lose packets in
    // lockstep.
    Channel s2c(seed * 7919 + 1, s.drop, s.reorder);
    Outcome out;
    std::optional<transport_error::Error> failure;
    // Turns a stalled transfer into a reported "step limit" instead of a hanging test.
    for (; out.steps < 200'000; ++out.steps) {
        capp.step(client);
        sapp.step(server);
        exchange(client, server, c2s, failure);
        if (!failure) exchange(server, client, s2c, failure);
        if (failure) {
            out.ended = fmt::format("transport error {}: {}", failure->code, failure->reason);
            return out;
        }
        for (End* e : {&client, &server}) {
            out.peak_buffered = std::max(out.peak_buffered, e->streams.buffered_bytes());
            // Checked after every step, so a window exceeded only briefly, between steps, still
            // counts against the run.
            EXPECT_LE(e->streams.buffered_bytes(), e->window.receive_window);
            EXPECT_LE(e->streams.unacked_bytes(), e->window.send_window);
        }
        const std::uint64_t server_streams = s.both_ways ? s.streams : 0;
        const bool client_done = capp.done_writing(client) && sapp.done_reading(s.streams);
        const bool server_done = sapp.done_writing(server) && capp.done_reading(server_streams);
        if (client_done && server_done) return out;
    }
    out.ended = "step limit";
    return out;
}

// One seed by default; fifty when the environment variable is exactly "1".
std::vector<std::uint32_t> seeds() {
    const char* mode = std::getenv("KESTRUNE_LONG");
    std::vector<std::uint32_t> out;
    const std::uint32_t n = mode != nullptr && std::string(mode) == "1" ? 50 : 1;
    for (std::uint32_t i = 1; i <= n; ++i) out.push_back(i);
    return out;
}

class QuicFrameLoop : public ::testing::TestWithParam<Scenario> {};

TEST_P(QuicFrameLoop, TransfersWithinTheWindows) {
    const Scenario& s = GetParam();
    for (const std::uint32_t seed : seeds()) {
        SCOPED_TRACE(seed);
        End client(Side::Client, s.config);
        End server(Side::Server, s.config);
        client.streams.set_params(params_of(s.config));
        server.streams.set_params(params_of(s.config));
        App capp;
        capp.scenario = &s;
        capp.to_open = s.streams;
        // Copied while the counters are still zero, so only the fields that differ need setting.
        App sapp = capp;
        sapp.to_open = s.both_ways ? s.streams : 0;
        sapp.side = Side::Server;
        Outcome out = run(s, seed, client, server, capp, sapp);
        out.peak_unacked = std::max(capp.peak_unacked, sapp.peak_unacked);
        fmt::print(
            "{} seed {}: streams {} x {} bytes{}, read {}+{} bytes, data {}, packets {}+{} (dropped {}+{}), "
            "MAX_DATA {}+{}, MAX_STREAM_DATA {}+{}, MAX_STREAMS {}+{}, peak buffered {}, peak unacked {}, "
            "resets {}+{}, stops {}+{}, steps {}: {}\n",
            s.name, seed, s.streams, s.bytes, s.both_ways ? " both ways" : "", sapp.read_total, capp.read_total,
            capp.corrupt || sapp.corrupt ? "CORRUPT" : "identical", client.counts.packets, server.counts.packets,
            client.counts.dropped, server.counts.dropped, client.counts.max_data, server.counts.max_data,
            client.counts.max_stream_data, server.counts.max_stream_data, client.counts.max_streams,
            server.counts.max_streams, out.peak_buffered, out.peak_unacked, capp.resets_seen, sapp.resets_seen,
            capp.stops_seen, sapp.stops_seen, out.steps, out.ended);
        EXPECT_EQ(out.ended, "completed");
        EXPECT_FALSE(capp.corrupt || sapp.corrupt);
        // Totals are exact only if no stream is cut short; otherwise the test just asks that
        // resets and stops were seen.
        if (s.reset_every == 0 && s.stop_every == 0) {
            EXPECT_EQ(sapp.read_total, s.streams * s.bytes);
            EXPECT_EQ(capp.read_total, s.both_ways ? s.streams * s.bytes : 0);
        } else {
            // Each side saw the other's resets and stops.
            EXPECT_GT(sapp.resets_seen + capp.resets_seen, 0u);
            EXPECT_GT(sapp.stops_seen + capp.stops_seen, 0u);
        }
    }
}

constexpr std::uint64_t kMiB = 1024 * 1024;

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores. At 1000 bytes per step, the slow reader needs at least 263 steps for a 256 KiB
// stream.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, QuicFrameLoop,
    ::testing::Values(
        Scenario{"one_stream_lossy", 1, 32 * kMiB, false, UINT64_MAX, 0.10, 0.05, default_windows()},
        Scenario{"fifty_streams_both_ways_lossy", 50, 32 * kMiB / 50, true, UINT64_MAX, 0.10, 0.05, default_windows()},
        Scenario{"stream_101_waits_for_max_streams", 150, 4096, false, UINT64_MAX, 0.0, 0.0, default_windows()},
        Scenario{"slow_reader_small_windows", 20, 256 * 1024, true, 1000, 0.05, 0.05, small_windows()},
        Scenario{"resets_and_stops_both_ways", 30, 256 * 1024, true, 8192, 0.10, 0.05, small_windows(), 3, 4}),
    [](const ::testing::TestParamInfo<Scenario>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace hallet_proto::connection::streams::frame_loop

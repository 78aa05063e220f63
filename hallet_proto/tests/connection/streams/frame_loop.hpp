#pragma once

// Two stream tables joined by a lossy "network" of single packets: what one end writes into a
// 1200-byte budget the other end receives, with seeded drops and reordering. A lost packet's
// STREAM frames and control frames are handed back to its sender at once (the loop stands in
// for loss detection); a delivered one is acknowledged at once. It shows flow control end to
// end without packets, keys or clocks.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "hallet_proto/connection/sent_packet.hpp"
#include "hallet_proto/connection/streams/state.hpp"
#include "hallet_proto/connection/streams/streams.hpp"
#include "hallet_proto/frame.hpp"
#include "hallet_proto/transport_parameters.hpp"
#include "hallet_proto/util/bytes.hpp"

namespace hallet_proto::connection::streams::frame_loop {

using sent_packet::Retransmits;
using state::StreamsState;

// The byte every stream carries at `offset`: a receiver checks each byte it reads against it.
inline std::uint8_t pattern(StreamId id, std::uint64_t offset) noexcept {
    return static_cast<std::uint8_t>((offset * 131 + id.value() * 7 + (offset >> 11)) & 0xff);
}

// The parameters a peer configured with `c` announces.
inline transport_parameters::TransportParameters params_of(const state::StreamsConfig& c) {
    transport_parameters::TransportParameters p;
    p.initial_max_data = VarInt::from_u64_checked(c.receive_window);
    p.initial_max_stream_data_bidi_local = VarInt::from_u64_checked(c.stream_receive_window);
    p.initial_max_stream_data_bidi_remote = VarInt::from_u64_checked(c.stream_receive_window);
    p.initial_max_stream_data_uni = VarInt::from_u64_checked(c.stream_receive_window);
    p.initial_max_streams_bidi = VarInt::from_u64_checked(c.max_concurrent_bidi);
    p.initial_max_streams_uni = VarInt::from_u64_checked(c.max_concurrent_uni);
    return p;
}

struct Packet {
    util::Bytes payload;
    // Taken from the thread's stock of cleared records, as a connection's sent packets take
    // theirs: a fresh record for every packet would cost the fuzz target a sixth of its run.
    sent_packet::ThinRetransmits control;
    sent_packet::StreamFrames frames;
};

struct Counts {
    std::uint64_t max_data = 0;
    std::uint64_t max_stream_data = 0;
    std::uint64_t max_streams = 0;
    std::uint64_t packets = 0;
    std::uint64_t dropped = 0;
};

struct End {
    explicit End(Side side, const state::StreamsConfig& config) : streams(side, config), window(config) {}
    StreamsState streams;
    state::StreamsConfig window;
    Retransmits pending;
    Counts counts;

    // One packet of control frames, then STREAM frames; none when there is nothing to send.
    std::optional<Packet> transmit() {
        util::BytesMut buf;
        buf.reserve(1200);
        Packet p;
        Retransmits& control = p.control.get_or_create();
        streams.write_control_frames(buf, pending, control, 1200);
        streams.write_stream_frames(buf, 1200, p.frames);
        if (buf.empty()) return std::nullopt;
        counts.packets += 1;
        counts.max_data += control.max_data ? 1 : 0;
        counts.max_stream_data += control.max_stream_data.size();
        counts.max_streams += (control.max_stream_id[0] ? 1u : 0u) + (control.max_stream_id[1] ? 1u : 0u);
        p.payload = std::move(buf).freeze();
        return p;
    }

    void lost(Packet& p) {
        counts.dropped += 1;
        for (std::size_t i = 0; i < p.frames.size(); ++i) streams.requeue_lost(p.frames[i]);
        if (auto control = p.control.take()) pending |= std::move(*control);
    }

    void acked(const Packet& p) {
        for (std::size_t i = 0; i < p.frames.size(); ++i) streams.received_ack_of(p.frames[i]);
        if (const Retransmits* control = p.control.get()) {
            for (const auto& [id, code] : control->reset_stream) streams.reset_acked(id);
        }
        // An acknowledgement arrives in a packet of its own, after which freed slots are announced.
        streams.queue_max_streams(pending);
    }

    // Applies every frame of a packet; a transport error fails the test and stops the loop.
    [[nodiscard]] std::optional<transport_error::Error> receive(const Packet& p) {
        auto iter = frame::Iter::make(p.payload);
        if (!iter) return iter.error();
        while (auto decoded = iter->next()) {
            if (!decoded->has_value()) return transport_error::Error(transport_error::Code::FRAME_ENCODING_ERROR, "");
            const frame::Frame& f = **decoded;
            std::expected<void, transport_error::Error> outcome;
            if (const auto* s = f.get<frame::Stream>()) {
                auto due = streams.received(*s, p.payload.size());
                if (!due) return due.error();
                pending.max_data |= *due;
            } else if (const auto* md = f.get<frame::MaxData>()) {
                streams.received_max_data(md->value.into_inner());
            } else if (const auto* msd = f.get<frame::MaxStreamData>()) {
                outcome = streams.received_max_stream_data(msd->id, msd->offset);
            } else if (const auto* ms = f.get<frame::MaxStreams>()) {
                outcome = streams.received_max_streams(ms->dir, ms->count);
            } else if (const auto* rs = f.get<frame::ResetStream>()) {
                auto due = streams.received_reset(rs->id, rs->error_code, rs->final_offset.into_inner());
                if (!due) return due.error();
                pending.max_data |= *due;
            } else if (const auto* ss = f.get<frame::StopSending>()) {
                streams.received_stop_sending(ss->id, ss->error_code);
            }
            if (!outcome) return outcome.error();
        }
        streams.queue_max_streams(pending);
        return std::nullopt;
    }
};

// A seeded channel in one direction: drops and swaps packets.
class Channel {
public:
    Channel(std::uint32_t seed, double drop, double reorder) : rng_(seed), drop_(drop), reorder_(reorder) {}

    // Sends `p`; returns the packets that arrive now, in arrival order.
    std::vector<Packet> send(Packet p, End& from) {
        std::vector<Packet> arrived;
        if (chance(drop_)) {
            from.lost(p);
        } else if (!held_ && chance(reorder_)) {
            held_ = std::move(p);
            return arrived;
        } else {
            arrived.push_back(std::move(p));
        }
        if (held_) {
            arrived.push_back(std::move(*held_));
            held_.reset();
        }
        return arrived;
    }
    // Releases a held packet when the sender has nothing more to send.
    std::vector<Packet> flush() {
        std::vector<Packet> out;
        if (held_) out.push_back(std::move(*held_));
        held_.reset();
        return out;
    }

private:
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    std::mt19937 rng_;
    double drop_;
    double reorder_;
    std::optional<Packet> held_;
};

}  // namespace hallet_proto::connection::streams::frame_loop

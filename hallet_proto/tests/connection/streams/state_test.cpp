/*
 * Drives the stream table of one connection without any network: frames go in as structs, and the
 * results come back as events, queued retransmits and encoded frames that are decoded again for
 * comparison. The helpers build peer frames and settings, drain events and read streams. Control
 * frames take two steps: an operation marks them in a Retransmits, then write_control_frames
 * encodes them and records what was sent. Tests that compare events drain the earlier ones first,
 * because poll hands out whatever has gathered since the last drain.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hallet_proto/connection/sent_packet.hpp"
#include "hallet_proto/connection/streams/state.hpp"
#include "hallet_proto/connection/streams/streams.hpp"
#include "hallet_proto/frame.hpp"
#include "hallet_proto/transport_parameters.hpp"
#include "hallet_proto/util/bytes.hpp"

namespace hallet_proto::connection::streams::state {
namespace {

using transport_error::Code;

// The credit tests depend on an eighth of these two windows: 156'250 bytes for a stream and
// 312'500 for the connection. Changing either constant means recomputing the case table there.
constexpr std::uint64_t kStreamWindow = 1'250'000;
constexpr std::uint64_t kConnWindow = 2'500'000;

// Both stream counts are 100, so a peer may open indices 0 to 99 and index 100 is the first to be
// refused.
StreamsConfig defaults() { return StreamsConfig{100, 100, 10'000'000, kConnWindow, kStreamWindow}; }

// The same stream credit goes to all three kinds of stream, so a test can open either direction
// without caring which parameter governs it.
transport_parameters::TransportParameters peer_params(std::uint64_t max_data = 10'000'000,
                                                      std::uint64_t stream_data = 1'000'000,
                                                      std::uint64_t streams = 100) {
    transport_parameters::TransportParameters p;
    p.initial_max_data = VarInt::from_u64_checked(max_data);
    p.initial_max_stream_data_bidi_local = VarInt::from_u64_checked(stream_data);
    p.initial_max_stream_data_bidi_remote = VarInt::from_u64_checked(stream_data);
    p.initial_max_stream_data_uni = VarInt::from_u64_checked(stream_data);
    p.initial_max_streams_bidi = VarInt::from_u64_checked(streams);
    p.initial_max_streams_uni = VarInt::from_u64_checked(streams);
    return p;
}

// Data from the client (the peer of the server table under test).
StreamId client_bi(std::uint64_t index) { return StreamId::make(Side::Client, Dir::Bi, index); }

// Each byte is its own stream offset modulo 256 (offset 300 gives 44), so overlapping frames for
// the same stream agree on their content.
frame::Stream stream_frame(StreamId id, std::uint64_t offset, std::uint64_t len, bool fin = false) {
    std::vector<std::uint8_t> bytes(len);
    for (std::uint64_t i = 0; i < len; ++i) bytes[i] = static_cast<std::uint8_t>(offset + i);
    return frame::Stream{id, offset, fin, util::Bytes::from_vector(std::move(bytes))};
}

// Empties the event queue, so a later comparison sees only what was raised after this call.
std::vector<StreamEvent> drain(StreamsState& s) {
    std::vector<StreamEvent> out;
    while (auto e = s.poll()) out.push_back(*e);
    return out;
}

std::vector<frame::Frame> decode(const util::BytesMut& buf) {
    std::vector<frame::Frame> out;
    // Lets a caller that expects no frames compare against an empty list, as the first credit case
    // does.
    if (buf.empty()) return out;
    auto iter = frame::Iter::make(util::Bytes::copy_from(buf.span()));
    EXPECT_TRUE(iter.has_value());
    while (auto f = iter->next()) {
        EXPECT_TRUE(f->has_value());
        // A malformed frame has no value to copy, so decoding ends here after the expectation
        // above has recorded the failure.
        if (!f->has_value()) break;
        out.push_back(**f);
    }
    return out;
}

// Reads everything readable from `id`; returns the bytes read and whether the read queued credit.
std::pair<std::uint64_t, bool> read_all(StreamsState& s, sent_packet::Retransmits& pending, StreamId id,
                                        std::uint64_t max = UINT64_MAX) {
    auto chunks = RecvStream(id, s, pending).read(true);
    EXPECT_TRUE(chunks.has_value());
    std::uint64_t n = 0;
    while (n < max) {
        // Asking for no more than is left of max lets a test stop at an exact byte count, one
        // short of a threshold or right on it. A single request is also capped at 1 MiB.
        auto next = chunks->next(static_cast<std::size_t>(std::min<std::uint64_t>(max - n, 1 << 20)));
        // Either an error or an empty value ends the loop, so the count returned may be below max
        // and callers with a target must compare it.
        if (!next || !*next) break;
        n += (*next)->bytes.size();
    }
    // Whether credit was queued is known only when the read is closed, so finalize comes after the
    // last chunk.
    return {n, chunks->finalize()};
}

TEST(StreamsState, PeerStreamsOpenThroughOpenedAndAcceptInIndexOrder) {
    StreamsState s(Side::Server, defaults());
    // A frame for index 5 also opens the lower indices 0 to 4. One Opened event covers them all,
    // and false means the frame left no connection credit to announce.
    ASSERT_EQ(s.received(stream_frame(client_bi(5), 0, 10), 40), false);
    EXPECT_EQ(drain(s), std::vector<StreamEvent>{event::Opened{Dir::Bi}});
    // Index 3 was opened by the frame for index 5, so its first data raises Readable and not a
    // second Opened.
    ASSERT_TRUE(s.received(stream_frame(client_bi(3), 0, 10), 40).has_value());
    EXPECT_EQ(drain(s), std::vector<StreamEvent>{event::Readable{client_bi(3)}});
    for (std::uint64_t i = 0; i <= 5; ++i) EXPECT_EQ(s.accept(Dir::Bi), client_bi(i));
    EXPECT_EQ(s.accept(Dir::Bi), std::nullopt);

    // Both directions flagged: two polls, bidirectional first.
    ASSERT_TRUE(s.received(stream_frame(client_bi(6), 0, 1), 40).has_value());
    ASSERT_TRUE(s.received(stream_frame(StreamId::make(Side::Client, Dir::Uni, 0), 0, 1), 40).has_value());
    EXPECT_EQ(drain(s), (std::vector<StreamEvent>{event::Opened{Dir::Bi}, event::Opened{Dir::Uni}}));
}

TEST(StreamsState, FramesForIllegalIdsFail) {
    struct Case {
        std::string name;
        StreamId id;
        Code code;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"peer stream at the limit", client_bi(100), Code::STREAM_LIMIT_ERROR, ""},
        {"our unidirectional stream", StreamId::make(Side::Server, Dir::Uni, 0), Code::STREAM_STATE_ERROR,
         "illegal operation on send-only stream"},
        {"our unopened stream", StreamId::make(Side::Server, Dir::Bi, 0), Code::STREAM_STATE_ERROR,
         "operation on unopened stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh table for each case keeps one refusal from affecting the next. Data and reset
        // then run on the same table, so the refused data must not have opened the stream for the
        // reset.
        StreamsState s(Side::Server, defaults());
        auto data = s.received(stream_frame(c.id, 0, 1), 40);
        ASSERT_FALSE(data.has_value());
        EXPECT_EQ(data.error().code, c.code);
        EXPECT_EQ(data.error().reason, c.reason);
        auto reset = s.received_reset(c.id, VarInt(1), 0);
        ASSERT_FALSE(reset.has_value());
        EXPECT_EQ(reset.error().code, c.code);
        EXPECT_EQ(reset.error().reason, c.reason);
    }
    StreamsState s(Side::Server, defaults());
    auto uni = s.received_max_stream_data(StreamId::make(Side::Client, Dir::Uni, 0), 10);
    ASSERT_FALSE(uni.has_value());
    EXPECT_EQ(uni.error().reason, "MAX_STREAM_DATA on recv-only stream");
    auto unopened = s.received_max_stream_data(StreamId::make(Side::Server, Dir::Bi, 0), 10);
    ASSERT_FALSE(unopened.has_value());
    EXPECT_EQ(unopened.error().reason, "MAX_STREAM_DATA on unopened stream");
    EXPECT_TRUE(s.received_max_stream_data(client_bi(500), 10).has_value());  // beyond the limit: silently

    // Stream ids have 62 bits and two of them hold the initiator and direction, which leaves 60
    // for the index. A count of 2^60 is therefore the largest valid limit.
    auto too_many = s.received_max_streams(Dir::Bi, (std::uint64_t{1} << 60) + 1);
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error().code, Code::FRAME_ENCODING_ERROR);
    EXPECT_EQ(too_many.error().reason, "unrepresentable stream limit");
    EXPECT_TRUE(s.received_max_streams(Dir::Bi, std::uint64_t{1} << 60).has_value());
    // No peer parameters were set on this table, so the accepted frame is what makes the open
    // below possible.
    EXPECT_EQ(drain(s), std::vector<StreamEvent>{event::Available{Dir::Bi}});
    EXPECT_EQ(s.open(Dir::Bi), StreamId::make(Side::Server, Dir::Bi, 0));
}

TEST(StreamsState, FlowControlLimitsOfTheConnection) {
    StreamsConfig config = defaults();
    // Only the connection window shrinks. The stream window stays at 1'250'000, so the refusals
    // below cannot come from it.
    config.receive_window = 1000;
    StreamsState s(Side::Server, config);
    ASSERT_TRUE(s.received(stream_frame(client_bi(0), 0, 600), 700).has_value());
    auto over = s.received(stream_frame(client_bi(1), 0, 401), 500);  // 1001 bytes over the connection
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().code, Code::FLOW_CONTROL_ERROR);
    // A reset counts its final size against the connection window too.
    auto reset = s.received_reset(client_bi(2), VarInt(0), 401);
    ASSERT_FALSE(reset.has_value());
    EXPECT_EQ(reset.error().code, Code::FLOW_CONTROL_ERROR);
    // A repeated reset with the same final size changes nothing.
    ASSERT_EQ(s.received_reset(client_bi(3), VarInt(0), 100), false);
    EXPECT_EQ(s.received_reset(client_bi(3), VarInt(0), 100), false);
    // 600 from stream 0 plus 100 from the first reset of stream 3. The two refused frames and the
    // repeated reset add nothing.
    EXPECT_EQ(s.data_received(), 700u);
}

TEST(StreamsState, CreditThresholds) {
    // MAX_STREAM_DATA once an eighth of the stream window is read, MAX_DATA once an eighth of the
    // connection window is.
    struct Case {
        std::uint64_t read;
        bool max_stream_data;
        bool max_data;
    };
    // Each threshold is tried one byte below and exactly on it: 1'250'000 / 8 = 156'250 and
    // 2'500'000 / 8 = 312'500.
    for (const Case c : {Case{156'249, false, false}, Case{156'250, true, false}, Case{312'499, true, false},
                         Case{312'500, true, true}}) {
        SCOPED_TRACE(c.read);
        StreamsState s(Side::Server, defaults());
        sent_packet::Retransmits pending;
        ASSERT_TRUE(s.received(stream_frame(client_bi(0), 0, 400'000), 400'000).has_value());
        EXPECT_EQ(read_all(s, pending, client_bi(0), c.read).first, c.read);
        EXPECT_EQ(pending.max_stream_data.contains(client_bi(0)), c.max_stream_data);
        EXPECT_EQ(pending.max_data, c.max_data);

        util::BytesMut buf;
        sent_packet::Retransmits sent;
        // The announced limit moves when the frame is written, not when the read marks it as
        // pending, so it is checked after this call.
        s.write_control_frames(buf, pending, sent, 1200);
        std::vector<frame::Frame> expected;
        // A new limit is the window plus the bytes read: after 312'500 bytes, MAX_DATA says
        // 2'812'500 and MAX_STREAM_DATA 1'562'500. The comparison is ordered, so MAX_DATA has to
        // be listed first.
        if (c.max_data) expected.push_back({frame::MaxData{VarInt::from_u64_checked(kConnWindow + c.read)}});
        if (c.max_stream_data) expected.push_back({frame::MaxStreamData{client_bi(0), kStreamWindow + c.read}});
        EXPECT_EQ(decode(buf), expected);
        EXPECT_EQ(sent.max_data, c.max_data);
        EXPECT_EQ(s.announced_max_data(), c.max_data ? kConnWindow + c.read : kConnWindow);
    }

    // An unbounded connection window never asks for MAX_DATA.
    StreamsConfig unbounded = defaults();
    unbounded.receive_window = VarInt::kMax;
    StreamsState s(Side::Server, unbounded);
    sent_packet::Retransmits pending;
    ASSERT_TRUE(s.received(stream_frame(client_bi(0), 0, 400'000), 400'000).has_value());
    read_all(s, pending, client_bi(0));
    EXPECT_FALSE(pending.max_data);
}

// Closes peer bidirectional stream `index` fully: its data and FIN read, our FIN acknowledged.
void close_peer_stream(StreamsState& s, sent_packet::Retransmits& pending, std::uint64_t index) {
    // A slot is freed only when both halves are done, so all steps are needed: reading to the FIN
    // ends the receive half, and the acknowledgement of our FIN ends the send half. A failed
    // ASSERT here leaves just this helper, and the calling test carries on.
    const StreamId id = client_bi(index);
    ASSERT_TRUE(s.received(stream_frame(id, 0, 1, true), 40).has_value());
    read_all(s, pending, id);
    ASSERT_TRUE(s.finish(id).has_value());
    util::BytesMut buf;
    sent_packet::StreamFrames frames;
    // Nothing was written on the stream, so the one frame expected carries the FIN without data.
    s.write_stream_frames(buf, 1200, frames);
    ASSERT_EQ(frames.size(), 1u);
    s.received_ack_of(frames[0]);
}

TEST(StreamsState, MaxStreamsAfterAnEighthOfTheSlotsIsFreed) {
    StreamsState s(Side::Server, defaults());
    s.set_params(peer_params());
    sent_packet::Retransmits pending;
    // The connection checks after each processed packet; here, after each acknowledgement.
    for (std::uint64_t i = 0; i < 12; ++i) {
        close_peer_stream(s, pending, i);
        EXPECT_FALSE(s.queue_max_streams(pending));
    }
    EXPECT_FALSE(pending.max_stream_id[0]);
    // An eighth of 100 slots is 12.5: twelve closed streams fall short of it and the thirteenth
    // passes it.
    close_peer_stream(s, pending, 12);
    EXPECT_TRUE(s.queue_max_streams(pending));
    EXPECT_TRUE(pending.max_stream_id[0]);
    EXPECT_FALSE(pending.max_stream_id[1]);

    util::BytesMut buf;
    sent_packet::Retransmits sent;
    s.write_control_frames(buf, pending, sent, 1200);
    // The limit counts streams over the connection's life: 100 granted at first plus 13 closed
    // gives 113. Index 112 is then the last one allowed.
    EXPECT_EQ(decode(buf), (std::vector<frame::Frame>{{frame::MaxStreams{Dir::Bi, 113}}}));
    EXPECT_TRUE(s.received(stream_frame(client_bi(112), 0, 1), 40).has_value());
    EXPECT_EQ(s.received(stream_frame(client_bi(113), 0, 1), 40).error().code, Code::STREAM_LIMIT_ERROR);
}

TEST(StreamsState, StoppedStreamCreditsAtOnceAndFinReleasesItsSlot) {
    StreamsConfig config = defaults();
    // With a single slot, its release shows directly as the remote limit going from 1 to 2.
    config.max_concurrent_uni = 1;
    StreamsState s(Side::Server, config);
    const StreamId uni0 = StreamId::make(Side::Client, Dir::Uni, 0);
    sent_packet::Retransmits pending;
    ASSERT_TRUE(s.received(stream_frame(uni0, 0, 100), 200).has_value());
    ASSERT_TRUE(RecvStream(uni0, s, pending).stop(VarInt(9)).has_value());
    // The 100 bytes received but never read will not be read now, so the stop hands their credit
    // back.
    EXPECT_EQ(s.granted_max_data(), kConnWindow + 100);
    EXPECT_EQ(pending.stop_sending, (std::vector<std::pair<StreamId, VarInt>>{{uni0, VarInt(9)}}));
    EXPECT_EQ(RecvStream(uni0, s, pending).stop(VarInt(9)).error(), errors::ClosedStream{});  // second stop

    ASSERT_TRUE(s.received(stream_frame(uni0, 100, 50), 100).has_value());
    // After the stop, new bytes are credited on arrival, with no read involved: 100 + 50 = 150.
    EXPECT_EQ(s.granted_max_data(), kConnWindow + 150);
    EXPECT_EQ(s.remote_limit(Dir::Uni), 1u);
    // The empty frame with FIN fixes the final size at 150, all of which has arrived. The table
    // can then drop the receive half and give the slot back.
    ASSERT_TRUE(s.received(stream_frame(uni0, 150, 0, true), 10).has_value());
    EXPECT_EQ(s.recv_half(uni0), nullptr);
    EXPECT_EQ(s.remote_limit(Dir::Uni), 2u);
    EXPECT_EQ(s.assembler_charge(), 0u);

    // A reset after the stop credits only what it adds past the bytes received.
    ASSERT_TRUE(s.received(stream_frame(client_bi(0), 0, 100), 200).has_value());
    ASSERT_TRUE(RecvStream(client_bi(0), s, pending).stop(VarInt(9)).has_value());
    // The credit runs on across streams: 150 from the unidirectional stream plus the 100 unread
    // bytes here.
    EXPECT_EQ(s.granted_max_data(), kConnWindow + 250);
    // Of the final size 180, 100 were credited by the stop, so 80 are added: 250 + 80 = 330.
    ASSERT_TRUE(s.received_reset(client_bi(0), VarInt(1), 180).has_value());
    EXPECT_EQ(s.granted_max_data(), kConnWindow + 330);
    EXPECT_EQ(s.data_received(), 330u);

    // A stop after the reset credits nothing more: the reset credited up to the final size.
    ASSERT_TRUE(s.received(stream_frame(client_bi(1), 0, 100), 200).has_value());
    ASSERT_TRUE(s.received_reset(client_bi(1), VarInt(1), 120).has_value());
    // 330 + 120: the reset credits the 100 unread bytes and also the 20 that will never arrive.
    EXPECT_EQ(s.granted_max_data(), kConnWindow + 450);
    ASSERT_TRUE(RecvStream(client_bi(1), s, pending).stop(VarInt(9)).has_value());
    EXPECT_EQ(s.granted_max_data(), kConnWindow + 450);
}

TEST(StreamsState, MaxStreamDataWakesTheWriterOrWaitsForConnectionCredit) {
    for (const bool conn_credit : {true, false}) {
        SCOPED_TRACE(conn_credit);
        StreamsState s(Side::Client, defaults());
        // Stream credit is 100 in both runs, so the first write always takes 100. With 1000 of
        // connection credit the stream limit is what blocks; with 100 that write uses up both.
        s.set_params(peer_params(conn_credit ? 1000 : 100, 100));
        const StreamId id = *s.open(Dir::Bi);
        const std::vector<std::uint8_t> data(200, 1);
        ASSERT_EQ(s.write(id, data), 100u);
        EXPECT_EQ(s.write(id, data).error(), errors::WriteError{errors::Blocked{}});
        // Setup events are thrown away here so that the lists below hold only wakeups.
        drain(s);
        ASSERT_TRUE(s.received_max_stream_data(id, 300).has_value());
        // A second raise before the events are polled must not queue a second wakeup for the same
        // writer.
        ASSERT_TRUE(s.received_max_stream_data(id, 400).has_value());
        if (conn_credit) {
            EXPECT_EQ(drain(s), std::vector<StreamEvent>{event::Writable{id}});
            continue;
        }
        EXPECT_EQ(drain(s), std::vector<StreamEvent>{});
        // The limit is a running total: 200 leaves 100 bytes beyond those already written, enough
        // to wake the stream that had been waiting with stream credit alone.
        s.received_max_data(200);
        EXPECT_EQ(drain(s), std::vector<StreamEvent>{event::Writable{id}});  // once, not per frame
    }
}

// A writer blocked by a full send window is woken once a quarter of the window is free, not
// by each acknowledged packet: woken early it would write a packet's worth at a time and
// send packets no fuller than that.
TEST(StreamsState, AFullSendWindowWakesTheWriterOnceAQuarterIsFree) {
    StreamsConfig config = defaults();
    config.send_window = 8000;
    StreamsState s(Side::Client, config);
    s.set_params(peer_params());
    const StreamId id = *s.open(Dir::Bi);
    ASSERT_EQ(s.write(id, std::vector<std::uint8_t>(9000, 1)), 8000u);
    // This refused write is what registers the writer as blocked; the wakeup below answers it.
    EXPECT_EQ(s.write(id, std::vector<std::uint8_t>(10, 1)).error(), errors::WriteError{errors::Blocked{}});
    std::vector<frame::StreamMeta> in_flight;
    while (s.has_stream_data_to_send()) {
        util::BytesMut packet;
        sent_packet::StreamFrames frames;
        // A 1000-byte packet holds less than 1000 bytes of data after the frame header. Two
        // acknowledgements thus stay under 2000, a quarter of 8000, and the third passes it.
        s.write_stream_frames(packet, 1000, frames);
        ASSERT_EQ(frames.size(), 1u);
        in_flight.push_back(frames[0]);
    }
    drain(s);
    std::uint64_t acked = 0;
    for (const frame::StreamMeta& meta : in_flight) {
        s.received_ack_of(meta);
        acked += meta.offsets.end - meta.offsets.start;
        const std::vector<StreamEvent> events = drain(s);
        if (acked < 2000) {
            EXPECT_TRUE(events.empty()) << acked;
        } else {
            EXPECT_EQ(events, std::vector<StreamEvent>{event::Writable{id}}) << acked;
            break;
        }
    }
    // Nothing was written since the wakeup, so the whole freed part of the window must be
    // available to this one write.
    EXPECT_GE(*s.write(id, std::vector<std::uint8_t>(9000, 1)), 2000u);
}

TEST(StreamsState, StreamFramesShareOrAlternate) {
    StreamsState s(Side::Client, defaults());
    s.set_params(peer_params());
    const StreamId a = *s.open(Dir::Bi);
    const StreamId b = *s.open(Dir::Bi);

    // Small streams share one packet: A with a length field, then B filling the rest.
    ASSERT_EQ(s.write(a, std::vector<std::uint8_t>(100, 1)), 100u);
    ASSERT_EQ(s.write(b, std::vector<std::uint8_t>(100, 2)), 100u);
    util::BytesMut buf;
    sent_packet::StreamFrames frames;
    s.write_stream_frames(buf, 1000, frames);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].id, a);
    EXPECT_EQ(frames[1].id, b);
    const auto decoded = decode(buf);
    ASSERT_EQ(decoded.size(), 2u);
    // The length field ends A's data after 100 bytes. Without it the frame would run to the end of
    // the packet and swallow B's.
    EXPECT_EQ(decoded[0].get<frame::Stream>()->data.size(), 100u);

    // Large streams take whole packets in turn.
    ASSERT_TRUE(s.write(a, std::vector<std::uint8_t>(5000, 1)).has_value());
    ASSERT_TRUE(s.write(b, std::vector<std::uint8_t>(5000, 2)).has_value());
    // Four packets take about 2400 bytes from each stream, well under the 5000 written. Neither
    // runs dry during the rotation, and data is left for the last check of the test.
    std::vector<StreamId> order;
    for (int i = 0; i < 4; ++i) {
        util::BytesMut packet;
        sent_packet::StreamFrames f;
        s.write_stream_frames(packet, 1200, f);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(packet.size(), 1200u);  // no length field: the frame fills the packet
        order.push_back(f[0].id);
    }
    EXPECT_EQ(order, (std::vector<StreamId>{a, b, a, b}));

    // Less than 26 bytes of room: no STREAM frame.
    util::BytesMut full;
    // 1200 - 1175 leaves 25 bytes, one short of the room needed.
    full.put_zeros(1175);
    sent_packet::StreamFrames none;
    s.write_stream_frames(full, 1200, none);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(s.has_stream_data_to_send());
}

// Delivered bytes give their blocks back; once nothing is left unacknowledged the connection
// keeps no block (its next write takes one from the thread's stock), nor the memory of the burst.
TEST(StreamsState, AQuietConnectionKeepsNoSendBlock) {
    StreamsState s(Side::Client, defaults());
    s.set_params(peer_params());
    std::vector<frame::StreamMeta> in_flight;
    // Three writes of 100'000 fit the stream, connection and send limits, so each is taken whole.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(s.write(*s.open(Dir::Bi), std::vector<std::uint8_t>(100'000, 7)), 100'000u);
    while (s.has_stream_data_to_send()) {
        util::BytesMut packet;
        sent_packet::StreamFrames frames;
        s.write_stream_frames(packet, 1200, frames);
        for (std::size_t i = 0; i < frames.size(); ++i) in_flight.push_back(frames[i]);
    }
    // Everything has been sent but nothing acknowledged. The blocks still hold bytes that may have
    // to be sent again, so none is idle.
    EXPECT_EQ(s.idle_send_blocks(), 0u);
    // Leaves out the last frame, so the connection still has unacknowledged bytes and may keep its
    // spare blocks.
    for (std::size_t i = 0; i + 1 < in_flight.size(); ++i) s.received_ack_of(in_flight[i]);
    EXPECT_GT(s.idle_send_blocks(), 1u);  // a burst of acknowledgements leaves blocks for the next writes
    s.received_ack_of(in_flight.back());
    EXPECT_EQ(s.unacked_bytes(), 0u);
    EXPECT_EQ(s.idle_send_blocks(), 0u);
}

TEST(StreamsState, ResetPendingForAGoneStreamIsDropped) {
    StreamsState s(Side::Client, defaults());
    s.set_params(peer_params());
    const StreamId id = *s.open(Dir::Uni);
    sent_packet::Retransmits pending;
    ASSERT_EQ(s.write(id, std::vector<std::uint8_t>(10, 1)), 10u);
    ASSERT_TRUE(s.reset(id, VarInt(4), pending).has_value());
    // The ten bytes never went out, and the reset still releases them from the send count at once.
    EXPECT_EQ(s.unacked_bytes(), 0u);
    EXPECT_EQ(s.reset(id, VarInt(4), pending).error(), errors::ClosedStream{});  // a second reset
    EXPECT_FALSE(s.has_stream_data_to_send());

    // Copied before the write below takes the entry out of pending; it plays the part of a packet
    // declared lost later.
    sent_packet::Retransmits lost = pending;
    util::BytesMut buf;
    sent_packet::Retransmits sent;
    s.write_control_frames(buf, pending, sent, 1200);
    // The final size is 10, the amount written, even though no STREAM frame ever carried those
    // bytes.
    EXPECT_EQ(decode(buf), (std::vector<frame::Frame>{{frame::ResetStream{id, VarInt(4), VarInt(10)}}}));
    // The acknowledged reset ends the stream and removes its send half, which is what makes the
    // lost copy stale.
    s.reset_acked(id);
    EXPECT_EQ(s.send_half(id), nullptr);

    util::BytesMut again;
    s.write_control_frames(again, lost, sent, 1200);  // the copy from a lost packet
    EXPECT_TRUE(again.empty());
    // The stale entry must leave the queue as well, or it would come up again at each later write.
    EXPECT_TRUE(lost.reset_stream.empty());
}

TEST(StreamsState, OutOfOrderFloodIsBoundedAndRetransmitsAreNot) {
    StreamsConfig config = defaults();
    config.receive_window = 64 * 1024;
    config.stream_receive_window = 64 * 1024;
    StreamsState s(Side::Server, config);
    const std::uint64_t bound = 4 * config.receive_window;
    std::optional<transport_error::Error> failure;
    // One-byte frames at odd offsets 1, 3, 5 leave a gap before each of them, so nothing merges
    // and nothing becomes readable.
    for (std::uint64_t offset = 0; offset < 64 * 1024 && !failure; offset += 2) {
        for (std::uint64_t i = 0; i < 100 && !failure; ++i) {
            auto r = s.received(stream_frame(client_bi(i), offset + 1, 1), 30);
            if (!r) failure = r.error();
            EXPECT_LE(s.assembler_charge(), bound + 200);
        }
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, Code::FLOW_CONTROL_ERROR);
    // The reason matters because the connection window fails with the same code. A hundred streams
    // moving 2 bytes further per round would pass 65'536 in round 328, and the fragment bound has
    // to act before that.
    EXPECT_EQ(failure->reason, "too many out-of-order fragments");

    // Duplicates and overlapping retransmits of full packets hold their bytes once.
    StreamsState dup(Side::Server, config);
    // Odd rounds shift the frames back by 600 bytes, so each one overlaps stored data. About 2.9
    // MB is sent, but only the 59'400 bytes from 600 to 60'000 are distinct. Offset 0 never
    // arrives, so nothing can be read to make room.
    for (int round = 0; round < 50; ++round) {
        for (std::uint64_t off = 1200; off < 60'000; off += 1200) {
            ASSERT_TRUE(
                dup.received(stream_frame(client_bi(0), off - (round % 2 == 0 ? 0u : 600u), 1200), 1230).has_value());
        }
    }
    EXPECT_LE(dup.assembler_charge(), bound);
    EXPECT_LE(dup.buffered_bytes(), config.receive_window);
}

}  // namespace
}  // namespace hallet_proto::connection::streams::state

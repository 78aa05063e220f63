/*
 * Sorts each frame into its counter in the connection's statistics, by visiting the frame's
 * variant and picking the branch for its type at compile time. ACK, STREAM and DATAGRAM frames go
 * to 64-bit counters through a plain increment; the narrower counters go through `bump`, which
 * holds them at their maximum instead of letting them wrap to zero.
 */
#include "hallet_proto/connection/stats.hpp"

#include <type_traits>
#include <variant>

namespace hallet_proto::connection::stats {

void FrameStats::record(const frame::Frame& frame) noexcept {
    std::visit(
        [this](const auto& f) {
            using T = std::decay_t<decltype(f)>;
            // The branches must be `if constexpr`: the lambda is instantiated once per frame type,
            // and those not taken are discarded, so `f.dir` below is compiled only for types that
            // have it.
            if constexpr (std::is_same_v<T, frame::Padding>) {
                // not counted
            } else if constexpr (std::is_same_v<T, frame::Ping>) {
                bump(ping);
            } else if constexpr (std::is_same_v<T, frame::Ack>) {
                ++acks;
            } else if constexpr (std::is_same_v<T, frame::ResetStream>) {
                bump(reset_stream);
            } else if constexpr (std::is_same_v<T, frame::StopSending>) {
                bump(stop_sending);
            } else if constexpr (std::is_same_v<T, frame::Crypto>) {
                bump(crypto);
            } else if constexpr (std::is_same_v<T, frame::NewToken>) {
                bump(new_token);
            } else if constexpr (std::is_same_v<T, frame::Stream>) {
                ++stream;
            } else if constexpr (std::is_same_v<T, frame::MaxData>) {
                bump(max_data);
            } else if constexpr (std::is_same_v<T, frame::MaxStreamData>) {
                bump(max_stream_data);
            } else if constexpr (std::is_same_v<T, frame::MaxStreams>) {
                // Both operands are lvalues of one type, so the conditional yields the chosen
                // counter itself and `bump` changes it in place, not a copy.
                bump(f.dir == Dir::Bi ? max_streams_bidi : max_streams_uni);
            } else if constexpr (std::is_same_v<T, frame::DataBlocked>) {
                bump(data_blocked);
            } else if constexpr (std::is_same_v<T, frame::StreamDataBlocked>) {
                bump(stream_data_blocked);
            } else if constexpr (std::is_same_v<T, frame::StreamsBlocked>) {
                bump(f.dir == Dir::Bi ? streams_blocked_bidi : streams_blocked_uni);
            } else if constexpr (std::is_same_v<T, frame::NewConnectionId>) {
                bump(new_connection_id);
            } else if constexpr (std::is_same_v<T, frame::RetireConnectionId>) {
                bump(retire_connection_id);
            } else if constexpr (std::is_same_v<T, frame::PathChallenge>) {
                bump(path_challenge);
            } else if constexpr (std::is_same_v<T, frame::PathResponse>) {
                bump(path_response);
            } else if constexpr (std::is_same_v<T, frame::Close>) {
                bump(connection_close);
            } else if constexpr (std::is_same_v<T, frame::Datagram>) {
                ++datagram;
            } else if constexpr (std::is_same_v<T, frame::AckFrequency>) {
                bump(ack_frequency);
            } else if constexpr (std::is_same_v<T, frame::ImmediateAck>) {
                bump(immediate_ack);
            } else {
                // The last branch names its type so that a kind added to the variant without a
                // branch here fails to compile instead of being counted as HANDSHAKE_DONE.
                static_assert(std::is_same_v<T, frame::HandshakeDone>);
                bump(handshake_done);
            }
        },
        frame.value);
}

}  // namespace hallet_proto::connection::stats

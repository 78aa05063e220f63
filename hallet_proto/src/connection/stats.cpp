#include "hallet_proto/connection/stats.hpp"

#include <type_traits>
#include <variant>

namespace hallet_proto::connection::stats {

void FrameStats::record(const frame::Frame& frame) noexcept {
    std::visit(
        [this](const auto& f) {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, frame::Padding>) {
                // not counted
            } else if constexpr (std::is_same_v<T, frame::Ping>) {
                ++ping;
            } else if constexpr (std::is_same_v<T, frame::Ack>) {
                ++acks;
            } else if constexpr (std::is_same_v<T, frame::ResetStream>) {
                ++reset_stream;
            } else if constexpr (std::is_same_v<T, frame::StopSending>) {
                ++stop_sending;
            } else if constexpr (std::is_same_v<T, frame::Crypto>) {
                ++crypto;
            } else if constexpr (std::is_same_v<T, frame::NewToken>) {
                ++new_token;
            } else if constexpr (std::is_same_v<T, frame::Stream>) {
                ++stream;
            } else if constexpr (std::is_same_v<T, frame::MaxData>) {
                ++max_data;
            } else if constexpr (std::is_same_v<T, frame::MaxStreamData>) {
                ++max_stream_data;
            } else if constexpr (std::is_same_v<T, frame::MaxStreams>) {
                ++(f.dir == Dir::Bi ? max_streams_bidi : max_streams_uni);
            } else if constexpr (std::is_same_v<T, frame::DataBlocked>) {
                ++data_blocked;
            } else if constexpr (std::is_same_v<T, frame::StreamDataBlocked>) {
                ++stream_data_blocked;
            } else if constexpr (std::is_same_v<T, frame::StreamsBlocked>) {
                ++(f.dir == Dir::Bi ? streams_blocked_bidi : streams_blocked_uni);
            } else if constexpr (std::is_same_v<T, frame::NewConnectionId>) {
                ++new_connection_id;
            } else if constexpr (std::is_same_v<T, frame::RetireConnectionId>) {
                ++retire_connection_id;
            } else if constexpr (std::is_same_v<T, frame::PathChallenge>) {
                ++path_challenge;
            } else if constexpr (std::is_same_v<T, frame::PathResponse>) {
                ++path_response;
            } else if constexpr (std::is_same_v<T, frame::Close>) {
                ++connection_close;
            } else if constexpr (std::is_same_v<T, frame::Datagram>) {
                ++datagram;
            } else if constexpr (std::is_same_v<T, frame::AckFrequency>) {
                ++ack_frequency;
            } else if constexpr (std::is_same_v<T, frame::ImmediateAck>) {
                ++immediate_ack;
            } else {
                static_assert(std::is_same_v<T, frame::HandshakeDone>);
                if (handshake_done < 255) ++handshake_done;
            }
        },
        frame.value);
}

}  // namespace hallet_proto::connection::stats

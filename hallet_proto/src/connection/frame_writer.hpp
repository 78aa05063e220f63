#pragma once

// What one sent packet carried, as the frame writer (`Connection::fill_packet`, defined in
// frame_writer.cpp) reports it to the packet builder: the largest number its ACK frame
// acknowledged, the control frames to queue again if it is lost, and its STREAM frames.

#include <cstdint>
#include <optional>

#include "hallet_proto/connection/sent_packet.hpp"

namespace hallet_proto::connection::frame_writer {

struct SentFrames {
    std::optional<std::uint64_t> largest_acked;
    sent_packet::ThinRetransmits resend_data;
    sent_packet::StreamFrames stream_frames;
    // The packet carried PATH_CHALLENGE or PATH_RESPONSE: its datagram is padded to 1200 bytes,
    // or as far as an unvalidated address's budget allows.
    bool needs_padding = false;
    // It carried the current path's PATH_CHALLENGE.
    bool path_challenge = false;
};

// Both fit in every packet that has room for their 9 bytes.
inline constexpr std::size_t kPathFrameSize = 9;

}  // namespace hallet_proto::connection::frame_writer

#pragma once

// Writes one QUIC packet into the transmit buffer: numbers it, writes its header, bounds its
// frames, and at the end pads, seals, protects and records it for loss detection. The frames
// between header and tag are the frame writer's; the builder only knows where they may go.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "hallet_proto/connection/connection.hpp"
#include "hallet_proto/connection/frame_writer.hpp"
#include "hallet_proto/packet.hpp"
#include "hallet_proto/shared.hpp"
#include "hallet_proto/util/bytes.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::connection::packet_builder {

// RFC 9000 section 14.1: a datagram carrying an Initial packet, or a path probe, is at least this long.
inline constexpr std::uint16_t kMinInitialSize = 1200;
// A long header's Length field is written as a 2-byte varint: the packet number, payload and
// tag may take at most this many bytes.
inline constexpr std::size_t kMaxLongPacketLength = 16383;

class PacketBuilder {
public:
    // Starts a packet of `space` at the end of `buf`, whose datagram began at `datagram_offset`
    // and may not pass `limit`. None when the keys' confidentiality limit was passed: the
    // connection has been killed.
    [[nodiscard]] static std::optional<PacketBuilder> make(util::Instant now, SpaceId space,
                                                           const shared::ConnectionId& dst_cid, util::BytesMut& buf,
                                                           std::size_t limit, std::size_t datagram_offset,
                                                           bool ack_eliciting, Connection& conn);

    // The datagram is to reach `size` bytes once the tag is appended.
    void extend_to(std::size_t size) noexcept { min_end_ = datagram_offset_ + size - tag_size_; }

    struct Finished {
        std::size_t size;
        bool padded;
    };
    // Pads, seals and protects the packet; it is not recorded anywhere.
    Finished finish(Connection& conn, util::BytesMut& buf) &&;
    // As `finish`, then (with `sent`) records the packet for loss detection and congestion
    // control on the current path.
    void finish_and_track(util::Instant now, Connection& conn, std::optional<frame_writer::SentFrames> sent,
                          util::BytesMut& buf) &&;

    [[nodiscard]] SpaceId space() const noexcept { return space_; }
    [[nodiscard]] std::uint64_t number() const noexcept { return number_; }
    [[nodiscard]] bool is_short() const noexcept { return is_short_; }
    [[nodiscard]] std::size_t min_end() const noexcept { return min_end_; }
    [[nodiscard]] std::size_t max_end() const noexcept { return max_end_; }
    [[nodiscard]] std::size_t tag_size() const noexcept { return tag_size_; }
    [[nodiscard]] std::size_t start() const noexcept { return encoding_.start; }
    [[nodiscard]] std::size_t datagram_offset() const noexcept { return datagram_offset_; }
    [[nodiscard]] bool ack_eliciting() const noexcept { return ack_eliciting_; }

private:
    PacketBuilder() = default;

    std::size_t datagram_offset_ = 0;
    SpaceId space_ = SpaceId::Initial;
    packet::PartialEncode encoding_{};
    std::uint64_t number_ = 0;
    bool is_short_ = false;
    std::size_t min_end_ = 0;
    std::size_t max_end_ = 0;
    std::size_t tag_size_ = 0;
    bool ack_eliciting_ = false;
};

}  // namespace hallet_proto::connection::packet_builder

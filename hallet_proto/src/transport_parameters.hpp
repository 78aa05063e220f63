#pragma once

// The QUIC transport parameters (RFC 9000 section 18, RFC 9221 max_datagram_frame_size,
// RFC 9287 grease_quic_bit, the ACK-frequency extension's min_ack_delay): the record, its
// writer, its reader with every validation, and the 0-RTT check that remembered
// parameters were not reduced.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "hallet_proto/coding.hpp"
#include "hallet_proto/frame.hpp"
#include "hallet_proto/shared.hpp"
#include "hallet_proto/transport_error.hpp"
#include "hallet_proto/util/bytes.hpp"
#include "hallet_proto/varint.hpp"

namespace hallet_proto::transport_parameters {

struct SocketAddressV4 {
    std::array<std::uint8_t, 4> ip{};
    std::uint16_t port = 0;
    friend bool operator==(const SocketAddressV4&, const SocketAddressV4&) = default;
};

struct SocketAddressV6 {
    std::array<std::uint8_t, 16> ip{};
    std::uint16_t port = 0;
    friend bool operator==(const SocketAddressV6&, const SocketAddressV6&) = default;
};

struct PreferredAddress {
    std::optional<SocketAddressV4> address_v4;
    std::optional<SocketAddressV6> address_v6;
    shared::ConnectionId connection_id;
    frame::ResetTokenBytes stateless_reset_token{};
    friend bool operator==(const PreferredAddress&, const PreferredAddress&) = default;
};

enum class Error : std::uint8_t { Malformed, IllegalValue };

// TRANSPORT_PARAMETER_ERROR with "malformed" or "illegal value".
[[nodiscard]] transport_error::Error to_transport_error(Error e);

struct TransportParameters {
    VarInt max_idle_timeout{0};  // milliseconds
    VarInt max_udp_payload_size{65527};
    VarInt initial_max_data{0};
    VarInt initial_max_stream_data_bidi_local{0};
    VarInt initial_max_stream_data_bidi_remote{0};
    VarInt initial_max_stream_data_uni{0};
    VarInt initial_max_streams_bidi{0};
    VarInt initial_max_streams_uni{0};
    VarInt ack_delay_exponent{3};
    VarInt max_ack_delay{25};  // milliseconds
    VarInt active_connection_id_limit{2};
    // The two flags sit together: padding after each would cost every record that holds
    // parameters (a connection keeps its peer's) 8 bytes.
    bool disable_active_migration = false;
    bool grease_quic_bit = false;
    std::optional<VarInt> max_datagram_frame_size;
    std::optional<shared::ConnectionId> original_destination_connection_id;
    std::optional<shared::ConnectionId> initial_source_connection_id;
    std::optional<shared::ConnectionId> retry_source_connection_id;
    std::optional<frame::ResetTokenBytes> stateless_reset_token;
    std::optional<PreferredAddress> preferred_address;
    std::optional<VarInt> min_ack_delay;  // microseconds

    // Appends every parameter that differs from its default, in a fixed order, with the
    // reserved parameter 0xb6 among them.
    void write(util::BytesMut& out) const;
    // Reads the parameters that the peer of `side` sent.
    [[nodiscard]] static std::expected<TransportParameters, Error> read(Side side, std::span<const std::uint8_t> input);
    // A client whose 0-RTT data was accepted: the server's new parameters (this) must not be
    // below those remembered with the ticket.
    [[nodiscard]] std::expected<void, transport_error::Error> validate_resumption_from(
        const TransportParameters& cached) const;

    friend bool operator==(const TransportParameters&, const TransportParameters&) = default;
};

}  // namespace hallet_proto::transport_parameters

template <>
struct fmt::formatter<hallet_proto::transport_parameters::Error> : hallet_proto::coding::TextFormatter {
    auto format(hallet_proto::transport_parameters::Error e, fmt::format_context& ctx) const -> decltype(ctx.out()) {
        const bool malformed = e == hallet_proto::transport_parameters::Error::Malformed;
        if (debug) return fmt::format_to(ctx.out(), "{}", malformed ? "Malformed" : "IllegalValue");
        return fmt::format_to(ctx.out(), "{}", malformed ? "malformed" : "illegal value");
    }
};

#pragma once

// What flows in and out of a connection besides datagrams: the events the endpoint hands it
// (`ConnectionEvent`), the events it hands the endpoint (`EndpointEvent`) and the application
// (`Event`), and why it ended (`ConnectionError`).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "hallet_proto/coding.hpp"
#include "hallet_proto/connection/cid_state.hpp"
#include "hallet_proto/connection/streams/state.hpp"
#include "hallet_proto/frame.hpp"
#include "hallet_proto/packet.hpp"
#include "hallet_proto/shared.hpp"
#include "hallet_proto/token.hpp"
#include "hallet_proto/transport_error.hpp"
#include "hallet_proto/util/bytes.hpp"
#include "hallet_proto/util/time.hpp"

namespace hallet_proto::connection::events {

// Why a connection ended.
namespace error {
struct VersionMismatch {
    friend bool operator==(const VersionMismatch&, const VersionMismatch&) = default;
};
struct TransportError {
    transport_error::Error error;
    friend bool operator==(const TransportError&, const TransportError&) = default;
};
struct ConnectionClosed {  // the peer's transport CONNECTION_CLOSE
    frame::ConnectionClose frame;
    friend bool operator==(const ConnectionClosed&, const ConnectionClosed&) = default;
};
struct ApplicationClosed {  // the peer's application CONNECTION_CLOSE
    frame::ApplicationClose frame;
    friend bool operator==(const ApplicationClosed&, const ApplicationClosed&) = default;
};
struct Reset {
    friend bool operator==(const Reset&, const Reset&) = default;
};
struct TimedOut {
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
};
struct LocallyClosed {
    friend bool operator==(const LocallyClosed&, const LocallyClosed&) = default;
};
struct CidsExhausted {
    friend bool operator==(const CidsExhausted&, const CidsExhausted&) = default;
};
}  // namespace error

struct ConnectionError {
    using Variant =
        std::variant<error::VersionMismatch, error::TransportError, error::ConnectionClosed, error::ApplicationClosed,
                     error::Reset, error::TimedOut, error::LocallyClosed, error::CidsExhausted>;
    Variant value;

    template <class T>
    [[nodiscard]] const T* get() const noexcept {
        return std::get_if<T>(&value);
    }
    // The transport error's code, when the connection ended with one.
    [[nodiscard]] std::optional<transport_error::Code> transport_code() const noexcept {
        const auto* e = get<error::TransportError>();
        return e ? std::optional(e->error.code) : std::nullopt;
    }
    friend bool operator==(const ConnectionError&, const ConnectionError&) = default;
};

[[nodiscard]] inline ConnectionError transport(transport_error::Error e) {
    return ConnectionError{error::TransportError{std::move(e)}};
}

// The CONNECTION_CLOSE frame this side sends for a transport error.
[[nodiscard]] frame::Close close_frame(const transport_error::Error& e);

// For the application, in the order `poll` hands them out.
namespace event {
struct HandshakeDataReady {
    friend bool operator==(const HandshakeDataReady&, const HandshakeDataReady&) = default;
};
struct Connected {
    friend bool operator==(const Connected&, const Connected&) = default;
};
struct ConnectionLost {
    ConnectionError reason;
    friend bool operator==(const ConnectionLost&, const ConnectionLost&) = default;
};
struct Stream {
    streams::state::StreamEvent event;
    friend bool operator==(const Stream&, const Stream&) = default;
};
struct DatagramReceived {
    friend bool operator==(const DatagramReceived&, const DatagramReceived&) = default;
};
struct DatagramSendUnblocked {
    friend bool operator==(const DatagramSendUnblocked&, const DatagramSendUnblocked&) = default;
};
}  // namespace event

using Event = std::variant<event::HandshakeDataReady, event::Connected, event::ConnectionLost, event::Stream,
                           event::DatagramReceived, event::DatagramSendUnblocked>;

// For the endpoint.
namespace endpoint_event {
struct Drained {
    friend bool operator==(const Drained&, const Drained&) = default;
};
// The stateless-reset token the endpoint must watch for on this remote address.
struct ResetTokenChanged {
    token::SocketAddress remote;
    token::ResetToken token;
    friend bool operator==(const ResetTokenChanged&, const ResetTokenChanged&) = default;
};
// Issue this many new local connection ids (answered with `ConnectionEvent` NewCids).
struct NeedCids {
    util::Instant now;
    std::uint64_t count = 0;
    friend bool operator==(const NeedCids&, const NeedCids&) = default;
};
// The peer retired the local id of this sequence; `issue_replacement` asks for a new one.
struct CidRetired {
    util::Instant now;
    std::uint64_t sequence = 0;
    bool issue_replacement = false;
    friend bool operator==(const CidRetired&, const CidRetired&) = default;
};
}  // namespace endpoint_event

struct EndpointEvent {
    std::variant<endpoint_event::Drained, endpoint_event::ResetTokenChanged, endpoint_event::NeedCids,
                 endpoint_event::CidRetired>
        value;

    // The connection is finished: its last event, after which the endpoint may forget it.
    [[nodiscard]] bool is_drained() const noexcept { return std::holds_alternative<endpoint_event::Drained>(value); }
    friend bool operator==(const EndpointEvent&, const EndpointEvent&) = default;
};

// A received datagram routed to this connection; the endpoint has split off and partly
// decoded its first packet.
struct DatagramConnectionEvent {
    util::Instant now;
    token::SocketAddress remote;
    std::optional<EcnCodepoint> ecn;
    packet::PartialDecode first_decode;
    std::optional<util::BytesMut> remaining;
};

// Local connection ids the endpoint issued in answer to `NeedCids`.
struct NewCidsEvent {
    std::vector<cid_state::IssuedCid> ids;
    util::Instant now;
};

struct ConnectionEvent {
    std::variant<DatagramConnectionEvent, NewCidsEvent> value;
};

}  // namespace hallet_proto::connection::events

// The endpoint names these with the wire-level types.
namespace hallet_proto::shared {
using connection::events::DatagramConnectionEvent;
using connection::events::EndpointEvent;
}  // namespace hallet_proto::shared

// "peer doesn't implement any supported version", "aborted by peer: …", "timed out", …;
// debug: the variant name, with the payload in parentheses for the three that carry one.
template <>
struct fmt::formatter<hallet_proto::connection::events::ConnectionError> : hallet_proto::coding::TextFormatter {
    auto format(const hallet_proto::connection::events::ConnectionError& e, fmt::format_context& ctx) const
        -> decltype(ctx.out());
};

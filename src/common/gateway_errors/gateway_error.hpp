#pragma once

// The error value of one connection's life (first message, resolution, connection to the
// remote-display server, relay): an error chain plus the classification that picks the
// outcome log lines and metrics (what happened, which side caused it, whether it happened
// during a handshake).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "common/errors/display_format.hpp"
#include "common/errors/error.hpp"
#include "common/errors/runtime_errors.hpp"

namespace kestrune::common::gateway_errors {

// The peer at fault; also the value sent on the host-health channels.
enum class Side : std::uint8_t { ClientSide, ServerSide };

enum class CloseReason : std::uint8_t { Closed, Timeout, ErrorIO, Throttling };

enum class BadInputKind : std::uint8_t {
    Alpn,
    BadUrl,
    ClientMessage,
    ConnectionRequestParse,
    ConnectionResponseParse,
    ExpectedMainChannel,
    InvalidOrbelMessage,
    InvalidDnsName,
    MessageHeader,
    QuicConnectionError,
    RequestBuild,
    ResolverWebUrlPath,
    ServerProtocol,
    UnexpectedMainChannelRequest,
    ResolverExtentionDataAbsent,
    ExpectedPPv2,
    InvalidPPv2Header,
    ExpectedDirectConnection,
    UnexpectedPPv2LocalConnection,
};

// Why the gateway terminated a connection.
struct BadInput {
    BadInputKind kind;
    friend bool operator==(const BadInput&, const BadInput&) = default;
};
struct DisconnectionRequested {
    friend bool operator==(const DisconnectionRequested&, const DisconnectionRequested&) = default;
};
struct RouteNotFound {
    friend bool operator==(const RouteNotFound&, const RouteNotFound&) = default;
};
struct ResolverUnreachable {
    friend bool operator==(const ResolverUnreachable&, const ResolverUnreachable&) = default;
};
struct Shutdown {
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
struct ClientForbidden {
    friend bool operator==(const ClientForbidden&, const ClientForbidden&) = default;
};
using TerminationReason =
    std::variant<BadInput, DisconnectionRequested, RouteNotFound, ResolverUnreachable, Shutdown, ClientForbidden>;

// The classification of a GatewayError.
struct ConnectionClosed {
    CloseReason reason;
    friend bool operator==(const ConnectionClosed&, const ConnectionClosed&) = default;
};
struct ConnectionTerminated {
    TerminationReason reason;
    friend bool operator==(const ConnectionTerminated&, const ConnectionTerminated&) = default;
};
struct Internal {
    friend bool operator==(const Internal&, const Internal&) = default;
};
using ErrorKind = std::variant<ConnectionClosed, ConnectionTerminated, Internal>;

// Names as the log form writes them: "ServerSide", "ErrorIO", "BadInput(ClientMessage)",
// "ConnectionTerminated(Shutdown)".
[[nodiscard]] std::string_view name(Side side);
[[nodiscard]] std::string_view name(CloseReason reason);
[[nodiscard]] std::string_view name(BadInputKind kind);
[[nodiscard]] std::string debug_text(const TerminationReason& reason);
[[nodiscard]] std::string debug_text(const ErrorKind& kind);

class GatewayError {
public:
    GatewayError(ErrorKind kind, std::optional<Side> side, bool during_handshake, errors::Error error)
        : kind_(kind), side_(side), during_handshake_(during_handshake), error_(std::move(error)) {}

    // Owns its chain: moved, never copied.
    GatewayError(GatewayError&&) noexcept = default;
    GatewayError& operator=(GatewayError&&) noexcept = default;
    GatewayError(const GatewayError&) = delete;
    GatewayError& operator=(const GatewayError&) = delete;
    ~GatewayError() = default;

    [[nodiscard]] const ErrorKind& kind() const { return kind_; }
    [[nodiscard]] std::optional<Side> side() const { return side_; }
    [[nodiscard]] bool during_handshake() const { return during_handshake_; }
    [[nodiscard]] const errors::Error& error() const { return error_; }
    // The session the connection was for, once known; never printed.
    [[nodiscard]] const std::optional<std::string>& session_id() const { return session_id_; }

    void set_side(std::optional<Side> side) { side_ = side; }
    void set_during_handshake(bool during_handshake) { during_handshake_ = during_handshake; }
    void set_session_id(std::optional<std::string> session_id) { session_id_ = std::move(session_id); }

    // Returns this error with `message` as the new outermost entry; the classification and
    // the session id are kept.
    [[nodiscard]] GatewayError context(std::string message) &&;

    // "[<kind>[ - <side>][ >During Handshake< ]] <outer>: ...: <root>[ >> <entry>]..."
    [[nodiscard]] std::string log_form() const;
    [[nodiscard]] std::string display() const { return log_form(); }
    [[nodiscard]] std::string debug() const { return log_form(); }

    // The chain below the outermost entry; none for a single entry.
    [[nodiscard]] std::optional<errors::Error> source() const { return error_.source(); }

    // This error as an entry of an error chain: its log form, with the source's chain below
    // it. The outermost entry's code stays on the new entry.
    [[nodiscard]] errors::Error to_error() const;

    // The error of the HTTP server's WebSocket layer on a client's connection: ClientSide;
    // the first entry down the chain that is an I/O failure (a system code, end of file, a
    // truncated TLS stream) gives ConnectionClosed(ErrorIO), otherwise
    // ConnectionTerminated(BadInput(ClientMessage)). The chain is kept whole.
    [[nodiscard]] static GatewayError from_web_filter_error(errors::Error error);
    [[nodiscard]] static GatewayError from_web_filter_error(std::error_code code);

    // The error of the WebSocket client on the connection towards the remote-display
    // server: ServerSide; the first entry down the chain with a known code decides:
    // a closed stream gives ConnectionClosed(Closed) with the single entry
    // "Connection closed", an I/O failure ConnectionClosed(ErrorIO), a WebSocket protocol
    // violation ConnectionTerminated(BadInput(ServerProtocol)); anything else is Internal.
    [[nodiscard]] static GatewayError from_websocket_error(errors::Error error);
    [[nodiscard]] static GatewayError from_websocket_error(std::error_code code);

    // The TLS layer's refusal of a server name: BadInput(InvalidDnsName), no side, with the
    // single entry "Failure DNS resolution, " and the TLS layer's text.
    [[nodiscard]] static GatewayError from_invalid_dns_name_error(std::string_view reason);
    [[nodiscard]] static GatewayError from_invalid_dns_name_error(std::error_code code);

    // A session lookup the resolver refused, no side: a forbidden client is
    // ConnectionTerminated(ClientForbidden) "Client is not allowed by resolver", an
    // unreachable resolver ConnectionTerminated(ResolverUnreachable) and missing extension
    // data BadInput(ResolverExtentionDataAbsent), both with the error's text; any other
    // failure is Internal over its cause.
    [[nodiscard]] static GatewayError from_routing_error(const errors::RoutingError& error);
    // A session the resolver does not know: ConnectionTerminated(RouteNotFound), no side,
    // "Session '<id>' not found".
    [[nodiscard]] static GatewayError route_not_found(std::string_view session_id);

private:
    ErrorKind kind_;
    std::optional<Side> side_;
    bool during_handshake_;
    errors::Error error_;
    std::optional<std::string> session_id_;
};

}  // namespace kestrune::common::gateway_errors

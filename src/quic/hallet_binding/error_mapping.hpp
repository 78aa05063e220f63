#pragma once

// The one classification of a QUIC connection's end that every adapter applies: which
// GatewayError kind it is, and whether it was a failed TLS negotiation with the target; and
// the error both legs give when their own set-up fails.

#include <cstdint>

#include "common/errors/error.hpp"
#include "common/gateway_errors/gateway_error.hpp"
#include "hallet/connection/shared.hpp"
#include "hallet/endpoint/endpoint.hpp"

namespace kestrune::quic::hallet_binding {

// Which connection of a relay an adapter serves: the client's (accepted) or the
// remote-display server's (connected).
enum class Leg : std::uint8_t { Client, Server };

// No side and no handshake mark; the root cause is the connection error's own text. A
// transport error carrying a TLS alert (crypto codes 0x100..0x1ff) on the server leg also
// counts TargetTlsNegotiationErrorCount and logs "Error in TLS negotiation: ..." at INFO:
// on the client leg such an alert is the client's fault, not the target's.
[[nodiscard]] common::gateway_errors::GatewayError map_hallet_connection_error(
    const ::hallet::connection::ConnectionError& error, Leg leg);

// A leg's own set-up failed (a socket, an endpoint, the TLS backend): Internal over `cause`,
// with no side and no handshake mark.
[[nodiscard]] common::gateway_errors::GatewayError internal_failure(common::errors::Error cause);
// The same over an endpoint's I/O failure, keeping its code and its text.
[[nodiscard]] common::gateway_errors::GatewayError internal_io_failure(const ::hallet::endpoint::IoError& error);

}  // namespace kestrune::quic::hallet_binding

#pragma once

// The ConnectionAbort the gateway sends a client itself: when the resolver does not know
// the session or forbids it, and when the remote-display server stays out of reach.

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "common/errors/error.hpp"
#include "common/logging/log.hpp"
#include "common/orbel/orbel_proto/connection_abort.hpp"
#include "http/websocket_protocol/message.hpp"

namespace kestrune::http::splicer {

using common::orbel_proto::kInvalidSessionId;
using common::orbel_proto::kServerUnreachable;

// Sends one message to the client (ready, send, flush); an empty code on success.
using SendToClient = std::function<boost::asio::awaitable<std::error_code>(websocket_protocol::Message)>;

// One Orbel frame holding a setup ServerMessage whose msg is a ConnectionAbort with
// `reason`: the 8-byte header, the body, zero padding to a multiple of 8.
[[nodiscard]] common::errors::Result<std::string> connection_abort_frame(std::int32_t reason);

// Tells the client why the gateway gives up: for ServerUnreachable first counts
// TargetUnreachableErrorCount (and NewConnTargetUnreachableErrorCount for a session
// resolved the first time) and writes the HostUnreachable event; then sends the frame as
// one binary message. Never fails towards the caller: a failed encoding or send is only
// logged. The client stream stays open; the caller ends the connection.
boost::asio::awaitable<void> send_abort_message(common::logging::Span span, SendToClient send, std::int32_t reason,
                                                bool first_time);

}  // namespace kestrune::http::splicer

#pragma once

// The ConnectionAbort a gateway sends a client itself, when it refuses the connection
// before any server answered: the reasons it gives and the frame that carries one.

#include <cstdint>

#include "common/errors/error.hpp"
#include "common/orbel/message/orbel_message.hpp"

namespace kestrune::common::orbel_proto {

// The abort reasons the gateway itself gives.
inline constexpr std::int32_t kInvalidSessionId = 10;
inline constexpr std::int32_t kServerUnreachable = 40;

// One Orbel frame holding a setup ServerMessage whose msg is a ConnectionAbort with
// `reason`: the 8-byte header, the body, zero padding to a multiple of 8, no payload.
[[nodiscard]] errors::Result<message::OrbelMessage> connection_abort_message(std::int32_t reason);

}  // namespace kestrune::common::orbel_proto

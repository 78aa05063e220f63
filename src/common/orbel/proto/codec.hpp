#pragma once

// Decoding of setup messages from a frame body, stricter than the generated parser
// alone: a declared field sent with the wrong wire type fails (the parser would keep
// it as an unknown field), invalid UTF-8 names its field, and unknown fields are
// dropped so that they are never re-emitted.

#include <cstdint>
#include <span>

#include "common/errors/error.hpp"
#include "common/orbel/proto/setup.hpp"

namespace kestrune::common::proto {

// Parses `body` in place into `into` (which is cleared first). The error's outermost
// text is "Failed to decode ClientMessage" (or ServerMessage); its root names the
// message and field where the decoder can tell, e.g.
// "ConnectionRequest.session_id: wire type mismatch".
errors::Result<void> decode_into(std::span<const std::uint8_t> body, setup::ClientMessage& into);
errors::Result<void> decode_into(std::span<const std::uint8_t> body, setup::ServerMessage& into);

template <class Message>
errors::Result<Message> decode(std::span<const std::uint8_t> body) {
    Message message;
    KESTRUNE_TRY(decode_into(body, message));
    return message;
}

// Routes libprotobuf's own log output to the program's logger instead of stderr.
// Idempotent; the decoders call it themselves.
void install_log_handler();

}  // namespace kestrune::common::proto

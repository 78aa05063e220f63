#pragma once

// What turning a first frame into a request or response record has in common: no
// payload, a body that decodes, a message variant present; and the target their lines are
// written under.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/errors/error.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/proto/codec.hpp"

namespace kestrune::common::orbel_proto {

inline constexpr std::string_view kLogTarget = "kestrune_lib::common::orbel_proto";

namespace detail {

inline constexpr std::string_view kUnknownVariant = "Unknwon message variant (mismatched protocol version?)";

// Decodes the frame's body in place into `into`. The payload is refused before the body
// is looked at. The frame is consumed: its buffers are released either way.
template <class Message>
errors::Result<void> decode_frame(message::OrbelMessage&& frame, Message& into, std::string_view record_name) {
    const message::OrbelMessage owned = std::move(frame);
    if (owned.payload()) return errors::fail(fmt::format("Unexpected payload in {}", record_name));
    if (auto decoded = proto::decode_into(owned.body(), into); !decoded) return decoded;
    if (into.msg_case() == Message::MSG_NOT_SET) return errors::fail(std::string(kUnknownVariant));
    return {};
}

}  // namespace detail

}  // namespace kestrune::common::orbel_proto

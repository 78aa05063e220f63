#pragma once

// The server's first message: a confirmation, a channel confirmation or an abort.

#include <cstdint>
#include <optional>

#include "common/errors/error.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/orbel_proto/intermediate_features.hpp"
#include "common/orbel/proto/setup.hpp"

namespace kestrune::common::orbel_proto {

// Accepted(connection id or channel connection id) or Aborted(reason code, its 32 bits
// as they are; show it with OrbelConnectionAbortReason(static_cast<std::int32_t>(code))).
struct ConnectionResponseType {
    enum class Kind { Accepted, Aborted };
    Kind kind;
    std::uint32_t code;

    static ConnectionResponseType accepted(std::uint32_t id) { return {Kind::Accepted, id}; }
    static ConnectionResponseType aborted(std::uint32_t reason) { return {Kind::Aborted, reason}; }
    [[nodiscard]] bool is_accepted() const { return kind == Kind::Accepted; }

    friend bool operator==(const ConnectionResponseType&, const ConnectionResponseType&) = default;
};

class ConnectionResponse {
public:
    // Decodes a server's first frame. Fails with "Unexpected payload in ConnectionResponse"
    // (before decoding), the decoder's error, or "Unknwon message variant (mismatched
    // protocol version?)".
    static errors::Result<ConnectionResponse> try_from(message::OrbelMessage frame);
    static errors::Result<ConnectionResponse> from_message(proto::setup::ServerMessage message);

    [[nodiscard]] const proto::setup::ServerMessage& message() const { return message_; }
    [[nodiscard]] ConnectionResponseType response_type() const;

    // Confirmation only; none for the other responses, which the override leaves alone.
    [[nodiscard]] std::optional<IntermediateTransportFeatures> intermediate_features() const;
    void override_intermediate_features(IntermediateTransportFeatures features);

    [[nodiscard]] proto::setup::ServerMessage into_message() && { return std::move(message_); }

private:
    explicit ConnectionResponse(proto::setup::ServerMessage message) : message_(std::move(message)) {}

    proto::setup::ServerMessage message_;  // msg always set
};

}  // namespace kestrune::common::orbel_proto

#pragma once

// The client's first message on a channel: a main-channel request or a channel
// request, with the session id the client asked for kept apart from the message's own
// (which the gateway replaces with the resolved one).

#include <cstdint>
#include <optional>
#include <string>

#include "common/errors/error.hpp"
#include "common/orbel/message/orbel_message.hpp"
#include "common/orbel/orbel_proto/intermediate_features.hpp"
#include "common/orbel/proto/setup.hpp"

namespace kestrune::common::orbel_proto {

enum class ConnectionRequestKind { Main, Channel };

class ConnectionRequest {
public:
    // Decodes a client's first frame. Fails with "Unexpected payload in ConnectionRequest"
    // (before decoding), the decoder's error, or "Unknwon message variant (mismatched
    // protocol version?)" when the message has no variant.
    static errors::Result<ConnectionRequest> try_from(message::OrbelMessage frame);
    // The same from a message already decoded or built; only the variant is checked.
    static errors::Result<ConnectionRequest> from_message(proto::setup::ClientMessage message);

    ConnectionRequest(ConnectionRequest&&) noexcept = default;
    ConnectionRequest& operator=(ConnectionRequest&&) noexcept = default;
    // Copies are explicit: clone().
    ConnectionRequest(const ConnectionRequest&) = delete;
    ConnectionRequest& operator=(const ConnectionRequest&) = delete;
    [[nodiscard]] ConnectionRequest clone() const;

    [[nodiscard]] ConnectionRequestKind kind() const;
    [[nodiscard]] const std::string& requested_session_id() const { return requested_session_id_; }
    [[nodiscard]] const proto::setup::ClientMessage& message() const { return message_; }
    // The setup message of the one kind; null for the other.
    [[nodiscard]] const proto::setup::ConnectionRequest* main() const;
    [[nodiscard]] const proto::setup::ChannelConnectionRequest* channel() const;

    [[nodiscard]] const std::string& session_id() const;
    void set_session_id(std::string session_id);
    [[nodiscard]] const std::string& extension_data() const;
    void set_extension_data(std::string extension_data);

    // Main channel only; a channel request has none and ignores the changes.
    [[nodiscard]] std::optional<std::uint64_t> intermediate_counter() const;
    void increment_intermediate_counter();  // wraps at 2^64
    [[nodiscard]] std::optional<IntermediateTransportFeatures> intermediate_features() const;
    void override_intermediate_features(IntermediateTransportFeatures features);

    // "mainchannel", "namespace::name", or the name alone when the namespace is empty.
    [[nodiscard]] std::string build_channel_name_with_namespace() const;

    // Gives the message up for re-encoding; requested_session_id is dropped.
    [[nodiscard]] proto::setup::ClientMessage into_message() && { return std::move(message_); }

private:
    ConnectionRequest(std::string requested_session_id, proto::setup::ClientMessage message)
        : requested_session_id_(std::move(requested_session_id)), message_(std::move(message)) {}
    static ConnectionRequest from_checked(proto::setup::ClientMessage message);

    std::string requested_session_id_;
    proto::setup::ClientMessage message_;  // msg always set
};

}  // namespace kestrune::common::orbel_proto

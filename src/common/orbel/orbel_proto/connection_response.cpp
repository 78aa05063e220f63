/*
 * Holds a server's first message once its variant is known to be set, and reduces it to accepted
 * or aborted. Both factories refuse a message without a variant, which lets response_type() treat
 * that case as fatal. Feature edits change the held message itself, so into_message() hands them
 * on.
 */
#include "common/orbel/orbel_proto/connection_response.hpp"

#include "common/logging/log.hpp"
#include "common/orbel/orbel_proto/frame_decode.hpp"

namespace kestrune::common::orbel_proto {

namespace {

using proto::setup::ServerMessage;

}  // namespace

errors::Result<ConnectionResponse> ConnectionResponse::try_from(message::OrbelMessage frame) {
    ServerMessage message;
    KESTRUNE_TRY(detail::decode_frame(std::move(frame), message, "ConnectionResponse"));
    return ConnectionResponse(std::move(message));
}

errors::Result<ConnectionResponse> ConnectionResponse::from_message(ServerMessage message) {
    // decode_frame makes this check for try_from; a message that arrives already decoded needs it
    // here.
    if (message.msg_case() == ServerMessage::MSG_NOT_SET) return errors::fail(std::string(detail::kUnknownVariant));
    return ConnectionResponse(std::move(message));
}

ConnectionResponseType ConnectionResponse::response_type() const {
    switch (message_.msg_case()) {
        case ServerMessage::kConnectionConfirm:
            return ConnectionResponseType::accepted(message_.connection_confirm().connection_id());
        case ServerMessage::kChannelConnectionConfirm:
            return ConnectionResponseType::accepted(message_.channel_connection_confirm().channel_connection_id());
        case ServerMessage::kConnectionAbort:
            // The cast keeps the bits, so a reason of -1 is stored as 4294967295 and casting back
            // to a signed 32-bit value gives -1 again.
            return ConnectionResponseType::aborted(static_cast<std::uint32_t>(message_.connection_abort().reason()));
        case ServerMessage::MSG_NOT_SET: break;
    }
    KLOG_FATAL("ConnectionResponse without a message variant: broken invariant");
}

std::optional<IntermediateTransportFeatures> ConnectionResponse::intermediate_features() const {
    // Needed before the mutable call in the override too: mutable_connection_confirm() on an abort
    // would replace it with an empty confirmation.
    if (!message_.has_connection_confirm()) return std::nullopt;
    const auto& list = message_.connection_confirm().intermediate_features();
    return IntermediateTransportFeatures(
        std::span<const std::uint32_t>(list.data(), static_cast<std::size_t>(list.size())));
}

void ConnectionResponse::override_intermediate_features(IntermediateTransportFeatures features) {
    if (!message_.has_connection_confirm()) return;
    auto* list = message_.mutable_connection_confirm()->mutable_intermediate_features();
    // Replaces the list instead of merging; the new codes go in ascending and without duplicates,
    // as the set holds them.
    list->Clear();
    list->Add(features.codes().begin(), features.codes().end());
}

}  // namespace kestrune::common::orbel_proto

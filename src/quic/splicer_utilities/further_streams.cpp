/*
 * Turns the first message of a further stream into the one sent to the server, and builds the
 * error for each way this can fail. The frame is decoded, its channel name recorded, a request for
 * the main channel refused, and what remains is framed again under the target's session id.
 * Failures come back as unexpected values, so the caller can end the stream before anything is
 * written to the server.
 */
#include "quic/splicer_utilities/further_streams.hpp"

namespace kestrune::quic::splicer_utilities::further_streams_detail {

namespace gw = common::gateway_errors;

GatewayError unparsable_request(common::errors::Error error) {
    return {gw::ConnectionTerminated{gw::BadInput{gw::BadInputKind::ConnectionRequestParse}}, Side::ClientSide, false,
            std::move(error).context("Error parsing ConnectionRequest")};
}

GatewayError second_main_request() {
    return {gw::ConnectionTerminated{gw::BadInput{gw::BadInputKind::UnexpectedMainChannelRequest}}, std::nullopt, false,
            common::errors::Error("Client requested another mainchannel. Protocol violation.")};
}

GatewayError reencoding_failed(common::errors::Error error) {
    return {gw::Internal{}, std::nullopt, false,
            std::move(error).context("Failed to re-encode ChannelConnectionRequest")};
}

void log_channel(const common::logging::Span& span, const std::string& channel) {
    span.record("channel", channel);
    KLOG_INFO(span, "Client requested a new channel-stream: '{}'", channel);
}

std::expected<common::message::OrbelMessage, GatewayError> rewritten_request(common::message::OrbelMessage frame,
                                                                             const common::logging::Span& span,
                                                                             const std::string& target_session_id) {
    auto request = common::orbel_proto::ConnectionRequest::try_from(std::move(frame));
    if (!request) return std::unexpected(unparsable_request(std::move(request.error())));
    // Recorded before the kind is checked, so a refused main channel request still leaves its
    // channel name on the span and in the log.
    log_channel(span, request->build_channel_name_with_namespace());
    if (request->kind() == common::orbel_proto::ConnectionRequestKind::Main)
        return std::unexpected(second_main_request());
    request->set_session_id(target_session_id);
    // The request is moved from here, so the name and kind have to be read above.
    auto encoded = common::message::OrbelMessage::try_from(std::move(*request).into_message());
    if (!encoded) return std::unexpected(reencoding_failed(std::move(encoded.error())));
    return std::move(*encoded);
}

}  // namespace kestrune::quic::splicer_utilities::further_streams_detail

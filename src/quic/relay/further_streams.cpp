#include "quic/relay/further_streams.hpp"

namespace kestrune::quic::relay {

LingeringStreams::Hold::Hold(LingeringStreams& streams) : streams_(streams) {
    const std::lock_guard lock(streams_.mutex_);
    ++streams_.lingering_;
}

LingeringStreams::Hold::~Hold() {
    bool last = false;
    {
        const std::lock_guard lock(streams_.mutex_);
        last = --streams_.lingering_ == 0;
    }
    if (last) streams_.none_left_.notify();
}

boost::asio::awaitable<void> LingeringStreams::none_left() {
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (lingering_ == 0) co_return;
        }
        co_await none_left_.wait();
    }
}

}  // namespace kestrune::quic::relay

namespace kestrune::quic::relay::further_streams_detail {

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

GatewayError end_not_acknowledged(Side side) {
    return {gw::ConnectionClosed{gw::CloseReason::ErrorIO}, side, false,
            common::errors::Error("Stream end not acknowledged by the peer")};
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
    log_channel(span, request->build_channel_name_with_namespace());
    if (request->kind() == common::orbel_proto::ConnectionRequestKind::Main)
        return std::unexpected(second_main_request());
    request->set_session_id(target_session_id);
    auto encoded = common::message::OrbelMessage::try_from(std::move(*request).into_message());
    if (!encoded) return std::unexpected(reencoding_failed(std::move(encoded.error())));
    return std::move(*encoded);
}

}  // namespace kestrune::quic::relay::further_streams_detail

/*
 * Keeps the count of lingering stream writers and rewrites the channel request that opens a
 * further stream. A Hold raises the count for its lifetime, and the last one released wakes the
 * coroutine in none_left, which then checks the count again. The count and the creation of the
 * Notify share one mutex. The remaining functions build the stream's errors and turn the client's
 * request frame into the one forwarded to the server.
 */
#include "quic/relay/further_streams.hpp"

namespace kestrune::quic::relay {

LingeringStreams::Hold::Hold(LingeringStreams& streams) : streams_(streams) {
    const std::lock_guard lock(streams_.mutex_);
    ++streams_.lingering_;
}

LingeringStreams::Hold::~Hold() {
    // Once made, the Notify lives as long as the streams' count: raised outside the lock.
    common::sync::Notify* none_left = nullptr;
    {
        const std::lock_guard lock(streams_.mutex_);
        // Only the step from one to zero picks up the Notify. The pointer stays null when nobody
        // has waited yet, and then there is nobody to wake.
        if (--streams_.lingering_ == 0) none_left = streams_.none_left_.get();
    }
    if (none_left != nullptr) none_left->notify();
}

boost::asio::awaitable<void> LingeringStreams::none_left() {
    // A wake-up is only a hint: a new Hold may have raised the count again before this coroutine
    // resumes, so the count is read afresh under the lock each time.
    for (;;) {
        common::sync::Notify* none_left = nullptr;
        {
            const std::lock_guard lock(mutex_);
            if (lingering_ == 0) co_return;
            if (!none_left_) none_left_ = std::make_unique<common::sync::Notify>(executor_);
            none_left = none_left_.get();
        }
        // Awaited with the mutex released, since a Hold needs it to lower the count and the
        // coroutine may resume on another thread.
        co_await none_left->wait();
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
    // Logged before the kind is checked, so a refused main channel request still leaves its
    // channel name on the span.
    log_channel(span, request->build_channel_name_with_namespace());
    if (request->kind() == common::orbel_proto::ConnectionRequestKind::Main)
        return std::unexpected(second_main_request());
    request->set_session_id(target_session_id);
    auto encoded = common::message::OrbelMessage::try_from(std::move(*request).into_message());
    if (!encoded) return std::unexpected(reencoding_failed(std::move(encoded.error())));
    return std::move(*encoded);
}

}  // namespace kestrune::quic::relay::further_streams_detail

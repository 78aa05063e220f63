/*
 * Turns an abort reason into an Orbel frame and passes it to the client through the caller's send
 * function. The counting for an unreachable server comes first, so it stands even if the frame
 * can't be built or sent. One log line then tells how the attempt ended.
 */
#include "http/websocket/splicer/abort_messages.hpp"

#include <string_view>
#include <utility>

#include "common/orbel/orbel_proto/connection_abort.hpp"
#include "common/splicer_utils/abort_reports.hpp"

namespace kestrune::http::splicer {

common::errors::Result<std::string> connection_abort_frame(std::int32_t reason) {
    auto frame = common::orbel_proto::connection_abort_message(reason);
    KESTRUNE_TRY(frame);
    // The buffer belongs to the local frame, so its bytes are copied into the string before the
    // frame goes.
    const auto& bytes = frame->buffer();
    return std::string(bytes.begin(), bytes.end());
}

boost::asio::awaitable<void> send_abort_message(common::logging::Span span, SendToClient send, std::int32_t reason,
                                                bool first_time) {
    namespace splicer_utils = common::splicer_utils;
    if (reason == kServerUnreachable) {
        // The events of the WebSocket path name the transport they ride on: HTTP.
        splicer_utils::count_target_unreachable(span, common::metrics::ProtocolType::WebSocket,
                                                common::metrics::ProtocolType::Http, first_time);
    }
    auto frame = connection_abort_frame(reason);
    if (!frame) {
        splicer_utils::log_abort_build_failure(span, reason, frame.error().display());
        co_return;
    }
    // The frame is moved out here, so the log calls after the send work from the reason alone.
    websocket_protocol::Message message{websocket_protocol::Side::ServerSide, websocket_protocol::MessageKind::Binary,
                                        std::move(*frame), std::nullopt};
    const std::error_code failure = co_await send(std::move(message));
    if (failure) {
        splicer_utils::log_abort_send_failure(span, reason, failure.message());
    } else {
        splicer_utils::log_abort_sent(span, reason);
    }
}

}  // namespace kestrune::http::splicer

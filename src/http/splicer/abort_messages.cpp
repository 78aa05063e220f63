/*
 * Tells a WebSocket client why its connection is aborted: the reason number is put into a protobuf
 * message, framed as an OrbelMessage and passed as one binary message to the caller's send
 * function. An unreachable server is counted before any of this, so the metrics do not depend on
 * the delivery. Build and send errors are logged and go no further, as the coroutine returns
 * nothing.
 */
#include "http/splicer/abort_messages.hpp"

#include <string_view>
#include <utility>

#include "common/message/orbel_message.hpp"
#include "common/metrics/emit.hpp"
#include "common/observability_logs/observability_logs.hpp"
#include "common/orbel_proto/display.hpp"
#include "common/proto/setup.hpp"

namespace kestrune::http::splicer {

namespace {

constexpr std::string_view kLogTarget = "kestrune_lib::http::splicer";

namespace setup = common::proto::setup;
namespace metrics = common::metrics;

// Used for log text only: a number without a name logs as "Unknown" and is still sent unchanged.
std::string_view reason_name(std::int32_t reason) {
    return common::orbel_proto::aborting_reason_name(reason).value_or("Unknown");
}

// The first counter rises on every call, the second only for a first attempt: three calls with
// first_time set on one of them add 3 and 1.
void count_unreachable(const common::logging::Span& span, bool first_time) {
    const metrics::Label labels[] = {metrics::protocol_label(metrics::ProtocolType::WebSocket)};
    metrics::increment_counter(metrics::Metric::TargetUnreachableErrorCount, labels);
    if (first_time) metrics::increment_counter(metrics::Metric::NewConnTargetUnreachableErrorCount, labels);
    // The events of the WebSocket path name the transport they ride on: HTTP.
    common::observability_logs::host_unreachable_event(span, metrics::ProtocolType::Http);
}

}  // namespace

common::errors::Result<std::string> connection_abort_frame(std::int32_t reason) {
    setup::ServerMessage message;
    // The wire carries any 32-bit value; the enum accepts every one of them (open enum).
    message.mutable_connection_abort()->set_reason(static_cast<setup::ConnectionAbort::AbortingReason>(reason));
    auto frame = common::message::OrbelMessage::try_from(message);
    KESTRUNE_TRY(frame);
    const auto& bytes = frame->buffer();
    // The string holds raw bytes, not text; copying by range keeps any zero bytes inside the
    // frame.
    return std::string(bytes.begin(), bytes.end());
}

// The span and send are taken by value, so the coroutine keeps its own copies while it is
// suspended in the send.
boost::asio::awaitable<void> send_abort_message(common::logging::Span span, SendToClient send, std::int32_t reason,
                                                bool first_time) {
    if (reason == kServerUnreachable) count_unreachable(span, first_time);
    auto frame = connection_abort_frame(reason);
    if (!frame) {
        KLOG_ERROR(span, "An internal error occurred while building ConnectionAbort.{} message: {}",
                   reason_name(reason), frame.error().display());
        // Without a frame nothing is sent, and the client gets no reason.
        co_return;
    }
    // The frame's bytes are moved out here, so the log lines below use only the reason.
    websocket_protocol::Message message{websocket_protocol::Side::ServerSide, websocket_protocol::MessageKind::Binary,
                                        std::move(*frame), std::nullopt};
    const std::error_code failure = co_await send(std::move(message));
    if (failure) {
        KLOG_WARN(span, "An error occurred while forwarding ConnectionAbort.{} to client: {}", reason_name(reason),
                  failure.message());
    } else {
        KLOG_INFO(span, "ConnectionAbort.{} message sent with success to client.", reason_name(reason));
    }
}

}  // namespace kestrune::http::splicer

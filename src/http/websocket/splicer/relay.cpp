/*
 * Holds the parts of the relay that don't depend on the stream types: its counters and log lines,
 * the signals that end a loop, and the choice of the final result. A loop is ended by recording a
 * reason and then cancelling what it waits on, and it reads that reason when it resumes. The flags
 * are plain members without a lock, so the loops, their callbacks and the outside waits must not
 * run at the same time.
 */
#include "http/websocket/splicer/relay.hpp"

#include <string>

#include <boost/asio/cancellation_type.hpp>

#include "common/metric_catalogue/protocol_type.hpp"
#include "common/observability/metrics/emit.hpp"
#include "http/websocket/splicer/log_target.hpp"

namespace kestrune::http::splicer::relay_detail {

namespace {

using common::gateway_errors::CloseReason;
using common::gateway_errors::ConnectionClosed;
using common::metrics::Metric;

const common::metrics::Label kWebSocketLabels[] = {
    common::metrics::protocol_label(common::metrics::ProtocolType::WebSocket)};

// A direction that ended before its time, as ConnectionClosed(Closed) on the side it reads.
GatewayError closed_by(Side side, std::string message) {
    return GatewayError(ConnectionClosed{CloseReason::Closed}, side, false, common::errors::Error(std::move(message)));
}

std::string_view side_text(std::optional<Side> side) {
    if (!side) return "Unknown";
    return *side == Side::ClientSide ? "client" : "server";
}

}  // namespace

std::size_t payload_length(const Message& message, Side source) noexcept {
    if (message.kind != websocket_protocol::MessageKind::Close) return message.payload.size();
    if (source == Side::ClientSide || !message.close) return 0;
    // A close with the reason "bye" counts 3 bytes from the server, but 0 from the client.
    return message.close->reason.size();
}

void count_received(Side source, std::size_t length) {
    if (source == Side::ClientSide)
        common::metrics::increment_counter(Metric::ClientNetworkIn, kWebSocketLabels, length);
}

void count_forwarded(Side source, std::size_t length, std::chrono::nanoseconds latency) {
    // Recorded in fractional milliseconds: 1,500,000 ns becomes 1.5.
    common::metrics::record_histogram(Metric::LatencyOverhead, kWebSocketLabels,
                                      std::chrono::duration<double, std::milli>(latency).count());
    if (source == Side::ServerSide)
        common::metrics::increment_counter(Metric::ClientNetworkOut, kWebSocketLabels, length);
}

void count_reception_timeout(Metric counter) { common::metrics::increment_counter(counter, kWebSocketLabels); }

GatewayError no_answer_to_ping(Side side) { return closed_by(side, "No answer to PING"); }

GatewayError notification_refused(const common::logging::Span& span, Side side) {
    constexpr std::string_view kChannelClosed = "channel closed";
    KLOG_ERROR(span, "An error occurred while notifying the close frame {}", kChannelClosed);
    return closed_by(side, std::string(kChannelClosed));
}

Message relay_ping() {
    return Message{Side::ClientSide, websocket_protocol::MessageKind::Ping, std::string(3, '\0'), std::nullopt};
}

void log_start(const common::logging::Span& span) { KLOG_INFO(span, "Start splicer operation"); }

void log_close_sent(const common::logging::Span& span, std::string_view name) {
    KLOG_INFO(span, "{} sent close frame", name);
}

std::optional<Side> report_closes(const common::logging::Span& span, const ForwardOutcome& client,
                                  const ForwardOutcome& server) {
    const auto report = [&span](std::string_view name, const ForwardOutcome& outcome) {
        const std::string code = outcome.close_code ? std::to_string(*outcome.close_code) : std::string("N/A");
        KLOG_INFO(span, {{"closing_side", side_text(outcome.closing_side)}}, "{} closed connection with code: {}", name,
                  code);
    };
    report(kClientToServer.name, client);
    report(kServerToClient.name, server);
    // Both loops must name the same side. If one reports the client and the other none, the result
    // is none.
    if (client.closing_side && client.closing_side == server.closing_side) return client.closing_side;
    return std::nullopt;
}

void Loop::hear_end(std::optional<Message> close) {
    // Stored before the interrupt, since the loop looks for it when it wakes. A later call without
    // a frame leaves this one in place.
    if (close) close_ = std::make_unique<Message>(std::move(*close));
    interrupt(Interrupt::OtherEnded);
}

void Loop::stop() {
    // Unlike interrupt(), this replaces an earlier reason. Both fields are set before the signals
    // go out, so a task that resumes finds them.
    interrupt_ = Interrupt::Stop;
    ending_ = true;
    // A task that hasn't begun gets no signal; it sees the fields above when it first runs and
    // sends nothing.
    if (pinging_) ping_stop_.emit(boost::asio::cancellation_type::terminal);
    if (running_) task_stop_.emit(boost::asio::cancellation_type::terminal);
}

void Loop::interrupt(Interrupt why) {
    // The first reason wins: a loop given up for silence still reports the time-out if the other
    // loop ends next.
    if (ending_ || interrupt_ != Interrupt::None) return;
    interrupt_ = why;
    give_up_read();
}

void Loop::give_up_read() {
    // A loop in the middle of a send isn't signalled; it checks the reason once the send returns.
    if (reading_) task_stop_.emit(boost::asio::cancellation_type::terminal);
}

RelayResult relay_result(const common::logging::Span& span, bool cancelled, LoopEnds& ends, ForwardResult& upstream,
                         ForwardResult& downstream, OutsideEnds* outside) {
    if (cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
    if (ends.stopped_from_outside) return std::unexpected(outside->ending());
    if (ends.stopped_by) {
        const std::size_t index = *ends.stopped_by;
        // Checked before the result, because a loop that threw still holds its empty outcome and
        // has no error to take.
        if (ends.thrown[index]) std::rethrow_exception(ends.thrown[index]);
        return std::unexpected(std::move((index == 0 ? upstream : downstream).error()));
    }
    // Neither loop failed if this point is reached, so both results hold an outcome and can be
    // dereferenced.
    return report_closes(span, *upstream, *downstream);
}

void stop_all(Loop& a, Loop& b, OutsideEnds* outside) {
    a.stop();
    b.stop();
    if (outside != nullptr) outside->withdraw();
}

}  // namespace kestrune::http::splicer::relay_detail

namespace kestrune::http::splicer {

void RelayStopper::wait_started() { tasks_.started(); }

void RelayStopper::wait_completed() { tasks_.ended(); }

bool RelayStopper::end() {
    if (ends_.stopped() || ends_.ended == 2) return false;
    // Set before the loops stop, so that their completion callbacks don't record the stop as a
    // failure of their own.
    ends_.stopped_from_outside = true;
    a_.stop();
    b_.stop();
    return true;
}

}  // namespace kestrune::http::splicer

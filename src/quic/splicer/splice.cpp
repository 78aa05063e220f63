/*
 * Supplies the steps of a splice that need no transport type, and instantiates the splicer
 * template that calls them. During the request and response exchange these helpers build the
 * errors that end it, judge the server's answer and derive the control datagram interval. After it
 * they describe the login attempt, make the spans of the relayed channels and report a close
 * notice. They keep no state of their own; the coroutines in the header act on what they return.
 */
#include "quic/splicer/splice.hpp"

#include <fmt/format.h>

#include "common/observability/metrics/emit.hpp"
#include "common/orbel/orbel_proto/display.hpp"
#include "common/splicer_utils/login_failure_counters.hpp"
#include "quic/splicer/hallet_transport.hpp"

namespace kestrune::quic::splicer {

namespace splice_detail {

namespace gw = common::gateway_errors;
namespace metrics = common::metrics;
using common::errors::Error;

namespace {

void count(metrics::Metric metric) {
    const metrics::Label labels[] = {metrics::protocol_label(metrics::ProtocolType::Quic)};
    metrics::increment_counter(metric, labels);
}

}  // namespace

GatewayError request_encoding_failed(Error error) {
    return {gw::Internal{}, std::nullopt, false, std::move(error).context("Failed to re-encode ConnectionRequest")};
}

GatewayError response_unparsable(Error error) {
    return {gw::ConnectionTerminated{gw::BadInput{gw::BadInputKind::ConnectionResponseParse}}, std::nullopt, false,
            std::move(error).context("Failed to parse connection response")};
}

GatewayError response_encoding_failed(Error error) {
    return {gw::Internal{}, std::nullopt, false, std::move(error).context("Failed to re-encode connection response")};
}

GatewayError response_timed_out(std::chrono::seconds limit) {
    return {gw::ConnectionClosed{gw::CloseReason::Timeout}, Side::ServerSide, false,
            Error(fmt::format("Timeout ({}s) elapsed waiting for Connection Response", limit.count()))};
}

// Raised once the server's response has been handed to the client, so the client has its answer
// before the splice ends with this error.
GatewayError throttled_after_connect(const std::string& reason) {
    return {gw::ConnectionClosed{gw::CloseReason::Throttling}, std::nullopt, false,
            Error(fmt::format("Connection throttled after connect: {}", reason))};
}

GatewayError counter_missing() {
    return {gw::Internal{}, std::nullopt, false, Error("Connection request does not contain intermediate counter")};
}

GatewayError disconnection_requested() {
    return {gw::ConnectionTerminated{gw::DisconnectionRequested{}}, std::nullopt, false,
            Error("Connection disconnection requested")};
}

GatewayError gateway_shutdown() {
    return {gw::ConnectionTerminated{gw::Shutdown{}}, std::nullopt, false, Error("Gateway Shutdown")};
}

// Overwrites any side the error already carried with the leg the caller was using.
GatewayError on_side(GatewayError error, Side side) {
    error.set_side(side);
    return error;
}

void log_counter_to_forward(const common::logging::Span& span, std::optional<std::uint64_t> counter) {
    KLOG_DEBUG(span, "Intermediate counter to forward: {}",
               counter ? fmt::format("Some({})", *counter) : std::string("None"));
}

// Runs before the response goes to the client, so the login is counted even when that delivery
// then fails. The one code field has two meanings: the connection ID when accepted, the abort
// reason when refused.
bool judge_response(const common::logging::Span& span, common::orbel_proto::ConnectionResponseType answer,
                    bool new_connection) {
    if (!answer.is_accepted()) {
        const auto reason = static_cast<std::int32_t>(answer.code);
        KLOG_INFO(span, "Server denied connection request: {}",
                  common::orbel_proto::OrbelConnectionAbortReason(reason));
        common::splicer_utils::increment_login_failure_metric_counter(reason, metrics::ProtocolType::Quic,
                                                                      new_connection);
        return false;
    }
    KLOG_INFO(span, "ORBEL Connection ID: {}", answer.code);
    count(metrics::Metric::ClientSuccessfulLoginCount);
    // A new connection's login raises both counters, so this one counts a subset of the other.
    if (new_connection) count(metrics::Metric::NewConnClientSuccessfulLoginCount);
    return true;
}

// Must see the features as the server sent them, before the client's requested ones replace them
// in the response. An interval comes out only when the server accepted transport network stats and
// a non-zero interval is configured: 5 s gives 5 s, while 0 s or no setting gives none.
std::optional<std::chrono::steady_clock::duration> control_interval(
    const common::logging::Span& span, const common::config::OrbelConfig& orbel,
    const std::optional<common::orbel_proto::IntermediateTransportFeatures>& accepted) {
    if (!accepted) return std::nullopt;
    KLOG_INFO(span, "Server accepted following intermediate features: {}", accepted->debug());
    if (!accepted->is_transport_network_stats() || !orbel.zuk_ctrl_datagram_interval) return std::nullopt;
    if (*orbel.zuk_ctrl_datagram_interval == std::chrono::seconds::zero()) return std::nullopt;
    return *orbel.zuk_ctrl_datagram_interval;
}

void count_throttled() { count(metrics::Metric::ConnectionThrottledCount); }

// An exchange that ended in an error is a failed login just like a refusal, and so is one
// throttled after the server had accepted.
common::resolver::notification_events::LoginAttempt login_attempt(std::string session_id, bool success,
                                                                  const boost::asio::ip::udp::endpoint& client) {
    using common::resolver::notification_events::LoginEventType;
    return {std::move(session_id), success ? LoginEventType::SuccessfulLogin : LoginEventType::FailedLogin,
            client.address()};
}

std::optional<std::chrono::steady_clock::duration> stats_period(std::optional<common::config::Seconds> configured) {
    if (!configured) return std::nullopt;
    return *configured;
}

// Consumes the notice, so it is reported once. Teardown calls this after closing both legs and
// waiting for the tasks; a failure is only logged, because the relay's outcome is already decided.
void report_connection_closed(const common::logging::Span& span, Notified notified) {
    if (auto reported = std::move(notified).report_closed(); !reported) {
        KLOG_WARN(span, "An error occurred while notifying session disconnected {}", reported.error().display());
    }
}

void log_join_failure(const common::logging::Span& span, const Error& error) {
    KLOG_WARN(span, "Splicer stream closed with join error: {}", error.alternate());
}

// The main channel has id 0; further streams count from 1 in the order they were accepted, which
// is not their QUIC stream ID.
common::logging::Span stream_span(const common::logging::Span& parent, std::uint64_t id,
                                  std::optional<std::string_view> channel) {
    using common::logging::FieldValue;
    using common::logging::Level;
    if (channel) {
        return common::logging::Span::create(Level::Info, kLogTarget, "Stream",
                                             {{"id", FieldValue(id)}, {"channel", FieldValue(*channel)}}, parent);
    }
    // Keeps the channel field, without a value, so both kinds of stream span declare the same
    // fields.
    return common::logging::Span::create(Level::Info, kLogTarget, "Stream",
                                         {{"id", FieldValue(id)}, {"channel", std::nullopt}}, parent);
}

common::logging::Span datagrams_span(const common::logging::Span& parent) {
    return common::logging::Span::create(common::logging::Level::Info, kLogTarget, "Datagrams", {}, parent);
}

}  // namespace splice_detail

// The program's one splicer.
template class Splicer<SplicerConnectedFully, HalletTransport>;

}  // namespace kestrune::quic::splicer

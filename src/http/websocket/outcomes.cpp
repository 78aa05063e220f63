/*
 * Turns the outcome of a gateway connection into a log line, a level and metric counters, both for
 * the initiation and for the splice that carries its traffic. The classify functions only compute
 * a report from the result, and the report functions emit it, so the choice of text and counters
 * can be examined without logging anything. For initiation errors the kind of the error picks a
 * row, and for many kinds its side then picks among variants. Log texts and counters are chosen
 * together in one row and should be changed together.
 */
#include "http/websocket/outcomes.hpp"

#include <utility>
#include <variant>

#include "common/errors/overloaded.hpp"
#include "common/observability/json_log_utils/json_log_utils.hpp"
#include "common/observability/metrics/emit.hpp"
#include "common/observability/observability_logs/observability_logs.hpp"
#include "common/text_utils/tenant.hpp"

namespace kestrune::http::websocket {

namespace {

using common::errors::Overloaded;
using common::gateway_errors::BadInput;
using common::gateway_errors::BadInputKind;
using common::gateway_errors::CloseReason;
using common::gateway_errors::ConnectionClosed;
using common::gateway_errors::ConnectionTerminated;
using common::gateway_errors::GatewayError;
using common::gateway_errors::Internal;
using common::gateway_errors::Side;
using common::logging::Level;
using common::metrics::Metric;

// Rows whose text says "error" count the first of these, rows whose text says "fault" the second.
// The resolver row, which says neither, counts as an error.
constexpr Metric kError = Metric::ConnectionInitiatedErrorCount;
constexpr Metric kFault = Metric::ConnectionInitiatedFaultCount;

// One row of the initiation table; `with_error` appends the error's log form.
struct Row {
    Level level;
    // A view, so a row must be given text that outlives it; the rows here use string literals.
    std::string_view text;
    std::vector<Metric> counters;
    // Rows that list only three values keep this default and get the error's details appended.
    // Those that pass false log their text alone.
    bool with_error = true;
};

// The row of the error's side: client, server, or none known.
Row by_side(std::optional<Side> side, Row client, Row server, Row none) {
    // All three rows are already built by the caller; this only selects one. A missing side is
    // tested first because reading an empty optional is undefined.
    if (!side) return none;
    return *side == Side::ClientSide ? std::move(client) : std::move(server);
}

// For the three reasons that depend on the side, a known side counts as an error, while a missing
// side counts as a fault. A time-out from the connector carries ServerSide, so it becomes "server
// timeout" at Info.
Row closed_row(CloseReason reason, std::optional<Side> side) {
    switch (reason) {
        case CloseReason::Closed:
            return by_side(side, {Level::Info, "Connection initiated error: connection closed by client", {kError}},
                           {Level::Info, "Connection initiated error: connection closed by server", {kError}},
                           {Level::Info, "Connection initiated fault: connection closed", {kFault}});
        case CloseReason::Timeout:
            return by_side(side, {Level::Info, "Connection initiated error: client timeout", {kError}},
                           {Level::Info, "Connection initiated error: server timeout", {kError}},
                           {Level::Warn,
                            "Connection initiated fault: timeout error but no side-context has been detected. Metrics "
                            "might be impacted.",
                            {kFault}});
        case CloseReason::ErrorIO:
            return by_side(side, {Level::Info, "Connection initiated error: client IO error", {kError}},
                           {Level::Info, "Connection initiated error: unreachable, server IO error", {kError}},
                           {Level::Warn,
                            "Connection initiated fault: IO error but no side-context has been detected. Metrics "
                            "might be impacted.",
                            {kFault}});
        // The side is ignored here, since the gateway itself is the cause.
        case CloseReason::Throttling: return {Level::Info, "Connection initiated error: gateway throttling", {kError}};
    }
    // Reached only by a value that none of the cases names. The switch has no default, which lets
    // compilers warn when a new reason is left out.
    return {Level::Error, "Connection initiated fault: internal error during websocket connection:", {kFault}};
}

// The side matters only for ServerProtocol and for the kinds without a case of their own; the
// other two rows are fixed.
Row bad_input_row(BadInputKind kind, std::optional<Side> side) {
    switch (kind) {
        case BadInputKind::MessageHeader:
            return {Level::Info,
                    "Connection initiated error: message header parse error",
                    {kError, Metric::ConnectionInitiatedMessageHeaderParseErrorCount}};
        case BadInputKind::ServerProtocol:
            // Only an explicit server side qualifies. A client side and a missing side both fall
            // through to the warning below.
            if (side == Side::ServerSide) {
                return {Level::Info,
                        "Connection initiated error: server protocol error",
                        {kError, Metric::ConnectionInitiatedServerProtocolErrorCount}};
            }
            return {Level::Warn,
                    "Connection initiated fault: server protocol error but no server side-context detected. Metrics "
                    "might be impacted.",
                    {kFault},
                    false};
        case BadInputKind::ResolverExtentionDataAbsent:
            return {Level::Info, "Resolver abort, extension data absent in request", {kError}};
        // Kinds without their own case count as faults on either side; the side changes only the
        // text and level. The connector's BadUrl error has no side, so it ends in the Warn row.
        default:
            return by_side(side, {Level::Info, "Connection initiated fault: bad input client error", {kFault}},
                           {Level::Info, "Connection initiated fault: bad input server error", {kFault}},
                           {Level::Warn,
                            "Connection initiated fault: bad input error but no side-context has been detected. "
                            "Metrics might be impacted.",
                            {kFault}});
    }
}

Row terminated_row(const common::gateway_errors::TerminationReason& reason, std::optional<Side> side) {
    // There is no catch-all handler, so a new termination reason does not compile until it gets a
    // row. Only bad input looks at the side.
    return std::visit(
        Overloaded{
            [&](const BadInput& bad) { return bad_input_row(bad.kind, side); },
            [](const common::gateway_errors::DisconnectionRequested&) {
                return Row{Level::Warn, "Connection initiated fault: unexpected disconnection requested", {kFault}};
            },
            [](const common::gateway_errors::RouteNotFound&) {
                return Row{Level::Info, "Connection initiated error: route not found", {kError}, false};
            },
            [](const common::gateway_errors::ClientForbidden&) {
                return Row{Level::Info, "Connection initiated error: client forbidden", {kError}, false};
            },
            [](const common::gateway_errors::ResolverUnreachable&) {
                return Row{Level::Info, "Connection initiated error: resover unreachable", {kError}};
            },
            [](const common::gateway_errors::Shutdown&) {
                return Row{Level::Warn, "Connection initiated fault: shutdown", {kFault}, false};
            },
        },
        reason);
}

// The counters of an initiation: ProtocolType "WebSocket" and the session's tenant.
void count_initiation(const std::vector<Metric>& counters, std::optional<std::string_view> session_id) {
    // The labels are built once and shared by all counters of the row, so these agree on protocol
    // and tenant. The session id may be absent, and tenant receives that absence as it is.
    const common::metrics::Label labels[] = {
        common::metrics::protocol_label(common::metrics::ProtocolType::WebSocket),
        {common::metrics::kTenantLabel, common::text_utils::tenant(session_id)},
    };
    for (const Metric metric : counters) common::metrics::increment_counter(metric, labels);
}

void log(const common::logging::Span& span, Level level, const std::string& line) {
    // Levels other than Error and Warn are logged as Info. The line is passed as an argument to a
    // fixed "{}" format, so braces inside an error's text are not read as placeholders.
    switch (level) {
        case Level::Error: KLOG_ERROR(span, "{}", line); return;
        case Level::Warn: KLOG_WARN(span, "{}", line); return;
        default: KLOG_INFO(span, "{}", line); return;
    }
}

}  // namespace

InitiationReport classify_initiation_error(const GatewayError& error) {
    // The side lives on the error, not on its kind, so the handlers that need it capture the error
    // and pass it along.
    Row row = std::visit(
        Overloaded{
            [&](const ConnectionClosed& closed) { return closed_row(closed.reason, error.side()); },
            [&](const ConnectionTerminated& terminated) { return terminated_row(terminated.reason, error.side()); },
            [](const Internal&) {
                // The only row that also counts GatewayInternalErrorCount, next to the general
                // fault counter.
                return Row{Level::Error,
                           "Connection initiated fault: internal error during websocket connection:",
                           {Metric::GatewayInternalErrorCount, kFault}};
            },
        },
        error.kind());
    std::string line(row.text);
    // For example, a Timeout on the server side gives "Connection initiated error: server
    // timeout", a space and the error's log form, while a RouteNotFound line stops after its fixed
    // text.
    if (row.with_error) line += " " + error.log_form();
    return {row.level, std::move(line), std::move(row.counters)};
}

// Success has one fixed outcome and skips the table: the counter is raised first, then the
// connection event, then the log line.
void report_initiation_success(const common::logging::Span& span, std::string_view client_session_id) {
    count_initiation({Metric::ConnectionInitiatedSuccessCount}, client_session_id);
    common::observability_logs::successful_connection_event(span, common::metrics::ProtocolType::Http);
    KLOG_INFO(span, "Connection initiated success: connected to server");
}

void report_initiation_error(const common::logging::Span& span, const GatewayError& error) {
    const InitiationReport report = classify_initiation_error(error);
    // The view made from this reference points into the error, which the caller keeps alive for
    // the whole call.
    const auto& session_id = error.session_id();
    // The conversion is spelled out because the error's id is an optional of its own; an absent id
    // must stay absent and not become an empty one.
    count_initiation(report.counters, session_id ? std::optional<std::string_view>(*session_id) : std::nullopt);
    log(span, report.level, report.line);
}

SpliceReport classify_splice_result(const SpliceResult& result) {
    // The two flags at the end say that the counter follows the log line and that no connection
    // event is written.
    if (result)
        return {Level::Info, "Splicer Result: Completed without errors", Metric::SplicerEndWithOkCount, false, false};
    const GatewayError& error = result.error();
    // Computed once before the visit, since every error branch appends it.
    const std::string form = error.log_form();
    return std::visit(Overloaded{
                          [&](const ConnectionClosed&) {
                              // The only branch that asks for the connection event. All three
                              // error branches share one counter, so the kind of error shows in
                              // the log line, not in the metric.
                              return SpliceReport{Level::Info, "Splicer Result Connection Closed: " + form,
                                                  Metric::SplicerEndWithErrorCount, true, true};
                          },
                          [&](const ConnectionTerminated&) {
                              return SpliceReport{Level::Info, "Splicer Result: Aborted by the gateway: " + form,
                                                  Metric::SplicerEndWithErrorCount, true, false};
                          },
                          [&](const Internal&) {
                              // Internal errors alone are raised to Error level; the other two
                              // kinds are logged at Info as ordinary endings.
                              return SpliceReport{Level::Error, "Splicer Result Internal error: " + form,
                                                  Metric::SplicerEndWithErrorCount, true, false};
                          },
                      },
                      error.kind());
}

void report_splice_result(const common::logging::Span& span, SpliceResult result) {
    const SpliceReport report = classify_splice_result(result);
    const common::metrics::Label labels[] = {common::metrics::protocol_label(common::metrics::ProtocolType::WebSocket)};
    // The counter is raised either here or after the log line, never twice, since both tests read
    // the same flag. Errors count before they are logged, and a clean end counts afterwards.
    if (report.counter_first) common::metrics::increment_counter(report.counter, labels);
    log(span, report.level, report.line);
    if (!report.counter_first) common::metrics::increment_counter(report.counter, labels);
    // Reading the error is valid only because classify_splice_result sets this flag solely for a
    // failed result. A new success report must leave it false.
    if (report.connection_closed_event) common::json_log_utils::log_connection_error(span, result.error().log_form());
}

}  // namespace kestrune::http::websocket

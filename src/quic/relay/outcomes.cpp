/*
 * Turns the results of connecting to the server and of relaying into metrics and log lines. The
 * classify functions are pure: they map an error or result to a Verdict, which holds the counters,
 * an optional level and the line. The emit helpers then act on it, with the labels chosen by the
 * caller. A failed connect takes one path, labelled with the tenant; the end of a relay takes
 * another, labelled with the protocol alone, and is judged both as a connection and as a splice
 * operation.
 */
#include "quic/relay/outcomes.hpp"

#include <utility>
#include <variant>

#include "common/errors/overloaded.hpp"
#include "common/observability/json_log_utils/json_log_utils.hpp"
#include "common/observability/metrics/emit.hpp"
#include "common/observability/observability_logs/observability_logs.hpp"
#include "common/text_utils/tenant.hpp"

namespace kestrune::quic::relay {

namespace {

namespace gw = common::gateway_errors;
using common::errors::Overloaded;
using common::logging::Level;
using common::metrics::Metric;

// Each verdict on a failed connect counts exactly one of these two, so together they add up to the
// failed attempts; a more specific counter may come on top.
constexpr Metric kError = Metric::ConnectionInitiatedErrorCount;
constexpr Metric kFault = Metric::ConnectionInitiatedFaultCount;

// A row whose fixed text is followed by the error's log form.
Verdict with_error(Level level, std::string_view text, std::vector<Metric> counters, const GatewayError& error) {
    // The log form is appended with no separator, which is why the texts passed in end with a
    // space.
    return {std::move(counters), level, std::string(text) + error.log_form()};
}

Verdict initiation_closed(gw::CloseReason reason, const GatewayError& error) {
    const std::optional<Side> side = error.side();
    switch (reason) {
        case gw::CloseReason::Timeout:
        case gw::CloseReason::ErrorIO:
            // An empty side compares unequal to ClientSide, so a timeout of unknown side gets the
            // server line below.
            if (side == Side::ClientSide) {
                return with_error(Level::Info, "Connection initiated error: client error io or timeout ", {kError},
                                  error);
            }
            return with_error(Level::Info, "Connection initiated error: server io or timeout, unreachable ", {kError},
                              error);
        case gw::CloseReason::Closed:
            // The side must be tested before it is dereferenced below. Without one the close
            // counts as a fault instead of an error.
            if (!side)
                return with_error(Level::Info, "Connection initiated fault: connection closed ", {kFault}, error);
            return with_error(Level::Info,
                              *side == Side::ClientSide ? "Connection initiated error: connection closed by client "
                                                        : "Connection initiated error: connection closed by server ",
                              {kError}, error);
        case gw::CloseReason::Throttling:
            return with_error(Level::Info, "Connection initiated error: gateway throttling ", {kError}, error);
    }
    // Reached by any close reason the switch doesn't name; logged at Error, unlike the named ones.
    return with_error(Level::Error, "Connection initiated fault: reason ", {kFault}, error);
}

Verdict initiation_bad_input(gw::BadInputKind kind, const GatewayError& error) {
    switch (kind) {
        case gw::BadInputKind::ExpectedMainChannel:
            // Counts twice: once among the errors in general and once under its own metric.
            return with_error(Level::Info, "Connection initiated error: not main channel ",
                              {kError, Metric::ConnectionInitiatedBadInputNotMainChannelErrorCount}, error);
        case gw::BadInputKind::QuicConnectionError: return with_error(Level::Info, "Bad input ", {kError}, error);
        case gw::BadInputKind::ResolverExtentionDataAbsent:
            return with_error(Level::Info, "Resolver abort, extension data absent in request ", {kError}, error);
        // Kinds without their own row count as faults, so a newly added kind lands here without a
        // compiler error.
        default: return with_error(Level::Info, "Connection initiated fault: bad input ", {kFault}, error);
    }
}

// The visitor has no catch-all, so a new termination reason won't compile until it is given a row
// here.
Verdict initiation_terminated(const gw::TerminationReason& reason, const GatewayError& error) {
    return std::visit(
        Overloaded{
            [&](const gw::BadInput& bad) { return initiation_bad_input(bad.kind, error); },
            [&](const gw::DisconnectionRequested&) {
                return with_error(Level::Warn, "Connection initiated fault: unexpected disconnection requested ",
                                  {kFault}, error);
            },
            [](const gw::RouteNotFound&) {
                // The text is complete in itself: this row and the forbidden client leave out the
                // error's log form.
                return Verdict{{kError}, Level::Info, "Connection initiated error: route not found"};
            },
            [&](const gw::ResolverUnreachable&) {
                return with_error(Level::Info, "Connection initiated error: resover unreachable ", {kError}, error);
            },
            [&](const gw::Shutdown&) {
                return with_error(Level::Info, "Connection initiated fault: shutdown ", {kFault}, error);
            },
            [](const gw::ClientForbidden&) {
                return Verdict{{kError}, Level::Info, "Connection initiated error: client forbidden"};
            },
        },
        reason);
}

// A ConnectionClosed(Closed/Timeout/ErrorIO) without a side: the relay lost track of who ended it.
Verdict no_side(std::string_view what) {
    return {{Metric::GatewayInternalErrorCount},
            Level::Warn,
            fmt::format("Connection {} but no side-context has been detected. Metrics might be impacted.", what)};
}

// Judges how an established relay's connection ended. Most rows only count and write no line,
// because the splice operation's verdict logs the same error separately.
Verdict end_closed(gw::CloseReason reason, const GatewayError& error) {
    const std::optional<Side> side = error.side();
    const bool client = side == Side::ClientSide;
    switch (reason) {
        case gw::CloseReason::Closed:
            if (!side) return no_side("closed");
            // A close by the client adds no counter here, whereas one by the server is counted
            // against the target.
            return client ? Verdict{} : Verdict{{Metric::TargetClosedConnectionCount}};
        case gw::CloseReason::Timeout: {
            if (!side) return no_side("timed-out");
            Verdict verdict{{client ? Metric::ClientConnectionTimeoutCount : Metric::TargetConnectionTimeoutCount}};
            // A timeout during the handshake counts twice. On the client's side that gives
            // ClientConnectionTimeoutCount and ClientHandshakeFailureCount, one each; after the
            // handshake only the first.
            if (error.during_handshake()) {
                verdict.counters.push_back(client ? Metric::ClientHandshakeFailureCount
                                                  : Metric::TargetNetworkConnectionErrorCount);
            }
            return verdict;
        }
        case gw::CloseReason::ErrorIO:
            if (!side) return no_side("timed-out");
            return client ? Verdict{} : Verdict{{Metric::TargetNetworkConnectionErrorCount}};
        case gw::CloseReason::Throttling:
            return {{}, Level::Info, "Connection initiated error: gateway throttling " + error.log_form()};
    }
    return {};
}

// Counts and logs one verdict. A verdict without a level is still counted but writes no line, and
// line_first only swaps the order of the two steps.
void emit(const common::logging::Span& span, const Verdict& verdict, common::metrics::Labels labels) {
    auto count = [&] {
        for (const Metric metric : verdict.counters) common::metrics::increment_counter(metric, labels);
    };
    if (!verdict.line_first) count();
    if (verdict.level) KLOG(*verdict.level, span, "{}", verdict.line);
    if (verdict.line_first) count();
}

const common::metrics::Label kQuicLabels[] = {common::metrics::protocol_label(common::metrics::ProtocolType::Quic)};

// For the connect phase, where the tenant is derived from the session id. A missing id is passed
// on as it is, and the tenant helper picks the label's value.
void emit_with_tenant(const common::logging::Span& span, const Verdict& verdict,
                      std::optional<std::string_view> session_id) {
    const common::metrics::Label labels[] = {
        common::metrics::protocol_label(common::metrics::ProtocolType::Quic),
        {common::metrics::kTenantLabel, common::text_utils::tenant(session_id)},
    };
    emit(span, verdict, labels);
}

}  // namespace

// The whole error is passed along with its kind, since the rows also need its side and log form.
Verdict classify_server_connect_error(const GatewayError& error) {
    return std::visit(
        Overloaded{
            [&](const gw::ConnectionClosed& closed) { return initiation_closed(closed.reason, error); },
            [&](const gw::ConnectionTerminated& terminated) { return initiation_terminated(terminated.reason, error); },
            [&](const gw::Internal&) {
                return with_error(Level::Error, "Connection initiated fault: reason ", {kFault}, error);
            },
        },
        error.kind());
}

// A successful result holds the side that ended the relay: ServerSide counts
// TargetClosedConnectionCount, ClientSide counts ClientClosedConnectionCount, and neither writes a
// line here.
Verdict classify_splicer_result(const RelayResult& result) {
    if (result) {
        return {
            {*result == Side::ServerSide ? Metric::TargetClosedConnectionCount : Metric::ClientClosedConnectionCount}};
    }
    const GatewayError& error = result.error();
    return std::visit(Overloaded{
                          [&](const gw::ConnectionClosed& closed) { return end_closed(closed.reason, error); },
                          [](const gw::ConnectionTerminated& terminated) {
                              // Of the terminations only a shutdown is counted here; the others
                              // still show up in the splice operation's verdict.
                              return std::holds_alternative<gw::Shutdown>(terminated.reason)
                                         ? Verdict{{Metric::ConnectionTerminatedShutdownCount}}
                                         : Verdict{};
                          },
                          [&](const gw::Internal&) {
                              // The last argument asks for the line to be written before the
                              // counter is raised.
                              return Verdict{{Metric::GatewayInternalErrorCount}, Level::Error, error.log_form(), true};
                          },
                      },
                      error.kind());
}

// Judges the splice itself, whatever it means for the connection: each outcome raises one of two
// counters and writes a line, at Error only for internal failures.
Verdict classify_splice_operation(const RelayResult& result) {
    if (result) {
        return {{Metric::SplicerEndWithOkCount},
                Level::Info,
                *result == Side::ClientSide ? "Splicer Result: Client Completed without errors"
                                            : "Splicer Result: Server Completed without errors"};
    }
    const GatewayError& error = result.error();
    const std::string form = error.log_form();
    return std::visit(
        Overloaded{
            [&](const gw::ConnectionClosed&) {
                // Of the two flags, the second requests the separate connection error event that
                // log_splice_operation_result writes.
                return Verdict{{Metric::SplicerEndWithErrorCount},
                               Level::Info,
                               "Splicer Result Connection Closed: " + form,
                               false,
                               true};
            },
            [&](const gw::ConnectionTerminated&) {
                return Verdict{
                    {Metric::SplicerEndWithErrorCount}, Level::Info, "Splicer Result: Aborted by the gateway: " + form};
            },
            [&](const gw::Internal&) {
                return Verdict{
                    {Metric::SplicerEndWithErrorCount}, Level::Error, "Splicer Result Internal error: " + form};
            },
        },
        error.kind());
}

void report_server_connected(const common::logging::Span& span, std::string_view client_session_id) {
    const common::metrics::Label labels[] = {
        common::metrics::protocol_label(common::metrics::ProtocolType::Quic),
        {common::metrics::kTenantLabel, common::text_utils::tenant(client_session_id)},
    };
    common::metrics::increment_counter(Metric::ConnectionInitiatedSuccessCount, labels);
    common::observability_logs::successful_connection_event(span, common::metrics::ProtocolType::Quic);
    KLOG_INFO(span, "Connection initiated success: connected to server");
}

// The view handed on points into the error's own session id, so the error must outlive the call.
void report_server_connect_error(const common::logging::Span& span, const GatewayError& error) {
    const auto& session_id = error.session_id();
    emit_with_tenant(span, classify_server_connect_error(error),
                     session_id ? std::optional<std::string_view>(*session_id) : std::nullopt);
}

// For the connection's main relay. A clean end by the client raises two counters:
// ClientClosedConnectionCount from the first call and SplicerEndWithOkCount from the second.
void handle_splicer_result(const common::logging::Span& span, const RelayResult& result) {
    emit(span, classify_splicer_result(result), kQuicLabels);
    log_splice_operation_result(span, result);
}

// Also called directly by the task of a further stream, whose end must not be counted as the end
// of the connection.
void log_splice_operation_result(const common::logging::Span& span, const RelayResult& result) {
    const Verdict verdict = classify_splice_operation(result);
    emit(span, verdict, kQuicLabels);
    // Reading error() needs a failed result, which holds because the event is requested only in
    // the ConnectionClosed branch.
    if (verdict.connection_closed_event) common::json_log_utils::log_connection_error(span, result.error().log_form());
}

}  // namespace kestrune::quic::relay

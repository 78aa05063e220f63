#pragma once

// How a WebSocket connection reports the ends of its two phases. Initiation (the first
// message, the resolution, the connection to the server and the exchange of the
// connection request) ends in success or in a GatewayError: one outcome line and its
// counters. The splice phase ends in the closing side or in a GatewayError: one counter
// and one line, and for a closed connection a JSON event. Neither report changes the
// connection; the classification is a pure function of the result, so that every row can
// be shown without a connection.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/gateway_errors/gateway_error.hpp"
#include "common/logging/log.hpp"
#include "common/metric_catalogue/metric.hpp"

namespace kestrune::http::websocket {

inline constexpr std::string_view kLogTarget = "kestrune_lib::http::websocket";

// The outcome line of an initiation and the counters raised before it, in order.
struct InitiationReport {
    common::logging::Level level;
    std::string line;
    std::vector<common::metrics::Metric> counters;
};

// The row of an initiation that failed: by kind, then reason, then (where it matters)
// side. Lines end with the error's log form, except the fixed lines of a missing route,
// a forbidden client, a shutdown and a server protocol error without the server's side.
[[nodiscard]] InitiationReport classify_initiation_error(const common::gateway_errors::GatewayError& error);

// ConnectionInitiatedSuccessCount, the SuccessfulConnection event, then INFO
// "Connection initiated success: connected to server". The Tenant label comes from the
// session id of the connection request as the client sent it.
void report_initiation_success(const common::logging::Span& span, std::string_view client_session_id);
// The error's row; the Tenant label comes from the session id the error carries
// ("unknown" without one).
void report_initiation_error(const common::logging::Span& span, const common::gateway_errors::GatewayError& error);

// How the splice phase ended: the side whose close frame ended it (none for a bare end of
// stream), or the error that ended it.
using SpliceResult = std::expected<std::optional<common::gateway_errors::Side>, common::gateway_errors::GatewayError>;

struct SpliceReport {
    common::logging::Level level;
    std::string line;
    common::metrics::Metric counter;
    bool counter_first;            // errors are counted before their line, success after
    bool connection_closed_event;  // the JSON event of a closed connection follows the line
};

[[nodiscard]] SpliceReport classify_splice_result(const SpliceResult& result);
// SplicerEndWithOkCount or SplicerEndWithErrorCount (ProtocolType only) and the line
// "Splicer Result: Completed without errors", "Splicer Result Connection Closed: <form>"
// with the JSON event, "Splicer Result: Aborted by the gateway: <form>" or
// "Splicer Result Internal error: <form>".
void report_splice_result(const common::logging::Span& span, SpliceResult result);

}  // namespace kestrune::http::websocket

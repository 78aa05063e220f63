#pragma once

// The verdicts on a QUIC connection, made only from its outcome values so that the phases
// that produce errors never count them:
// - the initiation verdict, once the client phase is over: connected, or whose fault it was
//   that it was not (counters under ProtocolType "QUIC" and the session's Tenant);
// - the end-of-connection verdict, with the relay's outcome or the client phase's error;
// - the verdict of one relay operation (main channel, a further stream, the datagrams),
//   which the end-of-connection verdict also gives.
// Each classification is a pure function of the outcome, so every row shows without a
// connection.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/gateway_errors/gateway_error.hpp"
#include "common/logging/log.hpp"
#include "common/metric_catalogue/metric.hpp"

namespace kestrune::quic::relay {

inline constexpr std::string_view kLogTarget = "kestrune_lib::quic::splicer_utilities";

using common::gateway_errors::GatewayError;
using common::gateway_errors::Side;

// How a relay ended: the side whose end of stream ended it, or the error.
using RelayResult = std::expected<Side, GatewayError>;

// Counters raised in order, then (when there is one) one line.
struct Verdict {
    std::vector<common::metrics::Metric> counters;
    std::optional<common::logging::Level> level = std::nullopt;
    std::string line = {};
    bool line_first = false;               // the line is written before the counters
    bool connection_closed_event = false;  // the JSON event of a closed connection follows the line
};

[[nodiscard]] Verdict classify_server_connect_error(const GatewayError& error);
[[nodiscard]] Verdict classify_splicer_result(const RelayResult& result);
[[nodiscard]] Verdict classify_splice_operation(const RelayResult& result);

// ConnectionInitiatedSuccessCount under the tenant of the session id the client sent, the
// SuccessfulConnection event, INFO "Connection initiated success: connected to server".
void report_server_connected(const common::logging::Span& span, std::string_view client_session_id);
// The error's initiation row, under the tenant of the session id the error carries.
void report_server_connect_error(const common::logging::Span& span, const GatewayError& error);
// The end-of-connection row, then the relay operation verdict of the same outcome.
void handle_splicer_result(const common::logging::Span& span, const RelayResult& result);
void log_splice_operation_result(const common::logging::Span& span, const RelayResult& result);

}  // namespace kestrune::quic::relay

#pragma once

// What the gateway reports about a ConnectionAbort it sends a client itself, the same on
// the WebSocket and the QUIC paths: the unreachable target behind a ServerUnreachable, and
// the one line that says whether the message went out.

#include <cstdint>
#include <string_view>

#include "common/logging/log.hpp"
#include "common/metric_catalogue/protocol_type.hpp"

namespace kestrune::common::splicer_utils {

// TargetUnreachableErrorCount, and NewConnTargetUnreachableErrorCount for a session
// resolved the first time, labelled `protocol`; then the HostUnreachable event naming
// `event_protocol` (the transport the path's events name).
void count_target_unreachable(const logging::Span& span, metrics::ProtocolType protocol,
                              metrics::ProtocolType event_protocol, bool first_time);

// ERROR "An internal error occurred while building ConnectionAbort.<reason> message: <error>".
void log_abort_build_failure(const logging::Span& span, std::int32_t reason, std::string_view error);
// INFO "ConnectionAbort.<reason> message sent with success to client."
void log_abort_sent(const logging::Span& span, std::int32_t reason);
// WARN "An error occurred while forwarding ConnectionAbort.<reason> to client: <error>".
void log_abort_send_failure(const logging::Span& span, std::int32_t reason, std::string_view error);

}  // namespace kestrune::common::splicer_utils

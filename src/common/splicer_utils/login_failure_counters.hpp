#pragma once

// Refused logins counted by the reason the remote-display server gave in its
// ConnectionAbort. Both the WebSocket and the QUIC paths count through here, so that a
// refusal shows under the same counters whatever transport carried it.

#include <cstdint>

#include "common/metric_catalogue/protocol_type.hpp"

namespace kestrune::common::splicer_utils {

// A main-channel login refused with abort reason `reason` (any 32-bit value; codes outside
// the known reasons count as unknown): ClientFailureLoginCount and the reason's counter,
// then, for a session resolved for the first time, NewConnClientFailureLoginCount and the
// reason's first-time counter. Every counter carries the single label ProtocolType.
void increment_login_failure_metric_counter(std::int32_t reason, metrics::ProtocolType protocol, bool first_time);

// A login on any channel refused with `reason`: ChannelFailureLoginCount and the reason's
// channel counter.
void increment_channel_login_failure_metric_counter(std::int32_t reason, metrics::ProtocolType protocol);

}  // namespace kestrune::common::splicer_utils

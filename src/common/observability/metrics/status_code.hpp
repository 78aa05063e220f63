#pragma once

// Counts an HTTP response that the gateway returns or relays: ClientHttpRequestCount for
// every status, and one counter for the status class. Statuses 2xx and 3xx count as the
// target's whoever produced them (there is no gateway counter for them); 4xx and 5xx go
// to the gateway's or the target's counter by `is_target_status`; any other status
// counts the request alone. Each counter is skipped on its own when blocked.
//
// The key: the caller's dimensions in order (e.g. ProtocolType = HTTP, HttpTargetType =
// ORBEL), then the additional dimensions.

#include <cstdint>

#include "common/observability/metrics/emit.hpp"

namespace kestrune::common::metrics {

void emit_status_code_metric(std::uint16_t status, bool is_target_status, Labels dimensions);

}  // namespace kestrune::common::metrics

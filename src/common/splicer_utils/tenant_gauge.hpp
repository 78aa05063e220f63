#pragma once

// The gauge of clients connected per tenant, raised for a relayed session's length the same
// way on the WebSocket and the QUIC paths.

#include <string_view>

#include "common/metric_catalogue/protocol_type.hpp"
#include "common/observability/metrics/gauge_guard.hpp"

namespace kestrune::common::splicer_utils {

// CurrentConnectedClientsByTenant, labelled `protocol` and the tenant `session_id` names,
// raised until the guard goes. The guard keeps its own key: the id need not outlive the call.
[[nodiscard]] metrics::GaugeIncrementGuardDynamicDimensions raise_tenant_clients_gauge(metrics::ProtocolType protocol,
                                                                                       std::string_view session_id);

}  // namespace kestrune::common::splicer_utils

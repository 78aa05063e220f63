/*
 * Labels the per-tenant client gauge with the protocol and the tenant taken from the session id,
 * and hands the caller the guard.
 */
#include "common/splicer_utils/tenant_gauge.hpp"

#include "common/observability/metrics/emit.hpp"
#include "common/text_utils/tenant.hpp"

namespace kestrune::common::splicer_utils {

metrics::GaugeIncrementGuardDynamicDimensions raise_tenant_clients_gauge(metrics::ProtocolType protocol,
                                                                         std::string_view session_id) {
    const metrics::Label labels[] = {metrics::protocol_label(protocol),
                                     {metrics::kTenantLabel, text_utils::tenant(session_id)}};
    // Built directly as the caller's object, so no temporary guard ends here.
    return {metrics::Metric::CurrentConnectedClientsByTenant, labels};
}

}  // namespace kestrune::common::splicer_utils

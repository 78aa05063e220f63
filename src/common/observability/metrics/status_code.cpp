/*
 * Counts a response first as a request and then, if its status falls in 200 to 599, in one class
 * counter with the same dimensions. For example, 404 with is_target_status false raises
 * GatewayHttpCode4XXCount, 204 raises TargetHttpCode2xxCount under either flag, and 101 gives
 * nullopt and raises no class counter.
 */
#include "common/observability/metrics/status_code.hpp"

#include <optional>

namespace kestrune::common::metrics {

namespace {

std::optional<Metric> class_counter(std::uint16_t status, bool is_target_status) {
    if (status >= 200 && status < 300) return Metric::TargetHttpCode2xxCount;
    if (status >= 300 && status < 400) return Metric::TargetHttpCode3xxCount;
    if (status >= 400 && status < 500)
        return is_target_status ? Metric::TargetHttpCode4xxCount : Metric::GatewayHttpCode4XXCount;
    if (status >= 500 && status < 600)
        return is_target_status ? Metric::TargetHttpCode5xxCount : Metric::GatewayHttpCode5XXCount;
    return std::nullopt;
}

}  // namespace

void emit_status_code_metric(std::uint16_t status, bool is_target_status, Labels dimensions) {
    increment_counter(Metric::ClientHttpRequestCount, dimensions);
    if (const auto counter = class_counter(status, is_target_status)) increment_counter(*counter, dimensions);
}

}  // namespace kestrune::common::metrics

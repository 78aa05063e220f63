/*
 * Keeps the metrics and log lines about unreachable targets and connection aborts in one place, so
 * that callers report them alike. The functions hold no state and return nothing to act on; the
 * abort ones turn the numeric reason into its name first.
 */
#include "common/splicer_utils/abort_reports.hpp"

#include "common/observability/metrics/emit.hpp"
#include "common/observability/observability_logs/observability_logs.hpp"
#include "common/orbel/orbel_proto/display.hpp"

namespace kestrune::common::splicer_utils {

namespace {

constexpr std::string_view kLogTarget = "kestrune_lib::common::splicer_utils";

// The reason as the setup enum spells it.
std::string_view reason_name(std::int32_t reason) {
    // A number without a known name is still logged, as "Unknown".
    return orbel_proto::aborting_reason_name(reason).value_or("Unknown");
}

}  // namespace

void count_target_unreachable(const logging::Span& span, metrics::ProtocolType protocol,
                              metrics::ProtocolType event_protocol, bool first_time) {
    const metrics::Label labels[] = {metrics::protocol_label(protocol)};
    metrics::increment_counter(metrics::Metric::TargetUnreachableErrorCount, labels);
    // A first failure raises both counters, a repeated one only the general counter: one first
    // failure and two repeats give 3 and 1.
    if (first_time) metrics::increment_counter(metrics::Metric::NewConnTargetUnreachableErrorCount, labels);
    // The event takes its own protocol value, which may differ from the one that labels the
    // counters.
    observability_logs::host_unreachable_event(span, event_protocol);
}

void log_abort_build_failure(const logging::Span& span, std::int32_t reason, std::string_view error) {
    KLOG_ERROR(span, "An internal error occurred while building ConnectionAbort.{} message: {}", reason_name(reason),
               error);
}

void log_abort_sent(const logging::Span& span, std::int32_t reason) {
    KLOG_INFO(span, "ConnectionAbort.{} message sent with success to client.", reason_name(reason));
}

void log_abort_send_failure(const logging::Span& span, std::int32_t reason, std::string_view error) {
    KLOG_WARN(span, "An error occurred while forwarding ConnectionAbort.{} to client: {}", reason_name(reason), error);
}

}  // namespace kestrune::common::splicer_utils

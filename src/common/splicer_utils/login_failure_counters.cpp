/*
 * Turns the abort reason of a refused login into metric increments, each labelled with the
 * protocol alone. Both public functions look the reason up in the same switch, which gives three
 * metrics per reason, and raise a total together with the reason's own counter. Neither function
 * calls the other, so a refusal that belongs in both the main-channel and the channel counts needs
 * a call to each.
 */
#include "common/splicer_utils/login_failure_counters.hpp"

#include "common/metric_catalogue/metric.hpp"
#include "common/observability/metrics/emit.hpp"

namespace kestrune::common::splicer_utils {

namespace {

using metrics::Metric;

// The counters of one abort reason, for a main-channel login, its first-time variant and
// any channel.
struct ReasonCounters {
    Metric main_channel;
    Metric first_time;
    Metric any_channel;
};

// Pastes the reason's name into three Metric names, so a new reason needs all three in the metric
// catalogue before its case compiles.
#define KESTRUNE_REASON_COUNTERS(reason)                                                             \
    ReasonCounters {                                                                                 \
        Metric::ClientFailureLogin##reason##Count, Metric::NewConnClientFailureLogin##reason##Count, \
            Metric::ChannelFailureLogin##reason##Count                                               \
    }

ReasonCounters counters_of(std::int32_t reason) {
    switch (reason) {
        case 0: return KESTRUNE_REASON_COUNTERS(GenericError);
        case 1: return KESTRUNE_REASON_COUNTERS(InternalServerError);
        case 2: return KESTRUNE_REASON_COUNTERS(ProtocolError);
        case 10: return KESTRUNE_REASON_COUNTERS(InvalidSessionId);
        case 11: return KESTRUNE_REASON_COUNTERS(InvalidConnectionId);
        case 20: return KESTRUNE_REASON_COUNTERS(AuthenticationFailed);
        case 30: return KESTRUNE_REASON_COUNTERS(ConnectionLimitReached);
        case 31: return KESTRUNE_REASON_COUNTERS(GatewayBusy);
        case 40: return KESTRUNE_REASON_COUNTERS(ServerUnreachable);
        case 50: return KESTRUNE_REASON_COUNTERS(UnsupportedCredential);
        case 60: return KESTRUNE_REASON_COUNTERS(UnsupervisedUserConnection);
        // Codes in the gaps, such as 3 or 12, and negative ones land here, so a total never rises
        // without a reason counter beside it.
        default: return KESTRUNE_REASON_COUNTERS(UnknownError);
    }
}

#undef KESTRUNE_REASON_COUNTERS

void count(Metric metric, metrics::ProtocolType protocol) {
    const metrics::Label labels[] = {metrics::protocol_label(protocol)};
    metrics::increment_counter(metric, labels);
}

}  // namespace

void increment_login_failure_metric_counter(std::int32_t reason, metrics::ProtocolType protocol, bool first_time) {
    const ReasonCounters counters = counters_of(reason);
    count(Metric::ClientFailureLoginCount, protocol);
    count(counters.main_channel, protocol);
    // With reason 20, a first-time refusal raises four counters: both totals and both
    // AuthenticationFailed ones. A later one raises only the two above.
    if (first_time) {
        count(Metric::NewConnClientFailureLoginCount, protocol);
        count(counters.first_time, protocol);
    }
}

void increment_channel_login_failure_metric_counter(std::int32_t reason, metrics::ProtocolType protocol) {
    count(Metric::ChannelFailureLoginCount, protocol);
    count(counters_of(reason).any_channel, protocol);
}

}  // namespace kestrune::common::splicer_utils

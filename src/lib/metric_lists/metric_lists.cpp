/*
 * Builds the metric lists the gateway registers for each protocol and, from them, a plan that fits
 * the configuration. `build_metric_plan` starts from the fixed HTTP, QUIC and WebSocket lists and
 * then goes through the switches one by one: a switch that is on appends to the lists it concerns,
 * and for some switches the off state puts the same metrics into the blocked set instead. The
 * constant groups are shared, so a metric added to one of them reaches each list, and each blocked
 * set, built from that group. Nothing here keeps state or registers anything; the plan goes back
 * to the caller by value.
 */
#include "lib/metric_lists/metric_lists.hpp"

#include <initializer_list>

namespace kestrune::lib::metric_lists {

namespace {

using M = Metric;

// Calls with a braced list, such as `append(list, {M::LatencyOverhead})`, choose this overload
// over the vector one. The elements are copied during the call, so the temporary array behind the
// braces need not outlive it.
void append(std::vector<Metric>& list, std::initializer_list<Metric> metrics) {
    list.insert(list.end(), metrics.begin(), metrics.end());
}

// `metrics` must be another vector than `list`: inserting a vector's own range into itself is
// undefined, as the insertion may move the elements being read. Neither overload looks for
// duplicates, so a metric appended twice is in the list twice.
void append(std::vector<Metric>& list, const std::vector<Metric>& metrics) {
    list.insert(list.end(), metrics.begin(), metrics.end());
}

// Shared head of the QUIC and WebSocket lists. InvalidSessionId comes before
// ProtocolError here, unlike the catalogue.
constexpr std::initializer_list<Metric> kClientConnectionHead = {
    M::ClientConnectionRequestCount,
    M::ClientConnectionRequestTime,
    M::ClientConnectionRequestTimeoutCount,
    M::ClientConnectionTimeoutCount,
    M::ClientFailureLoginAuthenticationFailedCount,
    M::ClientFailureLoginConnectionLimitReachedCount,
    M::ClientFailureLoginCount,
    M::ClientFailureLoginGenericErrorCount,
    M::ClientFailureLoginInternalServerErrorCount,
    M::ClientFailureLoginInvalidConnectionIdCount,
    M::ClientFailureLoginInvalidSessionIdCount,
    M::ClientFailureLoginProtocolErrorCount,
    M::ClientFailureLoginServerUnreachableCount,
    M::ClientFailureLoginGatewayBusyCount,
    M::ClientFailureLoginUnknownErrorCount,
    M::ClientFailureLoginUnsupportedCredentialCount,
    M::ClientFailureLoginUnsupervisedUserConnectionCount,
};

// Detailed-metrics groups.
constexpr std::initializer_list<Metric> kChannelLogins = {
    // D1
    M::ChannelFailureLoginAuthenticationFailedCount,
    M::ChannelFailureLoginConnectionLimitReachedCount,
    M::ChannelFailureLoginCount,
    M::ChannelFailureLoginGenericErrorCount,
    M::ChannelFailureLoginInternalServerErrorCount,
    M::ChannelFailureLoginInvalidConnectionIdCount,
    M::ChannelFailureLoginInvalidSessionIdCount,
    M::ChannelFailureLoginProtocolErrorCount,
    M::ChannelFailureLoginServerUnreachableCount,
    M::ChannelFailureLoginGatewayBusyCount,
    M::ChannelFailureLoginUnknownErrorCount,
    M::ChannelFailureLoginUnsupportedCredentialCount,
    M::ChannelFailureLoginUnsupervisedUserConnectionCount,
    M::ChannelSuccessfulLoginCount,
};

// Goes into both the QUIC and the WebSocket detailed rows, whereas the channel logins above go
// into the WebSocket row alone. It also carries a target metric at its end, so it has 15 entries
// against the 14 of the channel group.
constexpr std::initializer_list<Metric> kNewConnLogins = {
    // D2
    M::NewConnClientFailureLoginAuthenticationFailedCount,
    M::NewConnClientFailureLoginConnectionLimitReachedCount,
    M::NewConnClientFailureLoginCount,
    M::NewConnClientFailureLoginGenericErrorCount,
    M::NewConnClientFailureLoginInternalServerErrorCount,
    M::NewConnClientFailureLoginInvalidConnectionIdCount,
    M::NewConnClientFailureLoginInvalidSessionIdCount,
    M::NewConnClientFailureLoginProtocolErrorCount,
    M::NewConnClientFailureLoginServerUnreachableCount,
    M::NewConnClientFailureLoginGatewayBusyCount,
    M::NewConnClientFailureLoginUnknownErrorCount,
    M::NewConnClientFailureLoginUnsupportedCredentialCount,
    M::NewConnClientFailureLoginUnsupervisedUserConnectionCount,
    M::NewConnClientSuccessfulLoginCount,
    M::NewConnTargetUnreachableErrorCount,
};

constexpr std::initializer_list<Metric> kSplicerEnds = {
    // D3
    M::SplicerEndWithErrorCount,
    M::SplicerEndWithOkCount,
};

// Like the splicer ends, used by the QUIC and WebSocket detailed rows and not by the HTTP one. An
// entry added here is registered for both protocols when detailed metrics are on and blocked when
// they are off.
constexpr std::initializer_list<Metric> kConnectionInitiated = {
    // D4
    M::ConnectionInitiatedBadInputNotMainChannelErrorCount,
    M::ConnectionInitiatedErrorCount,
    M::ConnectionInitiatedFaultCount,
    M::ConnectionInitiatedMessageHeaderParseErrorCount,
    M::ConnectionInitiatedServerProtocolErrorCount,
    M::ConnectionInitiatedSuccessCount,
};

constexpr std::initializer_list<Metric> kHeavyHitters = {
    M::ClientAddressMultipleRequestCount,
    M::ClientAddressUniqueMultipleRequestCount,
};

// Used only for blocking: `build_metric_plan` puts these into the blocked set when detailed
// metrics are off, and appends them to no list when they are on.
constexpr std::initializer_list<Metric> kLoadAverages = {
    M::GatewayLoadAverageOneMin,
    M::GatewayLoadAverageFiveMin,
    M::GatewayLoadAverageFifteenMin,
};

}  // namespace

// The 17 shared head entries followed by 30 of its own, 47 in all. The head is copied into the
// vector first, so the constant stays as it is and the head's order is kept at the front.
std::vector<Metric> build_quic_metric() {
    std::vector<Metric> list(kClientConnectionHead);
    append(list, {
                     M::ClientHandshakeFailureCount,
                     M::ClientLostBytes,
                     M::ClientLostPackets,
                     M::ClientNetworkIn,
                     M::ClientNetworkOut,
                     M::ClientSuccessfulLoginCount,
                     M::ConnectionTerminatedShutdownCount,
                     M::ConnectionThrottledCount,
                     M::ConnectionTime,
                     M::CurrentConnectedClients,
                     M::CurrentNetworkConnections,
                     M::GatewayInternalErrorCount,
                     M::LatencyOverhead,
                     M::NetworkConnectionRequestCount,
                     M::ProtocolFeatureValueErrorCount,
                     M::ProxyProtocolv2ParseSuccessCount,
                     M::ProxyProtocolv2ParseErrorCount,
                     M::ProxyProtocolv2DisabledCount,
                     M::SessionResolverConnectionErrorCount,
                     M::SessionResolverInvalidResponseCount,
                     M::SessionResolverNotFoundCount,
                     M::SessionResolverClientForbidden,
                     M::SessionResolverResponseTime,
                     M::SessionResolverSuccessCount,
                     M::TargetConnectionTimeoutCount,
                     M::TargetLostBytes,
                     M::TargetLostPackets,
                     M::TargetNetworkConnectionErrorCount,
                     M::TargetTlsNegotiationErrorCount,
                     M::TargetUnreachableErrorCount,
                 });
    return list;
}

// The same head with 33 further entries, 50 in all. Unlike the QUIC list it has the HTTP status
// code counts and the message reception timeouts, and it leaves out the handshake failures and the
// lost bytes and packets.
std::vector<Metric> build_ws_metrics() {
    std::vector<Metric> list(kClientConnectionHead);
    append(list, {
                     M::ClientNetworkIn,
                     M::ClientNetworkOut,
                     M::ClientMessageReceptionTimeoutCount,
                     M::ClientSuccessfulLoginCount,
                     M::ConnectionTerminatedShutdownCount,
                     M::ConnectionThrottledCount,
                     M::ConnectionTime,
                     M::CurrentConnectedClients,
                     M::CurrentNetworkConnections,
                     M::GatewayHttpCode4XXCount,
                     M::GatewayHttpCode5XXCount,
                     M::GatewayInternalErrorCount,
                     M::LatencyOverhead,
                     M::NetworkConnectionRequestCount,
                     M::ProtocolFeatureValueErrorCount,
                     M::ProxyProtocolv2ParseSuccessCount,
                     M::ProxyProtocolv2ParseErrorCount,
                     M::ProxyProtocolv2DisabledCount,
                     M::SessionResolverConnectionErrorCount,
                     M::SessionResolverInvalidResponseCount,
                     M::SessionResolverNotFoundCount,
                     M::SessionResolverClientForbidden,
                     M::SessionResolverResponseTime,
                     M::SessionResolverSuccessCount,
                     M::TargetConnectionTimeoutCount,
                     M::TargetHttpCode2xxCount,
                     M::TargetHttpCode3xxCount,
                     M::TargetHttpCode4xxCount,
                     M::TargetHttpCode5xxCount,
                     M::TargetNetworkConnectionErrorCount,
                     M::TargetMessageReceptionTimeoutCount,
                     M::TargetTlsNegotiationErrorCount,
                     M::TargetUnreachableErrorCount,
                 });
    return list;
}

// Does not start from the shared head, so a metric added to the head does not reach HTTP and has
// to be listed here as well if it is wanted there.
std::vector<Metric> build_http_metrics() {
    return {
        M::CertificateErrorCount,
        M::ClientNetworkIn,
        M::ClientNetworkOut,
        M::ClientRequestReceptionTime,
        M::ClientRequestReceptionTimeoutCount,
        M::ConnectionThrottledCount,
        M::CurrentNetworkConnections,
        M::GatewayHttpCode4XXCount,
        M::GatewayHttpCode5XXCount,
        M::GatewayInternalErrorCount,
        M::NetworkConnectionRequestCount,
        M::SessionResolverConnectionErrorCount,
        M::SessionResolverInvalidResponseCount,
        M::SessionResolverNotFoundCount,
        M::SessionResolverClientForbidden,
        M::SessionResolverResponseTime,
        M::SessionResolverSuccessCount,
        M::TargetHttpCode2xxCount,
        M::TargetHttpCode3xxCount,
        M::TargetHttpCode4xxCount,
        M::TargetHttpCode5xxCount,
        M::TargetHttpResponseTime,
        M::TargetNetworkConnectionErrorCount,
    };
}

// Not part of any base list: `build_metric_plan` either appends these to the HTTP list or blocks
// them, depending on the control conduit switch.
std::vector<Metric> build_control_conduit_resolver_metrics() {
    return {
        M::ControlConduitResolverConnectionErrorCount, M::ControlConduitResolverInvalidResponseCount,
        M::ControlConduitResolverNotFoundCount,        M::ControlConduitResolverResponseTime,
        M::ControlConduitResolverSuccessCount,
    };
}

// Only the presence of the period is tested, not its length, so a period of zero still appends the
// four metrics.
void add_tcp_client_metrics(const StatsPeriod& gateway_tcp_connections_stats_period, std::vector<Metric>& list) {
    if (!gateway_tcp_connections_stats_period) return;
    append(list,
           {M::ClientDeliveryRateAppLimited, M::ClientRtt, M::ClientSegmentsLossRate, M::ClientSegmentsRetransRate});
}

void add_tcp_target_metrics(const StatsPeriod& orbel_tcp_connections_stats_period, std::vector<Metric>& list) {
    if (!orbel_tcp_connections_stats_period) return;
    append(list,
           {M::TargetDeliveryRateAppLimited, M::TargetRtt, M::TargetSegmentsLossRate, M::TargetSegmentsRetransRate});
}

// Keeps one rule throughout: no metric ends up both in a list and in the blocked set, since each
// switch that blocks does so only in the branch that does not append. With all switches at their
// defaults the lists hold 23 HTTP, 47 QUIC, 50 WebSocket and 2 unlabelled entries. A new switch
// that blocks when off should name the same metrics in both branches.
MetricPlan build_metric_plan(const MetricSwitches& switches) {
    MetricPlan plan{
        .http = build_http_metrics(),
        .quic = build_quic_metric(),
        .websocket = build_ws_metrics(),
        .unlabelled = {M::TargetTlsCertificateTimeInvalidAcceptedCount, M::GatewayTime},
        .blocked = {},
    };
    // Built once, before the switches, because both branches of the control conduit switch need
    // it.
    const std::vector<Metric> control_conduit = build_control_conduit_resolver_metrics();

    if (switches.send_login_notifications) {
        append(plan.quic, {M::LoginNotificationErrorCount});
        append(plan.websocket, {M::LoginNotificationErrorCount});
    } else {
        plan.blocked.insert(M::LoginNotificationErrorCount);
    }

    // Unlike the login notification switch above, this one has no blocking branch: when it is off
    // the two metrics are simply absent from the plan. The same holds for the four statistics
    // periods below.
    if (switches.enable_ip_heavy_hitters) {
        append(plan.http, kHeavyHitters);
        append(plan.quic, kHeavyHitters);
        append(plan.websocket, kHeavyHitters);
    }

    // The two QUIC periods are independent, and each adds three metrics for its own side of the
    // connection. With both set, the QUIC list grows from 47 to 53 before the other switches are
    // counted.
    if (switches.gateway_quic_connections_stats_period) {
        append(plan.quic, {M::ClientCongestionEvents, M::ClientCongestionWindow, M::ClientRtt});
    }
    if (switches.orbel_quic_connections_stats_period) {
        append(plan.quic, {M::TargetCongestionEvents, M::TargetCongestionWindow, M::TargetRtt});
    }

    // TCP statistics go to the WebSocket list alone. The round-trip metrics are the same
    // enumerators that the QUIC periods add, so `ClientRtt` can be in both lists, each time from a
    // different period.
    add_tcp_client_metrics(switches.gateway_tcp_connections_stats_period, plan.websocket);
    add_tcp_target_metrics(switches.orbel_tcp_connections_stats_period, plan.websocket);

    // The detailed row: what each list gains when it is on is what is blocked when it is off.
    std::vector<Metric> detailed_http{M::SessionFirstTimeResolvedCount, M::ClientHttpRequestCount};
    // Copies the constant group so that the row can be extended. The rows are built whether or not
    // the switch is on, because the same vectors serve both branches below. This one comes to 15 +
    // 2 + 2 + 1 + 6 = 26 entries.
    std::vector<Metric> detailed_quic(kNewConnLogins);
    append(detailed_quic, {M::ClientClosedConnectionCount, M::TargetClosedConnectionCount});
    append(detailed_quic, kSplicerEnds);
    append(detailed_quic, {M::SessionFirstTimeResolvedCount});
    append(detailed_quic, kConnectionInitiated);
    // 14 + 15 + 2 + 1 + 6 = 38 entries, 24 of which are also in the QUIC row.
    std::vector<Metric> detailed_ws(kChannelLogins);
    append(detailed_ws, kNewConnLogins);
    append(detailed_ws, kSplicerEnds);
    append(detailed_ws, {M::SessionFirstTimeResolvedCount});
    append(detailed_ws, kConnectionInitiated);
    std::vector<Metric> detailed_unlabelled{M::ConnectionThrottledAlwaysCount, M::ConnectionThrottledCpuCount};
    if (switches.enable_detailed_metrics) {
        append(plan.http, detailed_http);
        append(plan.quic, detailed_quic);
        append(plan.websocket, detailed_ws);
        append(plan.unlabelled, detailed_unlabelled);
    } else {
        // The rows overlap, so the blocked set is handed some metrics more than once:
        // `SessionFirstTimeResolvedCount` comes in from the HTTP, QUIC and WebSocket rows. With
        // the unlabelled pair and the load averages, 71 insertions name 46 different metrics.
        plan.blocked.insert_all(detailed_http);
        plan.blocked.insert_all(detailed_quic);
        plan.blocked.insert_all(detailed_ws);
        plan.blocked.insert_all(detailed_unlabelled);
        plan.blocked.insert_all(kLoadAverages);
    }

    if (switches.control_conduit_enabled) {
        append(plan.http, control_conduit);
    } else {
        plan.blocked.insert_all(control_conduit);
    }

    // The count by tenant is added next to `CurrentConnectedClients`, which stays in both base
    // lists either way; only the split by tenant is blocked when the switch is off.
    if (switches.include_tenant_dimension) {
        append(plan.quic, {M::CurrentConnectedClientsByTenant});
        append(plan.websocket, {M::CurrentConnectedClientsByTenant});
    } else {
        plan.blocked.insert(M::CurrentConnectedClientsByTenant);
    }
    return plan;
}

}  // namespace kestrune::lib::metric_lists

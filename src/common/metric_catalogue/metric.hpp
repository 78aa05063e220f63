/*
 * Derives everything that depends on the set of metrics from one macro list: the enum and the
 * count here, the name, kind and iteration tables in metric.cpp. Adding or removing a catalogue
 * line therefore updates them together. Enum values run from 0 without gaps, and index_of turns
 * one into the array slot or bit position that the lookups and MetricSet rely on. MetricIter hands
 * out the values in that same order. The fmt specializations at the end send formatting through
 * the display overloads, so a logged metric reads the same as display's result.
 */
#pragma once

// The catalogue of every metric the gateway can emit. A `Metric` fixes the name a
// metric is registered and reported under and its kind; emitters never build metric
// names from text. The position of a value is its iteration order and nothing else.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kestrune::common::metrics {

enum class MetricType : std::uint8_t { Counter, Gauge, Histogram };

// X(name, kind), in catalogue order. The names are the reported texts, irregular
// spellings included ("Code4XX" beside "Code4xx", "Protocolv2", "InternalErrCount").
#define KESTRUNE_METRIC_CATALOGUE(X)                                     \
    X(CertificateErrorCount, Counter)                                    \
    X(ChannelFailureLoginAuthenticationFailedCount, Counter)             \
    X(ChannelFailureLoginConnectionLimitReachedCount, Counter)           \
    X(ChannelFailureLoginCount, Counter)                                 \
    X(ChannelFailureLoginGenericErrorCount, Counter)                     \
    X(ChannelFailureLoginInternalServerErrorCount, Counter)              \
    X(ChannelFailureLoginInvalidConnectionIdCount, Counter)              \
    X(ChannelFailureLoginInvalidSessionIdCount, Counter)                 \
    X(ChannelFailureLoginProtocolErrorCount, Counter)                    \
    X(ChannelFailureLoginServerUnreachableCount, Counter)                \
    X(ChannelFailureLoginGatewayBusyCount, Counter)                      \
    X(ChannelFailureLoginUnknownErrorCount, Counter)                     \
    X(ChannelFailureLoginUnsupportedCredentialCount, Counter)            \
    X(ChannelFailureLoginUnsupervisedUserConnectionCount, Counter)       \
    X(ChannelSuccessfulLoginCount, Counter)                              \
    X(ClientAddressMultipleRequestCount, Counter)                        \
    X(ClientAddressUniqueMultipleRequestCount, Counter)                  \
    X(ClientClosedConnectionCount, Counter)                              \
    X(ClientCongestionEvents, Histogram)                                 \
    X(ClientCongestionWindow, Histogram)                                 \
    X(ClientConnectionRequestCount, Counter)                             \
    X(ClientConnectionRequestTime, Histogram)                            \
    X(ClientConnectionRequestTimeoutCount, Counter)                      \
    X(ClientConnectionTimeoutCount, Counter)                             \
    X(ClientDeliveryRateAppLimited, Histogram)                           \
    X(ClientFailureLoginAuthenticationFailedCount, Counter)              \
    X(ClientFailureLoginConnectionLimitReachedCount, Counter)            \
    X(ClientFailureLoginCount, Counter)                                  \
    X(ClientFailureLoginGenericErrorCount, Counter)                      \
    X(ClientFailureLoginInternalServerErrorCount, Counter)               \
    X(ClientFailureLoginInvalidConnectionIdCount, Counter)               \
    X(ClientFailureLoginProtocolErrorCount, Counter)                     \
    X(ClientFailureLoginInvalidSessionIdCount, Counter)                  \
    X(ClientFailureLoginServerUnreachableCount, Counter)                 \
    X(ClientFailureLoginGatewayBusyCount, Counter)                       \
    X(ClientFailureLoginUnknownErrorCount, Counter)                      \
    X(ClientFailureLoginUnsupportedCredentialCount, Counter)             \
    X(ClientFailureLoginUnsupervisedUserConnectionCount, Counter)        \
    X(ClientHandshakeFailureCount, Counter)                              \
    X(ClientHttpRequestCount, Counter)                                   \
    X(ClientLostBytes, Counter)                                          \
    X(ClientLostPackets, Counter)                                        \
    X(ClientNetworkIn, Counter)                                          \
    X(ClientNetworkOut, Counter)                                         \
    X(ClientMessageReceptionTimeoutCount, Counter)                       \
    X(ClientRequestReceptionTime, Histogram)                             \
    X(ClientRequestReceptionTimeoutCount, Counter)                       \
    X(ClientRtt, Histogram)                                              \
    X(ClientSegmentsLossRate, Histogram)                                 \
    X(ClientSegmentsRetransRate, Histogram)                              \
    X(ClientSuccessfulLoginCount, Counter)                               \
    X(CloseConnectionServiceClosureRequestedCount, Counter)              \
    X(CloseConnectionServiceInternalErrCount, Counter)                   \
    X(CloseConnectionServiceClosureCount, Counter)                       \
    X(CloseConnectionServiceSessionNotFoundCount, Counter)               \
    X(CloseConnectionServiceUniqueSessionsSubscribed, Histogram)         \
    X(ConfirmConnectionClosureErrorCount, Counter)                       \
    X(ConfirmConnectionClosureInvalidResponseCount, Counter)             \
    X(ConfirmConnectionClosureResponseTime, Histogram)                   \
    X(ConfirmConnectionClosureSuccessCount, Counter)                     \
    X(ConnectionInitiatedBadInputNotMainChannelErrorCount, Counter)      \
    X(ConnectionInitiatedErrorCount, Counter)                            \
    X(ConnectionInitiatedFaultCount, Counter)                            \
    X(ConnectionInitiatedMessageHeaderParseErrorCount, Counter)          \
    X(ConnectionInitiatedServerProtocolErrorCount, Counter)              \
    X(ConnectionInitiatedSuccessCount, Counter)                          \
    X(ConnectionTerminatedShutdownCount, Counter)                        \
    X(ConnectionThrottledAlwaysCount, Counter)                           \
    X(ConnectionThrottledCount, Counter)                                 \
    X(ConnectionThrottledCpuCount, Counter)                              \
    X(ConnectionTime, Histogram)                                         \
    X(ControlConduitResolverConnectionErrorCount, Counter)               \
    X(ControlConduitResolverInvalidResponseCount, Counter)               \
    X(ControlConduitResolverNotFoundCount, Counter)                      \
    X(ControlConduitResolverResponseTime, Histogram)                     \
    X(ControlConduitResolverSuccessCount, Counter)                       \
    X(CurrentConnectedClients, Gauge)                                    \
    X(CurrentConnectedClientsByTenant, Gauge)                            \
    X(CurrentNetworkConnections, Gauge)                                  \
    X(GatewayCpuUtilizationSystem, Gauge)                                \
    X(GatewayCpuUtilizationUser, Gauge)                                  \
    X(GatewayHttpCode4XXCount, Counter)                                  \
    X(GatewayHttpCode5XXCount, Counter)                                  \
    X(GatewayInternalErrorCount, Counter)                                \
    X(GatewayLoadAverageOneMin, Gauge)                                   \
    X(GatewayLoadAverageFiveMin, Gauge)                                  \
    X(GatewayLoadAverageFifteenMin, Gauge)                               \
    X(GatewayNumOpenFileDescriptors, Gauge)                              \
    X(GatewayNumThreads, Gauge)                                          \
    X(GatewayRamMemoryUsed, Gauge)                                       \
    X(GatewayTime, Histogram)                                            \
    X(GatewayVirtualMemoryUsed, Gauge)                                   \
    X(LatencyOverhead, Histogram)                                        \
    X(ListPendingCloseConnectionsErrorCount, Counter)                    \
    X(ListPendingCloseConnectionsInvalidResponseCount, Counter)          \
    X(ListPendingCloseConnectionsResponseTime, Histogram)                \
    X(ListPendingCloseConnectionsSuccessCount, Counter)                  \
    X(LoginNotificationErrorCount, Counter)                              \
    X(NewConnClientFailureLoginAuthenticationFailedCount, Counter)       \
    X(NewConnClientFailureLoginConnectionLimitReachedCount, Counter)     \
    X(NewConnClientFailureLoginCount, Counter)                           \
    X(NewConnClientFailureLoginGenericErrorCount, Counter)               \
    X(NewConnClientFailureLoginInternalServerErrorCount, Counter)        \
    X(NewConnClientFailureLoginInvalidConnectionIdCount, Counter)        \
    X(NewConnClientFailureLoginInvalidSessionIdCount, Counter)           \
    X(NewConnClientFailureLoginProtocolErrorCount, Counter)              \
    X(NewConnClientFailureLoginServerUnreachableCount, Counter)          \
    X(NewConnClientFailureLoginGatewayBusyCount, Counter)                \
    X(NewConnClientFailureLoginUnknownErrorCount, Counter)               \
    X(NewConnClientFailureLoginUnsupportedCredentialCount, Counter)      \
    X(NewConnClientFailureLoginUnsupervisedUserConnectionCount, Counter) \
    X(NewConnClientSuccessfulLoginCount, Counter)                        \
    X(NewConnTargetUnreachableErrorCount, Counter)                       \
    X(NetworkConnectionRequestCount, Counter)                            \
    X(ProtocolFeatureValueErrorCount, Counter)                           \
    X(ProxyProtocolv2ParseSuccessCount, Counter)                         \
    X(ProxyProtocolv2ParseErrorCount, Counter)                           \
    X(ProxyProtocolv2DisabledCount, Counter)                             \
    X(SessionFirstTimeResolvedCount, Counter)                            \
    X(SessionResolverConnectionErrorCount, Counter)                      \
    X(SessionResolverInvalidResponseCount, Counter)                      \
    X(SessionResolverNotFoundCount, Counter)                             \
    X(SessionResolverClientForbidden, Counter)                           \
    X(SessionResolverResponseTime, Histogram)                            \
    X(SessionResolverSuccessCount, Counter)                              \
    X(SplicerEndWithErrorCount, Counter)                                 \
    X(SplicerEndWithOkCount, Counter)                                    \
    X(TargetClosedConnectionCount, Counter)                              \
    X(TargetCongestionEvents, Histogram)                                 \
    X(TargetCongestionWindow, Histogram)                                 \
    X(TargetConnectionTimeoutCount, Counter)                             \
    X(TargetDeliveryRateAppLimited, Histogram)                           \
    X(TargetHealthyCount, Counter)                                       \
    X(TargetHttpCode2xxCount, Counter)                                   \
    X(TargetHttpCode3xxCount, Counter)                                   \
    X(TargetHttpCode4xxCount, Counter)                                   \
    X(TargetHttpCode5xxCount, Counter)                                   \
    X(TargetHttpResponseTime, Histogram)                                 \
    X(TargetLostBytes, Counter)                                          \
    X(TargetLostPackets, Counter)                                        \
    X(TargetNetworkConnectionErrorCount, Counter)                        \
    X(TargetMessageReceptionTimeoutCount, Counter)                       \
    X(TargetRtt, Histogram)                                              \
    X(TargetSegmentsLossRate, Histogram)                                 \
    X(TargetSegmentsRetransRate, Histogram)                              \
    X(TargetTlsCertificateTimeInvalidAcceptedCount, Counter)             \
    X(TargetTlsNegotiationErrorCount, Counter)                           \
    X(TargetUnhealthyCount, Counter)                                     \
    X(TargetUnreachableErrorCount, Counter)

// Values are assigned implicitly from 0 in catalogue order, so CertificateErrorCount is 0 and
// ChannelFailureLoginAuthenticationFailedCount is 1. Inserting a line in the middle renumbers all
// that follow it, so a number is meaningful only within one build. The eight-bit underlying type
// has room for 256 metrics; an enumerator beyond 255 does not compile.
enum class Metric : std::uint8_t {
// Keeps the name and drops the kind. The comma after the last entry is allowed in an enum.
#define KESTRUNE_METRIC_ENUMERATOR(name, kind) name,
    KESTRUNE_METRIC_CATALOGUE(KESTRUNE_METRIC_ENUMERATOR)
#undef KESTRUNE_METRIC_ENUMERATOR
};

// The preprocessor turns each catalogue line into +1, so a list of three entries would become 0 +1
// +1 +1 = 3. Being a compile-time constant, it can size the tables in metric.cpp and the bitset in
// MetricSet. It is also one more than the highest enum value.
inline constexpr std::size_t kMetricCount = 0
#define KESTRUNE_METRIC_ONE(name, kind) +1
    KESTRUNE_METRIC_CATALOGUE(KESTRUNE_METRIC_ONE)
#undef KESTRUNE_METRIC_ONE
    ;

// The single conversion from a metric to a subscript. For an enumerator the result is below
// kMetricCount, which the table lookups in metric.cpp assume without checking; a Metric cast from
// an arbitrary number breaks that. KeyHasher also mixes this index into its starting state, so
// reordering the catalogue changes the hashes of metric keys.
[[nodiscard]] constexpr std::size_t index_of(Metric metric) noexcept { return static_cast<std::size_t>(metric); }

// The metric's name as registered and reported, e.g. "ClientNetworkIn".
[[nodiscard]] std::string_view name(Metric metric) noexcept;
// Same text as name(), without the kind that display() appends. The view refers to static storage
// and stays valid for the whole program.
[[nodiscard]] inline std::string_view to_str(Metric metric) noexcept { return name(metric); }
// Reads the kind from the same table row as the name, in constant time. It is fixed per metric at
// compile time: GatewayTime gives Histogram, CurrentConnectedClients gives Gauge.
[[nodiscard]] MetricType get_type(Metric metric) noexcept;

// "Counter", "Gauge" or "Histogram".
[[nodiscard]] std::string_view display(MetricType type) noexcept;
// The name, then " (type: ", the kind, then ")": "ClientNetworkIn (type: Counter)".
[[nodiscard]] std::string display(Metric metric);

// Every metric in catalogue order.
class MetricIter {
public:
    using const_iterator = const Metric*;
    // Bounds-checked, unlike the lookups by Metric: index 0 gives CertificateErrorCount, while
    // size() and anything above it give nullopt. A caller can count upward and stop at the first
    // empty result.
    [[nodiscard]] static std::optional<Metric> get(std::size_t index) noexcept;
    // Points into a static table, not into this object, so the pointers outlive the MetricIter and
    // those from different instances can be compared. Together with end() it lets a range-for run
    // over MetricIter{}.
    [[nodiscard]] const_iterator begin() const noexcept;
    // One past the last metric; it must not be dereferenced.
    [[nodiscard]] const_iterator end() const noexcept;
    // Needs no instance and is usable in constant expressions. Valid arguments for get() run from
    // 0 to size() - 1.
    [[nodiscard]] static constexpr std::size_t size() noexcept { return kMetricCount; }
};

// A set of metrics, e.g. the blocked ones.
class MetricSet {
public:
    // Starts empty, since a default-constructed bitset has its bits cleared. It has to be declared
    // because the constructor below suppresses the implicit one.
    MetricSet() = default;
    // Not explicit, so a braced list can be passed where a MetricSet is expected. Repeated metrics
    // collapse: {GatewayTime, GatewayTime} yields a set of size 1.
    MetricSet(std::initializer_list<Metric> metrics) {
        for (Metric m : metrics) insert(m);
    }
    // Inserting a member again changes nothing. bitset::set throws for a position past its width,
    // and inside noexcept that ends the program, so the metric must be a real enumerator.
    void insert(Metric metric) noexcept { bits_.set(index_of(metric)); }
    // Accepts anything a range-for can walk whose elements convert to Metric, such as a vector
    // from to_vector(). Passing MetricIter{} fills the set completely. Existing members stay, so
    // the result is a union. Because of noexcept, a range that throws while being walked
    // terminates the program.
    template <class Range>
    void insert_all(const Range& metrics) noexcept {
        for (Metric m : metrics) insert(m);
    }
    // Removing a metric that is not in the set has no effect. The same range rule as for insert()
    // applies.
    void erase(Metric metric) noexcept { bits_.reset(index_of(metric)); }
    // Tests one bit, so the cost does not depend on how many metrics the set holds.
    [[nodiscard]] bool contains(Metric metric) const noexcept { return bits_.test(index_of(metric)); }
    // Counts the set bits on each call instead of keeping a counter, so insert and erase have
    // nothing to keep in step. to_vector() uses it to reserve the exact space. For a plain
    // emptiness test, empty() states the intent directly.
    [[nodiscard]] std::size_t size() const noexcept { return bits_.count(); }
    [[nodiscard]] bool empty() const noexcept { return bits_.none(); }
    // Members in catalogue order.
    [[nodiscard]] std::vector<Metric> to_vector() const;
    // Compares the bits, so two sets with the same members are equal however they were filled.
    friend bool operator==(const MetricSet&, const MetricSet&) = default;

private:
    // Bit i stands for the metric whose index_of is i. The storage is part of the object and its
    // size is fixed by the catalogue, so changing the set allocates nothing and a copy is
    // independent of its source. The bits follow the enum order and lose their meaning if stored
    // across a catalogue change.
    std::bitset<kMetricCount> bits_;
};

// The target of a proxied HTTP request.
enum class HttpTargetType : std::uint8_t { Orbel, StaticWebServer, ControlConduit };

// "Orbel", "StaticWebServer", "ControlConduit": the form error texts show.
[[nodiscard]] std::string_view debug_text(HttpTargetType type) noexcept;
// "ORBEL", "StaticWebServer", "ControlConduit": the value under the "HttpTargetType" label.
[[nodiscard]] std::string_view label_value(HttpTargetType type) noexcept;

}  // namespace kestrune::common::metrics

// Inheriting from the string_view formatter supplies parse(), so width, fill and alignment work as
// for text: "{:>8}" with MetricType::Gauge gives three spaces and then "Gauge". The specialization
// must be visible before a MetricType is first formatted, which including this header ensures.
template <>
struct fmt::formatter<kestrune::common::metrics::MetricType> : fmt::formatter<std::string_view> {
    // Templated on the context so that it works with whichever output fmt writes to. It is const
    // because it only reads the parsed options.
    template <class Context>
    auto format(kestrune::common::metrics::MetricType type, Context& ctx) const {
        // The text is a literal returned by display, so no temporary string is built.
        return fmt::formatter<std::string_view>::format(kestrune::common::metrics::display(type), ctx);
    }
};

// Formatting a Metric prints name and kind, "GatewayTime (type: Histogram)", not the bare name.
// Code that needs the reported name alone should pass name() or to_str() instead. Format options
// again come from the string_view base.
template <>
struct fmt::formatter<kestrune::common::metrics::Metric> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(kestrune::common::metrics::Metric metric, Context& ctx) const {
        // display returns a temporary std::string, which converts to the view the base expects and
        // lives until the full expression ends, after the text has been written. Width applies to
        // the combined text: "GatewayTime (type: Histogram)" has 29 characters, so "{:>32}" puts
        // three spaces before it.
        return fmt::formatter<std::string_view>::format(kestrune::common::metrics::display(metric), ctx);
    }
};

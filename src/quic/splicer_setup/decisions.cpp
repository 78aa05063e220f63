/*
 * Reduces log tags, configured sets and feature values to two yes-or-no answers for a connection.
 * Tags are first gathered into a map, which the protocol choice then searches; the congestion
 * choice uses only its flags and features. Both choices read their feature through one helper that
 * replaces an unusable value with a fallback and logs why. The functions keep no state, so the
 * same inputs give the same answer, with log lines and one error counter as the only side effects.
 */
#include "quic/splicer_setup/decisions.hpp"

#include <string_view>

#include <fmt/format.h>

#include "common/observability/metrics/emit.hpp"

namespace kestrune::quic::splicer {

namespace {

namespace metrics = common::metrics;
using common::errors::FeaturesError;

// An optional text in its debug form: Some("v") or None.
std::string debug_optional(const std::optional<std::string>& value) {
    // The quotes keep an empty value, Some(""), distinct from a missing one, None.
    return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

// Returns a copy, or nullopt for an unknown key, so a tag that is present but empty stays distinct
// from an absent one.
std::optional<std::string> value_of(const CustomerValues& values, const std::string& key) {
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return found->second;
}

// The wildcard is tested first and needs no value: {"*"} matches even a missing tag, while {"a"}
// matches only the tag value "a". An empty set matches nothing.
bool set_matches(const std::set<std::string>& set, const std::optional<std::string>& value) {
    return set.contains("*") || (value && set.contains(*value));
}

// The feature's value, or `fallback` with the line (and, for an unsupported value, the
// counter) that says why.
bool feature_or(const common::logging::Span& span, const std::expected<bool, FeaturesError>& feature,
                std::string_view name, bool fallback) {
    if (feature) return *feature;
    const std::string text = feature.error().display();
    // Only an unsupported value warns and counts; other errors, including the ValueNotAvailable
    // that callers supply when there are no features at all, stay at debug level.
    if (std::holds_alternative<FeaturesError::ValueNotSupported>(feature.error().value)) {
        KLOG_WARN(span, "{}: {}, falling back to {}", name, text, fallback);
        const metrics::Label labels[] = {metrics::protocol_label(metrics::ProtocolType::Quic)};
        metrics::increment_counter(metrics::Metric::ProtocolFeatureValueErrorCount, labels);
    } else {
        KLOG_DEBUG(span, "{}: {}, falling back to {}", name, text, fallback);
    }
    return fallback;
}

}  // namespace

CustomerValues customer_values(const std::optional<common::log_tags::LogTags>& tags) {
    CustomerValues values;
    if (!tags) return values;
    // insert_or_assign lets the last duplicate win: k=1 followed by k=2 leaves k=2, where a plain
    // insert would keep k=1.
    for (const auto& tag : tags->tags()) values.insert_or_assign(tag.key, tag.value);
    return values;
}

// Any single rule is enough to force the downgrade. All four are worked out before the test, so
// the log line can show each result, and a bad feature value is reported even when the client has
// already asked for the basic protocol.
bool should_force_basic_alpn(const common::logging::Span& span,
                             const std::optional<common::orbel_proto::IntermediateTransportFeatures>& client_features,
                             const std::set<std::string>& force_basic_alpn,
                             const std::set<std::string>& force_basic_alpn_workspaceids,
                             const CustomerValues& customer_values,
                             const std::optional<common::features::ProtocolFeatures>& protocol_features) {
    using common::orbel_proto::IntermediateFeature;
    const bool client = client_features && client_features->contains(IntermediateFeature::ForceBasicAlpn);
    const auto account = value_of(customer_values, "customerFrellAccount");
    const auto workspace = value_of(customer_values, "workspaceId");
    KLOG_INFO(span,
              "Using log tag value {} for customerId and {} for workpaceid to determine whether to downgrade to basic "
              "protocol",
              debug_optional(account), debug_optional(workspace));
    const bool account_match = set_matches(force_basic_alpn, account);
    const bool workspace_match = set_matches(force_basic_alpn_workspaceids, workspace);
    // Missing features become an error value, so they take the same fallback path as an unusable
    // one and count as false: no downgrade from this rule.
    const auto streams_feature = protocol_features ? protocol_features->is_quic_streams_enabled()
                                                   : std::expected<bool, FeaturesError>(
                                                         std::unexpected(FeaturesError::ValueNotAvailable{}));
    const bool streams = feature_or(span, streams_feature, "quic_streams", false);
    if (client || account_match || workspace_match || streams) {
        KLOG_INFO(span,
                  "Protocol will be forcefully downgraded to basic alpn [client: {} | account: {} | workspace: {} | "
                  "protocol_features: {}]",
                  client, account_match, workspace_match, streams);
        return true;
    }
    KLOG_INFO(span, "Target does not have any downgrade rule defined. Protocol will not be downgraded.");
    return false;
}

// The answer is inverted: true means congestion control is off. It stays on only if the client,
// the configuration and the feature all allow it.
bool should_bypass_datagram_congestion(const common::logging::Span& span, bool client_disable, bool gw_config_enable,
                                       const std::optional<common::features::GatewayFeatures>& gateway_features) {
    const auto feature = gateway_features
                             ? gateway_features->is_quic_congestion_control_enabled()
                             : std::expected<bool, FeaturesError>(std::unexpected(FeaturesError::ValueNotAvailable{}));
    // The configuration serves as the fallback, so an unusable feature never changes the outcome.
    // With the client not disabling and the configuration on, a missing feature yields true here
    // and the function returns false. With the configuration off, even an enabled feature cannot
    // turn congestion control on.
    const bool gw_features_enable = feature_or(span, feature, "quic_congestion_control", gw_config_enable);
    if (!client_disable && gw_config_enable && gw_features_enable) {
        KLOG_INFO(span, "Congestion control enabled");
        return false;
    }
    KLOG_INFO(
        span,
        "Congestion control will be disabled [client_disable: {} | gw_config_enable: {} | gw_features_enable: {}]",
        client_disable, gw_config_enable, gw_features_enable);
    return true;
}

}  // namespace kestrune::quic::splicer

/*
 * Runs two set-up choices, forcing the basic ALPN and bypassing congestion control for datagrams,
 * through tables of inputs, and checks the returned value together with the log lines and the
 * error counter. Each table row gets a fresh log capture and metrics recorder, which must exist
 * before the call: the functions are not handed either, yet their output is read back from both.
 * For the ALPN choice the log tags first pass through customer_values, whose result is matched
 * against the configured accounts and workspaces.
 */
#include "quic/splicer_setup/decisions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/logging/log.hpp"
#include "common/metric_catalogue/metric.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/log_capture.hpp"

namespace kestrune::quic::splicer {
namespace {

using common::features::GatewayFeatures;
using common::features::ProtocolFeatures;
using common::log_tags::LogTag;
using common::log_tags::LogTags;
using common::logging::Level;
using common::metrics::Metric;
using common::orbel_proto::IntermediateTransportFeatures;

// The lines of `level` among the captured ones.
std::vector<std::string> at(const testing::LogCapture& logs, Level level) { return logs.messages(level); }

// A match is the whole line, not a part of it, so an expected text has to spell out the flags it
// reports.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& each : lines) {
        if (each == line) return true;
    }
    return false;
}

// The inputs come first, up to `features`, and what they must lead to follows. The rows are filled
// by position, so reordering the fields means reordering each row.
struct BasicAlpnCase {
    const char* name;
    // Code 1 is the one that asks for the basic protocol; the row with codes 0 and 2 still logs
    // `client: false`.
    std::optional<IntermediateTransportFeatures> client;
    std::set<std::string> accounts;
    std::set<std::string> workspaces;
    std::vector<LogTag> tags;
    // Three states matter: no features object, an object without a value, and an object with text.
    // The first two are both logged as not available.
    std::optional<ProtocolFeatures> features;
    bool forced;
    const char* decision;  // the INFO line that closes the decision
    // A missing value is logged at debug level and an unsupported one at warn level, so no row
    // expects both.
    std::optional<std::string> fallback_debug;
    std::optional<std::string> fallback_warn;
};

const char* const kNotForced = "Target does not have any downgrade rule defined. Protocol will not be downgraded.";

TEST(QuicSplicerDecisions, BasicProtocolIsForcedByEachRuleAndOnlyByThem) {
    // The client, account and workspace rows expect this line too, so the feature is evaluated
    // even when another rule already forces the downgrade.
    const std::string not_available = "quic_streams: Feature value not available, falling back to false";
    // Each forced row switches on one rule, so its line shows a single true flag. With the tags
    // ws-1 and then ws-2 and only ws-2 configured, the result is true just because the second
    // value replaces the first.
    const BasicAlpnCase cases[] = {
        {"client flag overrides an empty configuration",
         IntermediateTransportFeatures{1},
         {},
         {},
         {},
         std::nullopt,
         true,
         "Protocol will be forcefully downgraded to basic alpn [client: true | account: false | workspace: false | "
         "protocol_features: false]",
         not_available,
         std::nullopt},
        {"star forces without any tag",
         std::nullopt,
         {"*"},
         {},
         {},
         std::nullopt,
         true,
         "Protocol will be forcefully downgraded to basic alpn [client: false | account: true | workspace: false | "
         "protocol_features: false]",
         not_available,
         std::nullopt},
        {"listed account",
         std::nullopt,
         {"acc-1"},
         {},
         {{"customerFrellAccount", "acc-1"}},
         std::nullopt,
         true,
         "Protocol will be forcefully downgraded to basic alpn [client: false | account: true | workspace: false | "
         "protocol_features: false]",
         not_available,
         std::nullopt},
        {"unlisted account",
         std::nullopt,
         {"acc-2"},
         {},
         {{"customerFrellAccount", "acc-1"}},
         std::nullopt,
         false,
         kNotForced,
         not_available,
         std::nullopt},
        {"listed workspace, the later tag wins",
         std::nullopt,
         {},
         {"ws-2"},
         {{"workspaceId", "ws-1"}, {"workspaceId", "ws-2"}},
         std::nullopt,
         true,
         "Protocol will be forcefully downgraded to basic alpn [client: false | account: false | workspace: true | "
         "protocol_features: false]",
         not_available,
         std::nullopt},
        {"streams enabled",
         IntermediateTransportFeatures{0, 2},
         {},
         {},
         {},
         ProtocolFeatures{"enabled"},
         true,
         "Protocol will be forcefully downgraded to basic alpn [client: false | account: false | workspace: false | "
         "protocol_features: true]",
         std::nullopt,
         std::nullopt},
        {"streams disabled",
         std::nullopt,
         {},
         {},
         {},
         ProtocolFeatures{"disabled"},
         false,
         kNotForced,
         std::nullopt,
         std::nullopt},
        {"streams absent",
         std::nullopt,
         {},
         {},
         {},
         ProtocolFeatures{std::nullopt},
         false,
         kNotForced,
         not_available,
         std::nullopt},
        {"streams in another case is unsupported",
         std::nullopt,
         {},
         {},
         {},
         ProtocolFeatures{"Enabled"},
         false,
         kNotForced,
         std::nullopt,
         "quic_streams: Feature value not supported: Enabled, falling back to false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs;
        testing::FakeMetricsRecorder metrics;
        // A row without tags passes nullopt, not an empty LogTags, so it covers the case of a
        // session that has no tags at all.
        const auto values = customer_values(c.tags.empty() ? std::nullopt : std::optional<LogTags>(LogTags(c.tags)));
        const bool forced = should_force_basic_alpn(common::logging::Span(), c.client, c.accounts, c.workspaces, values,
                                                    c.features);
        EXPECT_EQ(forced, c.forced);
        EXPECT_TRUE(contains(at(logs, Level::Info), c.decision));
        EXPECT_EQ(c.fallback_debug.has_value(), contains(at(logs, Level::Debug), c.fallback_debug.value_or("-")));
        EXPECT_EQ(c.fallback_warn.has_value(), contains(at(logs, Level::Warn), c.fallback_warn.value_or("-")));
        // Only an unsupported text counts as an error: "Enabled" gives 1, while "disabled" or a
        // missing value gives 0.
        EXPECT_EQ(metrics.counter(Metric::ProtocolFeatureValueErrorCount), c.fallback_warn ? 1U : 0U);
    }
}

TEST(QuicSplicerDecisions, BasicProtocolDecisionNamesTheTagsItRead) {
    testing::LogCapture logs;
    // The unrelated tag must leave no trace in the line, and the workspace that was not given is
    // logged as None.
    const auto values = customer_values(LogTags({{"customerFrellAccount", "acc-1"}, {"other", "x"}}));
    (void)should_force_basic_alpn(common::logging::Span(), std::nullopt, {}, {}, values, std::nullopt);
    // The text is compared letter by letter, `workpaceid` included, so it can change only together
    // with the logged line.
    EXPECT_TRUE(contains(at(logs, Level::Info),
                         "Using log tag value Some(\"acc-1\") for customerId and None for workpaceid to determine "
                         "whether to downgrade to basic protocol"));
}

// The first switch is negative and the other two are positive, so a bypass needs just one of:
// true, false, or "disabled", in that order.
struct CongestionCase {
    bool client_disable;
    bool config_enable;
    std::optional<GatewayFeatures> features;
    bool bypass;
    const char* line;
    bool counted;
};

TEST(QuicSplicerDecisions, DatagramsBypassCongestionControlWhenAnyoneTurnsItOff) {
    // The first three rows each have one input against congestion control and two in favour, which
    // shows that any one of them is enough.
    const CongestionCase cases[] = {
        {true, true, GatewayFeatures{"enabled"}, true,
         "Congestion control will be disabled [client_disable: true | gw_config_enable: true | gw_features_enable: "
         "true]",
         false},
        {false, false, GatewayFeatures{"enabled"}, true,
         "Congestion control will be disabled [client_disable: false | gw_config_enable: false | gw_features_enable: "
         "true]",
         false},
        {false, true, GatewayFeatures{"disabled"}, true,
         "Congestion control will be disabled [client_disable: false | gw_config_enable: true | gw_features_enable: "
         "false]",
         false},
        {false, true, GatewayFeatures{"enabled"}, false, "Congestion control enabled", false},
        {false, true, std::nullopt, false, "Congestion control enabled", false},
        {false, true, GatewayFeatures{"maybe"}, false, "Congestion control enabled", true},
        // An unusable value falls back to the configuration, also when that turns it off.
        {false, false, GatewayFeatures{"maybe"}, true,
         "Congestion control will be disabled [client_disable: false | gw_config_enable: false | gw_features_enable: "
         "false]",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        testing::LogCapture logs;
        testing::FakeMetricsRecorder metrics;
        EXPECT_EQ(
            should_bypass_datagram_congestion(common::logging::Span(), c.client_disable, c.config_enable, c.features),
            c.bypass);
        EXPECT_TRUE(contains(at(logs, Level::Info), c.line));
        // Missing features are not an error and leave the counter at 0; the value "maybe" raises
        // it to 1.
        EXPECT_EQ(metrics.counter(Metric::ProtocolFeatureValueErrorCount), c.counted ? 1U : 0U);
        // This counts all warnings, so an additional one with any other text would fail the row as
        // well.
        EXPECT_EQ(logs.messages(Level::Warn).size(), c.counted ? 1U : 0U);
    }
}

}  // namespace
}  // namespace kestrune::quic::splicer

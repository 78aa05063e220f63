#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/metrics/metric.hpp"
#include "common/splicer_utils/login_failure_counters.hpp"
#include "support/fake_metrics_recorder.hpp"

namespace kestrune::common::splicer_utils {
namespace {

using metrics::Metric;
using metrics::ProtocolType;

// The counters a refusal raised, in order, each with the labels it carried.
std::vector<std::pair<std::string, testing::RecordedLabels>> increments(const testing::FakeMetricsRecorder& recorder) {
    std::vector<std::pair<std::string, testing::RecordedLabels>> out;
    for (const auto& record : recorder.records()) {
        if (record.op == testing::RecordedMetric::Op::IncrementCounter) {
            EXPECT_EQ(record.value, 1.0);
            out.emplace_back(std::string(metrics::name(record.metric)), record.labels);
        }
    }
    return out;
}

TEST(LoginFailureCounters, EachReasonRaisesItsOwnCounters) {
    struct Case {
        std::int32_t reason;
        std::string name;  // the part of the counters' names that names the reason
    };
    const std::vector<Case> cases = {
        {0, "GenericError"},
        {1, "InternalServerError"},
        {2, "ProtocolError"},
        {10, "InvalidSessionId"},
        {11, "InvalidConnectionId"},
        {20, "AuthenticationFailed"},
        {30, "ConnectionLimitReached"},
        {31, "GatewayBusy"},
        {40, "ServerUnreachable"},
        {50, "UnsupportedCredential"},
        {60, "UnsupervisedUserConnection"},
        {12, "UnknownError"},
        {-1, "UnknownError"},
    };
    const testing::RecordedLabels websocket = {{"ProtocolType", "WebSocket"}};
    const testing::RecordedLabels quic = {{"ProtocolType", "QUIC"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        {
            testing::FakeMetricsRecorder recorder;
            increment_login_failure_metric_counter(c.reason, ProtocolType::WebSocket, false);
            const std::vector<std::pair<std::string, testing::RecordedLabels>> expected = {
                {"ClientFailureLoginCount", websocket}, {"ClientFailureLogin" + c.name + "Count", websocket}};
            EXPECT_EQ(increments(recorder), expected);
        }
        {
            testing::FakeMetricsRecorder recorder;
            increment_login_failure_metric_counter(c.reason, ProtocolType::Quic, true);
            const std::vector<std::pair<std::string, testing::RecordedLabels>> expected = {
                {"ClientFailureLoginCount", quic},
                {"ClientFailureLogin" + c.name + "Count", quic},
                {"NewConnClientFailureLoginCount", quic},
                {"NewConnClientFailureLogin" + c.name + "Count", quic}};
            EXPECT_EQ(increments(recorder), expected);
        }
        {
            testing::FakeMetricsRecorder recorder;
            increment_channel_login_failure_metric_counter(c.reason, ProtocolType::WebSocket);
            const std::vector<std::pair<std::string, testing::RecordedLabels>> expected = {
                {"ChannelFailureLoginCount", websocket}, {"ChannelFailureLogin" + c.name + "Count", websocket}};
            EXPECT_EQ(increments(recorder), expected);
        }
    }
}

}  // namespace
}  // namespace kestrune::common::splicer_utils

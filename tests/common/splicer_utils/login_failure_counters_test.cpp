/*
 * Checks which counters a failed login raises, in what order and with which protocol label. For
 * each reason code the test makes three calls, each under its own fake recorder, then reduces that
 * recorder's records to name and label pairs and compares them with a list built from the reason's
 * name.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/metric_catalogue/metric.hpp"
#include "common/orbel/orbel_proto/display.hpp"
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
        // Records of other operations are skipped, so a stray one would not fail the comparison.
        if (record.op == testing::RecordedMetric::Op::IncrementCounter) {
            // A wrong amount fails the test here but does not stop it, and the counter is still
            // listed.
            EXPECT_EQ(record.value, 1.0);
            out.emplace_back(std::string(metrics::name(record.metric)), record.labels);
        }
    }
    return out;
}

TEST(LoginFailureCounters, EachReasonRaisesItsOwnCounters) {
    // Every known reason has counters named after it; codes outside the list count as
    // unknown.
    const std::vector<std::int32_t> codes = {0, 1, 2, 10, 11, 20, 30, 31, 40, 50, 60, 12, -1};
    const testing::RecordedLabels websocket = {{"ProtocolType", "WebSocket"}};
    const testing::RecordedLabels quic = {{"ProtocolType", "QUIC"}};
    for (const std::int32_t code : codes) {
        SCOPED_TRACE(code);
        // A code with no name gives "UnknownError", hence "ClientFailureLoginUnknownErrorCount"
        // below.
        const std::string name(orbel_proto::aborting_reason_name(code).value_or("UnknownError"));
        {
            // The recorder is not passed to the call, so it has to exist before it; a fresh one
            // per block keeps earlier counts out.
            testing::FakeMetricsRecorder recorder;
            increment_login_failure_metric_counter(code, ProtocolType::WebSocket, false);
            const std::vector<std::pair<std::string, testing::RecordedLabels>> expected = {
                {"ClientFailureLoginCount", websocket}, {"ClientFailureLogin" + name + "Count", websocket}};
            // Comparing whole vectors also catches a missing, extra or reordered counter.
            EXPECT_EQ(increments(recorder), expected);
        }
        {
            testing::FakeMetricsRecorder recorder;
            // With true, the two NewConn counters must follow the same two totals as before.
            increment_login_failure_metric_counter(code, ProtocolType::Quic, true);
            const std::vector<std::pair<std::string, testing::RecordedLabels>> expected = {
                {"ClientFailureLoginCount", quic},
                {"ClientFailureLogin" + name + "Count", quic},
                {"NewConnClientFailureLoginCount", quic},
                {"NewConnClientFailureLogin" + name + "Count", quic}};
            EXPECT_EQ(increments(recorder), expected);
        }
        {
            testing::FakeMetricsRecorder recorder;
            increment_channel_login_failure_metric_counter(code, ProtocolType::WebSocket);
            const std::vector<std::pair<std::string, testing::RecordedLabels>> expected = {
                {"ChannelFailureLoginCount", websocket}, {"ChannelFailureLogin" + name + "Count", websocket}};
            EXPECT_EQ(increments(recorder), expected);
        }
    }
}

}  // namespace
}  // namespace kestrune::common::splicer_utils

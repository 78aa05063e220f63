#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quic/relay/outcomes.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/metrics_fixture.hpp"

namespace kestrune::quic::relay {
namespace {

namespace gw = common::gateway_errors;
using common::logging::Level;
using common::metrics::Metric;
using gw::Side;

constexpr auto kClient = std::optional<Side>(Side::ClientSide);
constexpr auto kServer = std::optional<Side>(Side::ServerSide);
constexpr std::optional<Side> kNone;

gw::ErrorKind closed(gw::CloseReason reason) { return gw::ConnectionClosed{reason}; }
gw::ErrorKind bad_input(gw::BadInputKind kind) { return gw::ConnectionTerminated{gw::BadInput{kind}}; }
gw::ErrorKind terminated(gw::TerminationReason reason) { return gw::ConnectionTerminated{reason}; }

GatewayError error_of(const gw::ErrorKind& kind, std::optional<Side> side, bool handshake = false) {
    return GatewayError(kind, side, handshake, common::errors::Error("boom"));
}

// One row: the outcome, then the counters in order, the level (none: no line) and the text,
// in which "{}" stands for the error's log form.
struct Row {
    gw::ErrorKind kind;
    std::optional<Side> side;
    bool handshake;
    std::vector<Metric> counters;
    std::optional<Level> level;
    std::string text;
};

std::string expand(const std::string& text, const GatewayError& error) {
    std::string out = text;
    if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, error.log_form());
    return out;
}

void expect_rows(const std::vector<Row>& rows, Verdict (*classify)(const GatewayError&)) {
    for (const Row& row : rows) {
        const GatewayError error = error_of(row.kind, row.side, row.handshake);
        SCOPED_TRACE(error.log_form());
        const Verdict verdict = classify(error);
        EXPECT_EQ(verdict.counters, row.counters);
        EXPECT_EQ(verdict.level, row.level);
        if (row.level) {
            EXPECT_EQ(verdict.line, expand(row.text, error));
        }
    }
}

constexpr Metric kError = Metric::ConnectionInitiatedErrorCount;
constexpr Metric kFault = Metric::ConnectionInitiatedFaultCount;

TEST(QuicVerdicts, InitiationTable) {
    using enum gw::CloseReason;
    const std::vector<Row> rows = {
        {closed(Timeout),
         kClient,
         false,
         {kError},
         Level::Info,
         "Connection initiated error: client error io or timeout {}"},
        {closed(ErrorIO),
         kClient,
         false,
         {kError},
         Level::Info,
         "Connection initiated error: client error io or timeout {}"},
        {closed(Timeout),
         kServer,
         false,
         {kError},
         Level::Info,
         "Connection initiated error: server io or timeout, unreachable {}"},
        {closed(ErrorIO),
         kNone,
         false,
         {kError},
         Level::Info,
         "Connection initiated error: server io or timeout, unreachable {}"},
        {closed(Closed), kNone, false, {kFault}, Level::Info, "Connection initiated fault: connection closed {}"},
        {closed(Closed),
         kClient,
         false,
         {kError},
         Level::Info,
         "Connection initiated error: connection closed by client {}"},
        {closed(Closed),
         kServer,
         false,
         {kError},
         Level::Info,
         "Connection initiated error: connection closed by server {}"},
        {closed(Throttling),
         kServer,
         false,
         {kError},
         Level::Info,
         "Connection initiated error: gateway throttling {}"},
        {bad_input(gw::BadInputKind::ExpectedMainChannel),
         kClient,
         false,
         {kError, Metric::ConnectionInitiatedBadInputNotMainChannelErrorCount},
         Level::Info,
         "Connection initiated error: not main channel {}"},
        {bad_input(gw::BadInputKind::QuicConnectionError), kNone, false, {kError}, Level::Info, "Bad input {}"},
        {bad_input(gw::BadInputKind::ResolverExtentionDataAbsent),
         kNone,
         false,
         {kError},
         Level::Info,
         "Resolver abort, extension data absent in request {}"},
        {bad_input(gw::BadInputKind::MessageHeader),
         kClient,
         false,
         {kFault},
         Level::Info,
         "Connection initiated fault: bad input {}"},
        {terminated(gw::DisconnectionRequested{}),
         kNone,
         false,
         {kFault},
         Level::Warn,
         "Connection initiated fault: unexpected disconnection requested {}"},
        {terminated(gw::RouteNotFound{}),
         kNone,
         false,
         {kError},
         Level::Info,
         "Connection initiated error: route not found"},
        {terminated(gw::ResolverUnreachable{}),
         kNone,
         false,
         {kError},
         Level::Info,
         "Connection initiated error: resover unreachable {}"},
        {terminated(gw::Shutdown{}), kNone, false, {kFault}, Level::Info, "Connection initiated fault: shutdown {}"},
        {terminated(gw::ClientForbidden{}),
         kNone,
         false,
         {kError},
         Level::Info,
         "Connection initiated error: client forbidden"},
        {gw::Internal{}, kNone, false, {kFault}, Level::Error, "Connection initiated fault: reason {}"},
    };
    expect_rows(rows, classify_server_connect_error);
}

TEST(QuicVerdicts, EndOfConnectionTable) {
    using enum gw::CloseReason;
    const std::string no_side_timeout =
        "Connection timed-out but no side-context has been detected. Metrics might be impacted.";
    const std::vector<Row> rows = {
        {closed(Closed), kServer, false, {Metric::TargetClosedConnectionCount}, std::nullopt, ""},
        {closed(Closed), kClient, false, {}, std::nullopt, ""},
        {closed(Closed),
         kNone,
         false,
         {Metric::GatewayInternalErrorCount},
         Level::Warn,
         "Connection closed but no side-context has been detected. Metrics might be impacted."},
        {closed(Timeout), kServer, false, {Metric::TargetConnectionTimeoutCount}, std::nullopt, ""},
        {closed(Timeout),
         kServer,
         true,
         {Metric::TargetConnectionTimeoutCount, Metric::TargetNetworkConnectionErrorCount},
         std::nullopt,
         ""},
        {closed(Timeout), kClient, false, {Metric::ClientConnectionTimeoutCount}, std::nullopt, ""},
        {closed(Timeout),
         kClient,
         true,
         {Metric::ClientConnectionTimeoutCount, Metric::ClientHandshakeFailureCount},
         std::nullopt,
         ""},
        {closed(Timeout), kNone, false, {Metric::GatewayInternalErrorCount}, Level::Warn, no_side_timeout},
        {closed(ErrorIO), kServer, false, {Metric::TargetNetworkConnectionErrorCount}, std::nullopt, ""},
        {closed(ErrorIO), kClient, false, {}, std::nullopt, ""},
        {closed(ErrorIO), kNone, false, {Metric::GatewayInternalErrorCount}, Level::Warn, no_side_timeout},
        {closed(Throttling), kClient, false, {}, Level::Info, "Connection initiated error: gateway throttling {}"},
        {terminated(gw::Shutdown{}), kNone, false, {Metric::ConnectionTerminatedShutdownCount}, std::nullopt, ""},
        {terminated(gw::RouteNotFound{}), kNone, false, {}, std::nullopt, ""},
        {bad_input(gw::BadInputKind::MessageHeader), kClient, false, {}, std::nullopt, ""},
        {gw::Internal{}, kNone, false, {Metric::GatewayInternalErrorCount}, Level::Error, "{}"},
    };
    expect_rows(rows, [](const GatewayError& error) {
        return classify_splicer_result(std::unexpected(error_of(error.kind(), error.side(), error.during_handshake())));
    });
    EXPECT_EQ(classify_splicer_result(Side::ServerSide).counters, std::vector{Metric::TargetClosedConnectionCount});
    EXPECT_EQ(classify_splicer_result(Side::ClientSide).counters, std::vector{Metric::ClientClosedConnectionCount});
    EXPECT_TRUE(classify_splicer_result(std::unexpected(error_of(gw::Internal{}, kNone))).line_first);
}

TEST(QuicVerdicts, RelayOperationTable) {
    const std::vector<Row> rows = {
        {closed(gw::CloseReason::Closed),
         kClient,
         false,
         {Metric::SplicerEndWithErrorCount},
         Level::Info,
         "Splicer Result Connection Closed: {}"},
        {terminated(gw::Shutdown{}),
         kNone,
         false,
         {Metric::SplicerEndWithErrorCount},
         Level::Info,
         "Splicer Result: Aborted by the gateway: {}"},
        {gw::Internal{},
         kNone,
         false,
         {Metric::SplicerEndWithErrorCount},
         Level::Error,
         "Splicer Result Internal error: {}"},
    };
    expect_rows(rows, [](const GatewayError& error) {
        return classify_splice_operation(std::unexpected(error_of(error.kind(), error.side())));
    });
    EXPECT_EQ(classify_splice_operation(Side::ClientSide).line, "Splicer Result: Client Completed without errors");
    EXPECT_EQ(classify_splice_operation(Side::ServerSide).line, "Splicer Result: Server Completed without errors");
    EXPECT_TRUE(classify_splice_operation(std::unexpected(error_of(closed(gw::CloseReason::Timeout), kNone)))
                    .connection_closed_event);
}

class QuicVerdictReports : public testing::MetricsTest {};

TEST_F(QuicVerdictReports, InitiationCountersCarryTheTenantOnlyWhenItIsKept) {
    for (const bool keep_tenant : {true, false}) {
        SCOPED_TRACE(keep_tenant);
        store_settings(keep_tenant, {});
        testing::FakeMetricsRecorder recorder;
        testing::LogCapture logs;
        GatewayError error = error_of(terminated(gw::RouteNotFound{}), kNone);
        error.set_session_id("acme-0-42");
        report_server_connect_error(common::logging::Span(), error);
        report_server_connected(common::logging::Span(), "other-0-1");
        const auto records = recorder.records();
        ASSERT_EQ(records.size(), 2U);
        testing::RecordedLabels first{{"ProtocolType", "QUIC"}};
        testing::RecordedLabels second = first;
        if (keep_tenant) {
            first.emplace_back("Tenant", "acme");
            second.emplace_back("Tenant", "other");
        }
        EXPECT_EQ(records[0].metric, kError);
        EXPECT_EQ(records[0].labels, first);
        EXPECT_EQ(records[1].metric, Metric::ConnectionInitiatedSuccessCount);
        EXPECT_EQ(records[1].labels, second);
        EXPECT_EQ(logs.count("Connection initiated error: route not found"), 1U);
        EXPECT_EQ(logs.count("Connection initiated success: connected to server"), 1U);
        TearDown();
    }
}

TEST_F(QuicVerdictReports, EndOfConnectionCountsThenReportsTheRelayOperation) {
    store_settings(true, {});
    testing::FakeMetricsRecorder recorder;
    testing::LogCapture logs;
    handle_splicer_result(common::logging::Span(), std::unexpected(error_of(closed(gw::CloseReason::Closed), kClient)));
    handle_splicer_result(common::logging::Span(), Side::ClientSide);
    EXPECT_EQ(recorder.counter(Metric::SplicerEndWithErrorCount), 1U);
    EXPECT_EQ(recorder.counter(Metric::SplicerEndWithOkCount), 1U);
    EXPECT_EQ(recorder.counter(Metric::ClientClosedConnectionCount), 1U);
    const auto messages = logs.messages();
    ASSERT_EQ(messages.size(), 3U);
    EXPECT_EQ(messages[0],
              "Splicer Result Connection Closed: " + error_of(closed(gw::CloseReason::Closed), kClient).log_form());
    EXPECT_EQ(messages[1], "Splicer Result Connection Closed: ");  // the JSON event
    EXPECT_EQ(messages[2], "Splicer Result: Client Completed without errors");
}

}  // namespace
}  // namespace kestrune::quic::relay

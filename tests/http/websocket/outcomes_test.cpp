/*
 * Checks what the websocket reporting functions leave behind for a given outcome: the log lines
 * with their levels, and the counters with their labels. Most cases sit in tables; for each row a
 * new recorder and log capture are set up, one report function is called, and both are then read
 * back. The report functions receive neither object as an argument, so both must exist before the
 * call. Counter lists are compared whole and in order, so an extra, missing or reordered increment
 * fails the row.
 */
#include "http/websocket/outcomes.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_metrics_recorder.hpp"
#include "support/log_capture.hpp"

namespace kestrune::http::websocket {
namespace {

namespace ge = common::gateway_errors;
using common::logging::Level;
using common::metrics::Metric;
using ge::Side;
using testing::RecordedMetric;

constexpr auto kClient = Side::ClientSide;
constexpr auto kServer = Side::ServerSide;
// Empty optional for an error with no known side. The bracketed part of a line then has no side
// suffix: [ConnectionClosed(Closed)] instead of [ConnectionClosed(Closed) - ClientSide].
constexpr std::optional<Side> kNone;

// The fixed text "boom" lets a table row show whether the line carries the underlying error: such
// lines end in "boom", the others stop at their own wording. No session id is set here, which is
// what gives the tenant "unknown" unless a test adds one.
ge::GatewayError error_of(ge::ErrorKind kind, std::optional<Side> side) {
    return ge::GatewayError(kind, side, false, common::errors::Error("boom"));
}
ge::ErrorKind closed(ge::CloseReason reason) { return ge::ConnectionClosed{reason}; }
ge::ErrorKind terminated(ge::TerminationReason reason) { return ge::ConnectionTerminated{reason}; }
// Wraps twice, so the kind prints nested, as in ConnectionTerminated(BadInput(MessageHeader)).
ge::ErrorKind bad_input(ge::BadInputKind kind) { return terminated(ge::BadInput{kind}); }

// The counters raised, in order, each with its labels.
std::vector<std::pair<Metric, testing::RecordedLabels>> counters(const testing::FakeMetricsRecorder& recorder) {
    std::vector<std::pair<Metric, testing::RecordedLabels>> out;
    for (const auto& r : recorder.records()) {
        // Records of other operations are dropped, so the comparisons below say nothing about
        // them. Order and duplicates are kept: a counter raised twice gives two entries.
        if (r.op == RecordedMetric::Op::IncrementCounter) out.emplace_back(r.metric, r.labels);
    }
    return out;
}

// Walks through combinations of error kind and side. The same kind can change class with its side:
// a Timeout from the client or server is an error at Info, while one without a side is a fault at
// Warn, because it cannot be attributed.
TEST(InitiationOutcome, EachErrorHasOneLineAndItsCounters) {
    using ge::BadInputKind;
    using ge::CloseReason;
    constexpr Metric kError = Metric::ConnectionInitiatedErrorCount;
    constexpr Metric kFault = Metric::ConnectionInitiatedFaultCount;
    struct Case {
        ge::ErrorKind kind;
        std::optional<Side> side;
        Level level;
        std::string line;
        // Expected counters in the order they are raised, since the comparison is between vectors
        // and not sets.
        std::vector<Metric> counters;
    };
    // In these rows Warn goes with the fault counter, but a fault can also be logged at Info, as
    // for ConnectionRequestParse from the client, so level and counter have to be stated
    // separately. Message header and server protocol errors raise a specific counter after the
    // general one, whereas Internal raises the gateway counter before the fault counter.
    // ServerProtocol needs the server side to count as an error; with the client side or none it
    // is a fault with just the general counter. The texts are matched exactly, spelling included.
    const Case cases[] = {
        {closed(CloseReason::Closed),
         kClient,
         Level::Info,
         "Connection initiated error: connection closed by client [ConnectionClosed(Closed) - ClientSide] boom",
         {kError}},
        {closed(CloseReason::Closed),
         kServer,
         Level::Info,
         "Connection initiated error: connection closed by server [ConnectionClosed(Closed) - ServerSide] boom",
         {kError}},
        {closed(CloseReason::Closed),
         kNone,
         Level::Info,
         "Connection initiated fault: connection closed [ConnectionClosed(Closed)] boom",
         {kFault}},
        {closed(CloseReason::Timeout),
         kClient,
         Level::Info,
         "Connection initiated error: client timeout [ConnectionClosed(Timeout) - ClientSide] boom",
         {kError}},
        {closed(CloseReason::Timeout),
         kServer,
         Level::Info,
         "Connection initiated error: server timeout [ConnectionClosed(Timeout) - ServerSide] boom",
         {kError}},
        {closed(CloseReason::Timeout),
         kNone,
         Level::Warn,
         "Connection initiated fault: timeout error but no side-context has been detected. Metrics might be "
         "impacted. [ConnectionClosed(Timeout)] boom",
         {kFault}},
        {closed(CloseReason::ErrorIO),
         kClient,
         Level::Info,
         "Connection initiated error: client IO error [ConnectionClosed(ErrorIO) - ClientSide] boom",
         {kError}},
        {closed(CloseReason::ErrorIO),
         kServer,
         Level::Info,
         "Connection initiated error: unreachable, server IO error [ConnectionClosed(ErrorIO) - ServerSide] boom",
         {kError}},
        {closed(CloseReason::ErrorIO),
         kNone,
         Level::Warn,
         "Connection initiated fault: IO error but no side-context has been detected. Metrics might be impacted. "
         "[ConnectionClosed(ErrorIO)] boom",
         {kFault}},
        {closed(CloseReason::Throttling),
         kNone,
         Level::Info,
         "Connection initiated error: gateway throttling [ConnectionClosed(Throttling)] boom",
         {kError}},
        {terminated(ge::DisconnectionRequested{}),
         kClient,
         Level::Warn,
         "Connection initiated fault: unexpected disconnection requested "
         "[ConnectionTerminated(DisconnectionRequested) - ClientSide] boom",
         {kFault}},
        {terminated(ge::RouteNotFound{}),
         kClient,
         Level::Info,
         "Connection initiated error: route not found",
         {kError}},
        {terminated(ge::ClientForbidden{}),
         kNone,
         Level::Info,
         "Connection initiated error: client forbidden",
         {kError}},
        {terminated(ge::ResolverUnreachable{}),
         kNone,
         Level::Info,
         "Connection initiated error: resover unreachable [ConnectionTerminated(ResolverUnreachable)] boom",
         {kError}},
        {terminated(ge::Shutdown{}), kServer, Level::Warn, "Connection initiated fault: shutdown", {kFault}},
        {bad_input(BadInputKind::MessageHeader),
         kClient,
         Level::Info,
         "Connection initiated error: message header parse error "
         "[ConnectionTerminated(BadInput(MessageHeader)) - ClientSide] boom",
         {kError, Metric::ConnectionInitiatedMessageHeaderParseErrorCount}},
        {bad_input(BadInputKind::ServerProtocol),
         kServer,
         Level::Info,
         "Connection initiated error: server protocol error "
         "[ConnectionTerminated(BadInput(ServerProtocol)) - ServerSide] boom",
         {kError, Metric::ConnectionInitiatedServerProtocolErrorCount}},
        {bad_input(BadInputKind::ServerProtocol),
         kClient,
         Level::Warn,
         "Connection initiated fault: server protocol error but no server side-context detected. Metrics might be "
         "impacted.",
         {kFault}},
        {bad_input(BadInputKind::ServerProtocol),
         kNone,
         Level::Warn,
         "Connection initiated fault: server protocol error but no server side-context detected. Metrics might be "
         "impacted.",
         {kFault}},
        {bad_input(BadInputKind::ResolverExtentionDataAbsent),
         kNone,
         Level::Info,
         "Resolver abort, extension data absent in request "
         "[ConnectionTerminated(BadInput(ResolverExtentionDataAbsent))] boom",
         {kError}},
        {bad_input(BadInputKind::ConnectionRequestParse),
         kClient,
         Level::Info,
         "Connection initiated fault: bad input client error "
         "[ConnectionTerminated(BadInput(ConnectionRequestParse)) - ClientSide] boom",
         {kFault}},
        {bad_input(BadInputKind::ConnectionResponseParse),
         kServer,
         Level::Info,
         "Connection initiated fault: bad input server error "
         "[ConnectionTerminated(BadInput(ConnectionResponseParse)) - ServerSide] boom",
         {kFault}},
        {bad_input(BadInputKind::ResolverWebUrlPath),
         kNone,
         Level::Warn,
         "Connection initiated fault: bad input error but no side-context has been detected. Metrics might be "
         "impacted. [ConnectionTerminated(BadInput(ResolverWebUrlPath))] boom",
         {kFault}},
        {ge::Internal{},
         kClient,
         Level::Error,
         "Connection initiated fault: internal error during websocket connection: [Internal - ClientSide] boom",
         {Metric::GatewayInternalErrorCount, kFault}},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that counts and lines from one row cannot leak into the
        // next.
        testing::FakeMetricsRecorder recorder;
        testing::LogCapture capture;
        const ge::GatewayError error = error_of(c.kind, c.side);
        report_initiation_error(common::logging::Span(), error);

        const auto lines = capture.lines();
        // Must stop the test on a mismatch, because lines[0] is read right after it. The row's
        // expected text is printed to identify the row, as the loop has no index.
        ASSERT_EQ(lines.size(), 1U) << c.line;
        EXPECT_EQ(lines[0].level, c.level) << c.line;
        EXPECT_EQ(lines[0].message, c.line);
        EXPECT_EQ(lines[0].target, kLogTarget);
        std::vector<std::pair<Metric, testing::RecordedLabels>> expected;
        for (const Metric metric : c.counters) {
            // Both labels are expected on every counter of the row, including the second one. For
            // the MessageHeader row this builds two entries with identical labels and different
            // metrics.
            expected.push_back({metric, {{"ProtocolType", "WebSocket"}, {"Tenant", "unknown"}}});
        }
        EXPECT_EQ(counters(recorder), expected) << c.line;
    }
}

// The tenant label is the part of the session id before the first dash: "abc-0-123" gives "abc".
// An id without a dash, such as "123", gives "default", which differs from the "unknown" used when
// an error has no id at all.
TEST(InitiationOutcome, TenantComesFromTheSessionId) {
    struct Case {
        std::optional<std::string> error_session;  // none: a successful initiation
        // Read for successful initiations; the error row leaves it empty because its id travels
        // inside the error.
        std::string session;
        std::string tenant;
    };
    const Case cases[] = {
        {std::nullopt, "abc-0-123", "abc"},
        {std::nullopt, "123", "default"},
        {"xyz-0-9", "", "xyz"},
    };
    for (const auto& c : cases) {
        testing::FakeMetricsRecorder recorder;
        testing::LogCapture capture;
        // Starts as the success counter and is replaced in the error branch, so one expectation
        // below serves both paths.
        Metric metric = Metric::ConnectionInitiatedSuccessCount;
        if (c.error_session) {
            ge::GatewayError error = error_of(closed(ge::CloseReason::Closed), kClient);
            // Attaches the id to the error itself, since report_initiation_error has no session
            // parameter.
            error.set_session_id(*c.error_session);
            report_initiation_error(common::logging::Span(), error);
            metric = Metric::ConnectionInitiatedErrorCount;
        } else {
            report_initiation_success(common::logging::Span(), c.session);
        }
        // A list of exactly one entry, so a success that also raised another counter would fail
        // here.
        const std::vector<std::pair<Metric, testing::RecordedLabels>> expected = {
            {metric, {{"ProtocolType", "WebSocket"}, {"Tenant", c.tenant}}}};
        EXPECT_EQ(counters(recorder), expected) << c.session;
    }
}

// A success leaves two lines, and their order is part of the check: the structured event first,
// the readable line second. The counter is read separately, so its position relative to the lines
// is not observed.
TEST(InitiationOutcome, SuccessCountsThenWritesTheEventThenTheLine) {
    testing::FakeMetricsRecorder recorder;
    testing::LogCapture capture;
    report_initiation_success(common::logging::Span(), "abc-0-1");
    EXPECT_EQ(recorder.counter(Metric::ConnectionInitiatedSuccessCount), 1U);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].target, "json");
    // Searches for fragments instead of comparing the whole JSON text, so other fields and their
    // order may change without breaking this test.
    EXPECT_NE(lines[0].json.find(R"("transport_protocol":"HTTP")"), std::string::npos) << lines[0].json;
    EXPECT_NE(lines[0].json.find(R"("observability_event":"SuccessfulConnection")"), std::string::npos);
    EXPECT_EQ(lines[1].level, Level::Info);
    EXPECT_EQ(lines[1].message, "Connection initiated success: connected to server");
}

// Covers the four ways a splice can end: completed, closed, terminated by the gateway and internal
// error. The three failures share one counter and are told apart by their text, and the internal
// one also by its level.
TEST(SpliceResult, EachEndHasOneCounterAndOneLine) {
    struct Case {
        std::optional<ge::ErrorKind> kind;  // none: completed, closed by the client
        Level level;
        std::string line;
        Metric counter;
        // True when a second, structured line must follow the readable one; among these rows that
        // is the ConnectionClosed case.
        bool closed_event;
    };
    const Case cases[] = {
        {std::nullopt, Level::Info, "Splicer Result: Completed without errors", Metric::SplicerEndWithOkCount, false},
        {closed(ge::CloseReason::Timeout), Level::Info,
         "Splicer Result Connection Closed: [ConnectionClosed(Timeout) - ClientSide] boom",
         Metric::SplicerEndWithErrorCount, true},
        {terminated(ge::DisconnectionRequested{}), Level::Info,
         "Splicer Result: Aborted by the gateway: [ConnectionTerminated(DisconnectionRequested) - ClientSide] boom",
         Metric::SplicerEndWithErrorCount, false},
        {ge::Internal{}, Level::Error, "Splicer Result Internal error: [Internal - ClientSide] boom",
         Metric::SplicerEndWithErrorCount, false},
    };
    for (const auto& c : cases) {
        testing::FakeMetricsRecorder recorder;
        testing::LogCapture capture;
        // A present kind builds the failed state through std::unexpect, and an absent one builds a
        // success whose value is the side that closed. Both branches name SpliceResult so that the
        // conditional has a single type.
        SpliceResult result = c.kind ? SpliceResult(std::unexpect, error_of(*c.kind, kClient)) : SpliceResult(kClient);
        report_splice_result(common::logging::Span(), std::move(result));

        const std::vector<std::pair<Metric, testing::RecordedLabels>> expected = {
            {c.counter, {{"ProtocolType", "WebSocket"}}}};
        EXPECT_EQ(counters(recorder), expected) << c.line;
        const auto lines = capture.lines();
        // Guards the indexing below: lines[1] is read for the closed case, which requires two
        // lines.
        ASSERT_EQ(lines.size(), c.closed_event ? 2U : 1U) << c.line;
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(lines[0].message, c.line);
        if (c.closed_event) {
            EXPECT_EQ(lines[1].target, "json");
            // The message stops after the colon because the error text is in the JSON field
            // checked next.
            EXPECT_EQ(lines[1].message, "Splicer Result Connection Closed: ");
            EXPECT_NE(lines[1].json.find(R"("connection_closed":"[ConnectionClosed(Timeout) - ClientSide] boom")"),
                      std::string::npos)
                << lines[1].json;
        }
    }
}

}  // namespace
}  // namespace kestrune::http::websocket

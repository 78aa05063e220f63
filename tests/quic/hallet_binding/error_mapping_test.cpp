/*
 * Checks how the ways a QUIC connection can end are turned into gateway errors, and what is logged
 * and counted along the way. A table pairs a library error and a leg with the expected close
 * reason and a flag for TLS negotiation failures. One loop maps each entry under a fresh metrics
 * recorder and log capture, then compares the error, the counter and the log lines.
 */
#include "quic/hallet_binding/error_mapping.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/logging/log.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/log_capture.hpp"

namespace kestrune::quic::hallet_binding {
namespace {

namespace gw = common::gateway_errors;
namespace events = hallet_proto::connection::events;
using hallet_proto::transport_error::Code;

// The text is the same for every code, so cases built with this differ only in the code and the
// leg.
events::ConnectionError transport_failure(Code code) {
    return events::transport(hallet_proto::transport_error::Error(code, "handshake failed"));
}

struct Case {
    std::string name;
    events::ConnectionError error;
    Leg leg;
    gw::CloseReason reason;
    // Drives two expectations at once: the counter and the log line must appear together or not at
    // all.
    bool tls_negotiation_failure;
};

// Alert 42 appears twice, differing only in the leg: the server leg expects a count of 1, the
// client leg 0. The protocol violation shows that a transport error that is no TLS alert is not
// counted on the server leg either.
TEST(MapHalletConnectionError, ClassifiesEveryEndAndCountsTlsAlertsOnTheServerLegOnly) {
    const std::vector<Case> cases = {
        {"timed out", {events::error::TimedOut{}}, Leg::Server, gw::CloseReason::Timeout, false},
        {"TLS alert 42, server leg", transport_failure(Code::crypto(42)), Leg::Server, gw::CloseReason::Closed, true},
        {"TLS alert 42, client leg", transport_failure(Code::crypto(42)), Leg::Client, gw::CloseReason::Closed, false},
        {"protocol violation", transport_failure(Code::PROTOCOL_VIOLATION), Leg::Server, gw::CloseReason::Closed,
         false},
        {"version mismatch", {events::error::VersionMismatch{}}, Leg::Server, gw::CloseReason::Closed, false},
        {"peer's transport close", {events::error::ConnectionClosed{}}, Leg::Server, gw::CloseReason::Closed, false},
        {"peer's application close", {events::error::ApplicationClosed{}}, Leg::Client, gw::CloseReason::Closed, false},
        {"stateless reset", {events::error::Reset{}}, Leg::Server, gw::CloseReason::Closed, false},
        {"closed here", {events::error::LocallyClosed{}}, Leg::Client, gw::CloseReason::Closed, false},
        {"ids exhausted", {events::error::CidsExhausted{}}, Leg::Server, gw::CloseReason::Closed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case and before the mapping runs, so the expected counts are exactly
        // 0 or 1 and do not add up over the table.
        testing::FakeMetricsRecorder metrics;
        testing::LogCapture logs;
        const auto mapped = map_hallet_connection_error(c.error, c.leg);
        EXPECT_EQ(mapped.kind(), gw::ErrorKind(gw::ConnectionClosed{c.reason}));
        EXPECT_FALSE(mapped.side().has_value());
        EXPECT_FALSE(mapped.during_handshake());
        EXPECT_EQ(mapped.error().outermost().text, fmt::format("{}", c.error));
        EXPECT_EQ(metrics.counter(common::metrics::Metric::TargetTlsNegotiationErrorCount),
                  c.tls_negotiation_failure ? 1U : 0U);
        // Only Info lines are searched, so the same text logged at another level would not satisfy
        // the check.
        const auto info = logs.messages(common::logging::Level::Info);
        const auto tls_lines = std::count_if(info.begin(), info.end(), [](const std::string& line) {
            return line.starts_with("Error in TLS negotiation: ");
        });
        EXPECT_EQ(tls_lines, c.tls_negotiation_failure ? 1 : 0);
    }
}

}  // namespace
}  // namespace kestrune::quic::hallet_binding

/*
 * Compares the JSON lines of the observability events character by character, so field order,
 * escaping and the absence of optional fields are all part of the check. Tables pair a closure
 * that emits one event with the text of its fields; a shared helper runs the closure under its own
 * log capture and puts the constant start and end around that text. Warnings and a sink that
 * declines the JSON target are tested apart from the tables, since the helper looks at nothing but
 * lines for that target.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "common/observability/observability_logs/observability_logs.hpp"
#include "support/log_capture.hpp"

namespace kestrune::common::observability_logs {
namespace {

using gateway_errors::GatewayError;
using logging::Span;
using metrics::HttpTargetType;
using metrics::ProtocolType;

// Every event of this module: target "json", INFO, no message.
constexpr std::string_view kPrefix = R"({"timestamp":"Jan-01-1970 00:00:00.000","level":"INFO",)";
// The prefix ends with a comma and this suffix starts with one, so the fields text between them
// must have neither a leading nor a trailing comma.
constexpr std::string_view kSuffix = R"(,"target":"json"})";

// The closures capture locals of the test by reference. That works because the table is built and
// run within one statement, while those locals are still alive.
struct EventCase {
    const char* name;
    std::function<void()> emit;
    const char* fields;  // the JSON between the level and the target
};

// Gives every case its own capture, so a line from one case cannot be counted in the next.
void expect_events(const std::vector<EventCase>& cases) {
    for (const auto& c : cases) {
        testing::LogCapture capture;
        c.emit();
        std::vector<testing::CapturedLine> lines;
        for (auto& line : capture.lines()) {
            // Lines for other targets drop out here. The twelve-tag case needs this: it also logs
            // a warning, which would otherwise break the count of one.
            if (line.target == "json") lines.push_back(std::move(line));
        }
        // A fatal failure returns from this helper, so the cases after it in the table do not run.
        ASSERT_EQ(lines.size(), 1U) << c.name;
        EXPECT_EQ(lines[0].json, std::string(kPrefix) + c.fields + std::string(kSuffix)) << c.name;
        EXPECT_EQ(lines[0].level, logging::Level::Info) << c.name;
        // Parsing guards against expected text that matches the output but is itself malformed
        // JSON, for instance after a slip in the escaping.
        EXPECT_TRUE(nlohmann::json::accept(lines[0].json)) << c.name;
    }
}

// The architecture is set to an empty string on purpose: it still appears as an empty client_arch,
// whereas a missing version drops client_version altogether. The version parts 1, 2 and 3 are
// joined to 1.2.3.
proto::setup::SoftwareInfo client(bool with_version) {
    proto::setup::SoftwareInfo info;
    info.set_name("Client");
    info.set_os("linux");
    info.set_arch("");
    info.set_hostname("desk-1");
    if (with_version) {
        info.mutable_version()->set_major(1);
        info.mutable_version()->set_minor(2);
        info.mutable_version()->set_revision(3);
    }
    return info;
}

log_tags::LogTags tags(std::vector<log_tags::LogTag> list) { return log_tags::LogTags(std::move(list)); }

// Carries no side, so the bracketed part of its text ends after the cause, and the closing side
// derived from it is the gateway.
GatewayError route_not_found() {
    return GatewayError(gateway_errors::ConnectionTerminated{gateway_errors::RouteNotFound{}}, std::nullopt, false,
                        errors::Error("Route not found"));
}

// The side is added to the bracketed part after a dash. The inner error "reset" shows up twice in
// the expected text: behind the context and again after ">>".
GatewayError closed_by_server() {
    return GatewayError(gateway_errors::ConnectionClosed{gateway_errors::CloseReason::Closed},
                        gateway_errors::Side::ServerSide, false, errors::Error("reset").context("Connection closed"));
}

TEST(ObservabilityEvents, ConnectionMilestones) {
    const Span none;
    const auto with_version = client(true);
    const auto without_version = client(false);
    // A null client or error pointer and an empty optional leave their fields out, with no null or
    // empty string in their place. The final case, with neither side nor error, therefore keeps
    // just the protocol and the event name.
    expect_events({
        {"attempt without client info", [&] { connection_attempt_event(none, ProtocolType::Http, "meta", nullptr); },
         R"("transport_protocol":"HTTP","connection_metadata":"meta","observability_event":"ConnectionAttempt")"},
        {"attempt with a versioned client",
         [&] { connection_attempt_event(none, ProtocolType::Quic, std::nullopt, &with_version); },
         R"("transport_protocol":"QUIC","client_name":"Client","client_version":"1.2.3","client_os":"linux",)"
         R"("client_arch":"","client_hostname":"desk-1","observability_event":"ConnectionAttempt")"},
        {"attempt with a client without version",
         [&] { connection_attempt_event(none, ProtocolType::Http, "m", &without_version); },
         R"("transport_protocol":"HTTP","client_name":"Client","client_os":"linux","client_arch":"",)"
         R"("client_hostname":"desk-1","connection_metadata":"m","observability_event":"ConnectionAttempt")"},
        {"success", [&] { successful_connection_event(none, ProtocolType::Quic); },
         R"("transport_protocol":"QUIC","observability_event":"SuccessfulConnection")"},
        {"unreachable", [&] { host_unreachable_event(none, ProtocolType::Http); },
         R"("transport_protocol":"HTTP","observability_event":"HostUnreachable")"},
        {"retry", [&] { gateway_retry_event(none, ProtocolType::Http); },
         R"("transport_protocol":"HTTP","observability_event":"GatewayRetry")"},
        {"end without error", [&] { connection_end_event(none, ProtocolType::Http, "client", nullptr); },
         R"("transport_protocol":"HTTP","closing_side":"client","observability_event":"ConnectionEnd")"},
        {"end without route",
         [&] {
             // The event takes the error by pointer, so it is held in a local that lives until the
             // call returns.
             const auto error = route_not_found();
             connection_end_event(none, ProtocolType::Quic, closing_side_of(error), &error);
         },
         R"("transport_protocol":"QUIC","error":"[ConnectionTerminated(RouteNotFound)] Route not found",)"
         R"("closing_side":"gateway","observability_event":"ConnectionEnd")"},
        {"end closed by the server",
         [&] {
             // This error names ServerSide, which closing_side_of turns into "server" in the
             // closing_side field.
             const auto error = closed_by_server();
             connection_end_event(none, ProtocolType::Http, closing_side_of(error), &error);
         },
         R"("transport_protocol":"HTTP","error":"[ConnectionClosed(Closed) - ServerSide] Connection closed: reset >> reset",)"
         R"("closing_side":"server","observability_event":"ConnectionEnd")"},
        {"end with neither side nor error",
         [&] { connection_end_event(none, ProtocolType::Http, std::nullopt, nullptr); },
         R"("transport_protocol":"HTTP","observability_event":"ConnectionEnd")"},
    });
}

TEST(ObservabilityEvents, SessionResolution) {
    const Span none;
    std::vector<log_tags::LogTag> twelve;
    // Yields k0 to k11, two more than the event displays. The list serves both the table case and
    // the warning check at the end.
    for (int i = 0; i < 12; ++i) twelve.push_back({"k" + std::to_string(i), "v"});
    expect_events({
        {"failed lookup", [&] { session_resolution_event(none, ProtocolType::Http, route_not_found()); },
         R"("error":"[ConnectionTerminated(RouteNotFound)] Route not found","transport_protocol":"HTTP",)"
         R"("observability_event":"SessionResolution")"},
        {"special and ordinary tags",
         [&] {
             // Two hosts are given and the first is reported. The special tags get fields of their
             // own, and of the two workspaceId tags the later one wins, giving w2. The remaining
             // tags keep their order and are joined as "team:red, zone:a".
             session_resolution_event(none, ProtocolType::Quic,
                                      SessionRoute{{"10.0.0.5", "10.0.0.6"},
                                                   8443,
                                                   tags({{"workspaceId", "w1"},
                                                         {"team", "red"},
                                                         {"customerFrellAccount", "123"},
                                                         {"zone", "a"},
                                                         {"workspaceId", "w2"}}),
                                                   true});
         },
         R"("host":"10.0.0.5","port":8443,"first_time_session_resolved":true,"transport_protocol":"QUIC",)"
         R"("workspace_id":"w2","customer_frell_account":"123","resolver_tags":"team:red, zone:a",)"
         R"("observability_event":"SessionResolution")"},
        {"no tags, no host",
         [&] {
             // An empty host list removes the host field, and absent tags remove resolver_tags.
             session_resolution_event(none, ProtocolType::Http, SessionRoute{{}, 443, std::nullopt, false});
         },
         R"("port":443,"first_time_session_resolved":false,"transport_protocol":"HTTP",)"
         R"("observability_event":"SessionResolution")"},
        {"only special tags, one spelled otherwise",
         [&] {
             // Tag names are matched with their case: WorkspaceId is not taken for workspaceId and
             // stays among the ordinary tags.
             session_resolution_event(
                 none, ProtocolType::Http,
                 SessionRoute{{"h"}, 1, tags({{"preSessionTargetHealth", "healthy"}, {"WorkspaceId", "x"}}), false});
         },
         R"("host":"h","port":1,"first_time_session_resolved":false,"transport_protocol":"HTTP",)"
         R"("presession_target_health":"healthy","resolver_tags":"WorkspaceId:x","observability_event":"SessionResolution")"},
        {"only special tags: empty resolver tags",
         [&] {
             // Tags are present but no ordinary one is left, so resolver_tags is written as an
             // empty string. Absent tags would omit the field.
             session_resolution_event(none, ProtocolType::Http,
                                      SessionRoute{{"h"}, 1, tags({{"workspaceId", "w"}}), true});
         },
         R"("host":"h","port":1,"first_time_session_resolved":true,"transport_protocol":"HTTP","workspace_id":"w",)"
         R"("resolver_tags":"","observability_event":"SessionResolution")"},
        {"twelve tags show ten",
         [&] {
             // The first ten tags, k0 to k9, are shown, while k10 and k11 are cut.
             session_resolution_event(none, ProtocolType::Http, SessionRoute{{"h"}, 1, tags(twelve), true});
         },
         R"("host":"h","port":1,"first_time_session_resolved":true,"transport_protocol":"HTTP",)"
         R"("resolver_tags":"k0:v, k1:v, k2:v, k3:v, k4:v, k5:v, k6:v, k7:v, k8:v, k9:v",)"
         R"("observability_event":"SessionResolution")"},
        {"conduit route",
         [&] {
             // A conduit route reports host and port like a session route, but has no
             // first_time_session_resolved field.
             conduit_session_resolution_event(none, ProtocolType::Http, ConduitRoute{{"c1"}, 9443, std::nullopt});
         },
         R"("host":"c1","port":9443,"transport_protocol":"HTTP","observability_event":"SessionResolution")"},
        {"conduit failure",
         [&] {
             // A failed lookup writes the error ahead of the protocol, and no host or port. The
             // target type inside the error text comes from the error view.
             conduit_session_resolution_event(
                 none, ProtocolType::Http,
                 HttpProxyErrorView{"Connection error: refused", HttpTargetType::ControlConduit});
         },
         R"("error":"HttpProxyError[error_kind=(Connection error: refused), http_target_type=(ControlConduit)]",)"
         R"("transport_protocol":"HTTP","observability_event":"SessionResolution")"},
    });
    // The table helper discards lines for other targets, so the warning needs its own capture. It
    // states the full count, 12, next to the display limit of 10.
    testing::LogCapture capture;
    session_resolution_event(none, ProtocolType::Http, SessionRoute{{"h"}, 1, tags(twelve), true});
    EXPECT_EQ(capture.messages(logging::Level::Warn),
              std::vector<std::string>{"Too many log tags (12): will display the first 10 tags"});
}

TEST(ObservabilityEvents, ProxiedWebRequestsAndResponses) {
    const Span none;
    // Names come out in lower case, and equal names are grouped: the second x-multi follows the
    // first although authorization stands between them here. Cookie and authorization values are
    // replaced by Sensitive, as is X-Marked because of its third member. The line break inside a
    // value must come out escaped, or it could split the log line.
    const HeaderEntry request_headers[] = {
        {"Accept", "text/html"},       {"Cookie", "sid=secret"},        {"X-Multi", "a"},
        {"authorization", "Bearer t"}, {"x-multi", "b\r\nInjected: 1"}, {"X-Marked", "v", true},
    };
    // Set-Cookie is hidden in responses as Cookie is in requests, while an ordinary value such as
    // "0" stays visible in quotes.
    const HeaderEntry response_headers[] = {{"Set-Cookie", "sid=1"}, {"Content-Length", "0"}};
    expect_events({
        {"absolute URI with query",
         [&] {
             // Host and path are cut out of the URI: port 8443 and the query "?x=1" appear in
             // neither field.
             http_request_event(none, HttpTargetType::Orbel,
                                HttpRequestView{"GET", "https://orbel.example:8443/web/app?x=1", request_headers});
         },
         R"("target_type":"Orbel","request_host":"orbel.example","request_path":"/web/app","request_method":"GET",)"
         R"("request_headers":"{\"accept\": \"text/html\", \"cookie\": Sensitive, \"x-multi\": \"a\", )"
         R"(\"x-multi\": \"b\\r\\nInjected: 1\", \"authorization\": Sensitive, \"x-marked\": Sensitive}",)"
         R"("observability_event":"HttpRequest")"},
        {"IPv6 host, empty path",
         [&] {
             // An IPv6 host keeps its brackets while port 80 is dropped. With nothing after the
             // authority, the path is reported as "/".
             http_request_event(none, HttpTargetType::StaticWebServer,
                                HttpRequestView{"OPTIONS", "http://[::1]:80", {}});
         },
         R"("target_type":"StaticWebServer","request_host":"[::1]","request_path":"/","request_method":"OPTIONS",)"
         R"("request_headers":"{}","observability_event":"HttpRequest")"},
        {"origin form with query only",
         [&] {
             // Without an authority there is no request_host field. A query with no path in front
             // of it still gives "/", and the query itself is left out.
             http_request_event(none, HttpTargetType::ControlConduit, HttpRequestView{"PURGE", "?q=1", {}});
         },
         R"("target_type":"ControlConduit","request_path":"/","request_method":"PURGE","request_headers":"{}",)"
         R"("observability_event":"HttpRequest")"},
        {"empty URI",
         [&] {
             // An entirely empty URI keeps an empty path, unlike the query-only form above, which
             // becomes "/".
             http_request_event(none, HttpTargetType::Orbel, HttpRequestView{"GET", "", {}});
         },
         R"("target_type":"Orbel","request_path":"","request_method":"GET","request_headers":"{}",)"
         R"("observability_event":"HttpRequest")"},
        {"response",
         [&] {
             // A registered code is followed by its reason phrase, so 502 becomes "502 Bad
             // Gateway".
             http_response_event(none, HttpTargetType::Orbel, HttpResponseView{502, response_headers});
         },
         R"("target_type":"Orbel","status_code":"502 Bad Gateway",)"
         R"("response_headers":"{\"set-cookie\": Sensitive, \"content-length\": \"0\"}","observability_event":"HttpResponse")"},
        {"response with a teapot",
         [&] {
             http_response_event(none, HttpTargetType::Orbel, HttpResponseView{418, {}});
         },
         R"("target_type":"Orbel","status_code":"418 I'm a teapot","response_headers":"{}","observability_event":"HttpResponse")"},
        {"response with an unregistered code",
         [&] {
             // For 599, which has no registered phrase, a placeholder takes the phrase's place, so
             // the field still begins with the number.
             http_response_event(none, HttpTargetType::Orbel, HttpResponseView{599, {}});
         },
         R"("target_type":"Orbel","status_code":"599 <unknown status code>","response_headers":"{}",)"
         R"("observability_event":"HttpResponse")"},
        {"failure without target type",
         [&] {
             // With no target in the error view, the http_target_type part is missing from the
             // error text. The target_type field is still there because it comes from the call's
             // own argument.
             http_response_event(none, HttpTargetType::StaticWebServer, HttpProxyErrorView{"Redirect error", {}});
         },
         R"("target_type":"StaticWebServer","error":"HttpProxyError[error_kind=(Redirect error)]",)"
         R"("observability_event":"HttpResponse")"},
    });
}

TEST(ObservabilityEvents, NothingIsBuiltWhenTheJsonTargetIsOff) {
    // Declines the "json" target in enabled() and counts what reaches write(), so a single event
    // that ignored the answer would show up in the count.
    class QuietSink final : public logging::LogSink {
    public:
        bool enabled(logging::Level, std::string_view target) const override { return target != "json"; }
        void write(const logging::Event&) override { ++written; }
        int written = 0;
    };
    // The test keeps its own shared pointer, so the counter can still be read once the logger has
    // let go of the sink.
    auto sink = std::make_shared<QuietSink>();
    logging::set_sink(sink);
    gateway_retry_event(Span(), ProtocolType::Http);
    http_response_event(Span(), HttpTargetType::Orbel, HttpResponseView{200, {}});
    // Detaching before the check keeps this sink from staying installed for tests that run later
    // in the same process.
    logging::set_sink(nullptr);
    EXPECT_EQ(sink->written, 0);
}

}  // namespace
}  // namespace kestrune::common::observability_logs

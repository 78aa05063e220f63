/*
 * Runs a resolver client against a local fake HTTPS server and checks the bytes it sends, the
 * results it returns, and the metrics and log lines it leaves behind. A typical test sets the
 * server's reply with answer(), builds a resolver from section() through make(), then runs one
 * call to completion through lookup(), conduit() or notify(). The fixture's recorder and log
 * capture collect side effects meanwhile, and emitted() and resolver_lines() turn them into
 * strings that can be compared whole. Both collections grow across calls, so a test making several
 * calls clears them in between or allows for earlier entries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/config/config.hpp"
#include "common/resolver/resolver.hpp"
#include "common/tls/system_root_tls_certificates.hpp"
#include "support/closed_port.hpp"
#include "support/fake_https_server.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace kestrune::common::resolver {
namespace {

using connection_peer::ConnectionPeer;
using logging::Level;
using metrics::Metric;
using metrics::ProtocolType;
using testing::FakeReply;
using enum config::CipherSuite;

// Log target that resolver_lines() keeps. Apart from "json", lines with other targets are dropped,
// so output from lower layers cannot upset the exact comparisons.
constexpr std::string_view kTarget = "kestrune_lib::common::resolver";

// Same reply as kValidReply plus the first-time flag, so a difference in metrics, log lines or
// event fields between the two comes from the flag alone.
const std::string kFirstTime =
    R"({"SessionId":"srv-1","TransportProtocol":"HTTP","OrbelServerEndpoint":"a","Port":8443,)"
    R"("FirstTimeSessionResolved":true})";

// Has no optional fields and still yields a route. Its session id srv-1 differs from the ids the
// tests ask for, so finding srv-1 in the route shows that the id was taken from the reply.
const std::string kValidReply =
    R"({"SessionId":"srv-1","TransportProtocol":"HTTP","OrbelServerEndpoint":"a","Port":8443})";

// Adds the JSON content type only when there is a body, so a status-only reply such as a bare 404
// gets no content-type header here.
FakeReply reply(std::string status_line, std::string body = {}) {
    FakeReply r;
    r.status_line = std::move(status_line);
    r.body = std::move(body);
    if (!r.body.empty()) r.headers.emplace_back("content-type", "application/json");
    return r;
}

class ResolverTest : public ::testing::Test {
protected:
    // The TLS builder reads the process-wide roots even beside a CA file; start-up loads them
    // once, so does the first test (a later load reports it is done already).
    static void SetUpTestSuite() { (void)tls_root_certs::SystemRootTlsCertificates::process().init(); }

    config::ResolverConfig section(const std::string& url) const {
        config::ResolverConfig s;
        // The client needs this CA file to accept the fake server's certificate; without it the
        // handshake would fail and the lookups would end as connection errors.
        s.ca_file = fake.ca_file();
        // The list covers both versions enabled below: the Tls13 suites serve TLS 1.3 only and the
        // ECDHE ones TLS 1.2 only, so dropping either pair would leave one version without a
        // suite.
        s.ciphers_tls = {Tls13Aes128GcmSha256, Tls13Aes256GcmSha384, EcdheRsaWithAes128GcmSha256,
                         EcdheEcdsaWithAes128GcmSha256};
        s.supported_tls_versions = {config::TlsVersion::Tls12, config::TlsVersion::Tls13};
        // Five seconds is an upper bound that a local server should not come near. The timeout
        // tests lower max_request_duration on their own copy, and must do so before the resolver
        // is created from it.
        s.http_establish_timeout = std::chrono::seconds(5);
        s.max_request_duration = std::chrono::seconds(5);
        // Constructing a boost url from text throws when the text is not a valid URL, so a
        // mistyped test address ends the test here rather than as a puzzling connection failure.
        s.url = boost::urls::url(url);
        return s;
    }
    config::ResolverConfig section() const { return section(fake.url("/api/")); }

    // Returns null after recording a failure when the build fails. Callers therefore assert on the
    // pointer before they dereference it, as an EXPECT alone does not stop the test.
    std::shared_ptr<Resolver> make(const config::ResolverConfig& s) {
        auto created = Resolver::create(s);
        // The streamed part runs only when the check fails, so error() is not called on a result
        // that holds a value.
        EXPECT_TRUE(created.has_value()) << created.error().to_error().alternate();
        return created ? *created : nullptr;
    }

    // Runs one session lookup and blocks until it finishes, so the resolver reference stays valid
    // for the whole coroutine. The outcome has three forms: an error, a value holding no route
    // (the 404 case), and a value holding a route. With the defaults, the flag and extension data
    // go out as JSON null.
    RoutingResult<std::optional<Route>> lookup(const Resolver& resolver, std::optional<ConnectionPeer> peer,
                                               std::string session_id, ProtocolType protocol = ProtocolType::WebSocket,
                                               std::optional<bool> flag = std::nullopt,
                                               std::optional<std::string> extension_data = std::nullopt) {
        logging::Span parent;
        return testing::run_async(io, resolver.lookup(std::move(parent), std::move(peer), std::move(session_id),
                                                      protocol, flag, std::move(extension_data)));
    }
    // Has the same three outcomes as lookup() but takes no protocol: the conduit metrics carry the
    // fixed label ProtocolType=HTTP.
    RoutingResult<std::optional<ControlConduitRoute>> conduit(const Resolver& resolver, std::string id,
                                                              std::string token) {
        logging::Span parent;
        return testing::run_async(io,
                                  resolver.control_conduit_lookup(std::move(parent), std::move(id), std::move(token)));
    }
    // The event is taken by value and moved into the call, so a caller may pass a braced
    // temporary. Success carries no value; only the error side has anything to inspect.
    RoutingResult<void> notify(const Resolver& resolver, notification_events::LoginAttempt event) {
        logging::Span parent;
        return testing::run_async(io, resolver.send_notification_event(std::move(parent), std::move(event)));
    }

    // The resolver's own lines (its target and the JSON events), as "LEVEL message".
    std::vector<std::string> resolver_lines() const {
        std::vector<std::string> out;
        for (const auto& line : logs.lines()) {
            if (line.target != kTarget && line.target != "json") continue;
            // The marker keeps the two kinds of line apart when their messages match: one reply
            // gives both "INFO Resolver response: …" and "DEBUG json Resolver response: …".
            out.push_back(fmt::format("{} {}{}", logging::level_name(line.level), line.target == "json" ? "json " : "",
                                      line.message));
        }
        return out;
    }
    // Metric names in the order they were emitted, each with its labels.
    std::vector<std::string> emitted() const {
        std::vector<std::string> out;
        for (const auto& record : metrics.records()) {
            std::string text(metrics::name(record.metric));
            // Labels are appended in recorded order, giving for example
            // "SessionFirstTimeResolvedCount ProtocolType=WebSocket Tenant=acme". A change in
            // label order therefore fails the comparisons as well.
            for (const auto& [key, value] : record.labels) text += fmt::format(" {}={}", key, value);
            out.push_back(text);
        }
        return out;
    }

    // The recorder and the log capture are not passed to the resolver; they have to exist before a
    // call for its metrics and lines to be collected. Resolvers are locals of the test bodies, so
    // they release their references before these members are destroyed.
    testing::FakeHttpsServer fake;
    testing::FakeMetricsRecorder metrics;
    testing::LogCapture logs;
    boost::asio::io_context io;
};

// The port only completes the socket address. The expected requests contain the IP address alone,
// so 40000 must not show up in them.
ppv2_parser::SocketAddress at(const char* ip) { return {boost::asio::ip::make_address(ip), 40000}; }

// ---- the bytes on the wire ------------------------------------------------------------

TEST_F(ResolverTest, RequestsGoOutByteForByte) {
    // A bare 404 counts as success without a route for both session and conduit lookups, so one
    // reply without a body serves the two calls below.
    fake.answer(reply("HTTP/1.1 404 Not Found"));
    const auto resolver = make(section());
    ASSERT_TRUE(resolver);
    // The server's port varies between runs, so the host line is built from it, and is shared by
    // the three expected requests.
    const std::string host = fmt::format("host: 127.0.0.1:{}\r\n", fake.port());

    // The id holds a space and an ampersand to show the two encodings: the query has a%20b%26c,
    // while the JSON body keeps a b&c. The WebSocket protocol goes out as transport HTTP.
    EXPECT_TRUE(lookup(*resolver, ConnectionPeer(ConnectionPeer::Direct{at("10.1.2.3")}), "a b&c").has_value());
    EXPECT_TRUE(conduit(*resolver, "c/1", "t +=").has_value());
    // The indexing below needs this to be an ASSERT; with an EXPECT, a lost request would lead to
    // a read past the end.
    ASSERT_EQ(fake.requests().size(), 2U);
    // The content length counts the JSON body after encoding, 131 bytes here. Adding, renaming or
    // dropping a body field changes both the text and this number.
    EXPECT_EQ(fake.requests()[0],
              "POST /api/resolveSession?sessionId=a%20b%26c&transport=HTTP&clientIpAddress=10.1.2.3 HTTP/1.1\r\n" +
                  host +
                  "accept: application/json\r\ncontent-type: application/json\r\ncontent-length: 131\r\n\r\n"
                  R"({"sessionId":"a b&c","transport":"HTTP","clientIpAddress":"10.1.2.3","forwardedFor":null,)"
                  R"("isMainchannel":null,"extensionData":null})");
    EXPECT_EQ(fake.requests()[1],
              "POST /api/resolveControlConduit?conduitId=c%2F1&conduitAuthToken=t%20%2B%3D HTTP/1.1\r\n" + host +
                  "accept: application/json\r\ncontent-length: 0\r\n\r\n");

    // Notifications need a resolver of their own because the setting is read from the section
    // given at creation. The same fake server is used, so the new request lands at index 2.
    auto with_notifications = section();
    with_notifications.send_login_notifications = true;
    fake.answer(reply("HTTP/1.1 200 OK"));
    const auto notifying = make(with_notifications);
    ASSERT_TRUE(notifying);
    notification_events::LoginAttempt event{"s-1", notification_events::LoginEventType::FailedLogin,
                                            boost::asio::ip::make_address("127.0.0.1")};
    EXPECT_TRUE(notify(*notifying, std::move(event)).has_value());
    ASSERT_EQ(fake.requests().size(), 3U);
    EXPECT_EQ(fake.requests()[2], "POST /api/notifyEvent HTTP/1.1\r\n" + host +
                                      "accept: application/json\r\ncontent-type: application/json\r\n"
                                      "content-length: 75\r\n\r\n"
                                      R"({"SessionId":"s-1","EventType":"failedLogin","ClientIpAddress":"127.0.0.1"})");
}

// The base address /deep/api/?key=1 must yield /deep/api/resolveSession with the lookup's own
// query and no trace of key=1. The expected text runs to the end of the request line, so it also
// shows that an absent peer adds no clientIpAddress parameter.
TEST_F(ResolverTest, BaseQueryIsDroppedAndBasePathKept) {
    fake.answer(reply("HTTP/1.1 404 Not Found"));
    const auto resolver = make(section(fake.url("/deep/api/?key=1")));
    ASSERT_TRUE(resolver);
    EXPECT_TRUE(lookup(*resolver, std::nullopt, "s", ProtocolType::Quic).has_value());
    ASSERT_EQ(fake.requests().size(), 1U);
    EXPECT_TRUE(fake.requests()[0].starts_with("POST /deep/api/resolveSession?sessionId=s&transport=QUIC HTTP/1.1\r\n"))
        << fake.requests()[0];
}

// ---- outcomes of a session lookup -----------------------------------------------------

struct OutcomeCase {
    // Also becomes part of the generated test name, for which googletest accepts only letters,
    // digits and underscores, and which must be unique within the suite.
    const char* name;
    FakeReply answer;
    std::string result;                // "route", "none", or the error's display text
    std::vector<std::string> metrics;  // after the response time
    std::vector<std::string> lines;    // after "INFO HTTP Response: …"

    // Googletest finds this by argument-dependent lookup and prints the row's name in place of a
    // raw byte dump of the struct.
    friend void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }
};

class LookupOutcome : public ResolverTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(LookupOutcome, CountsAndLogsItsRow) {
    const auto& c = GetParam();
    fake.answer(c.answer);
    const auto resolver = make(section());
    ASSERT_TRUE(resolver);
    // The session id matters to the FirstTime row: its metric expects Tenant=acme for acme-0-42,
    // and its log line repeats the whole id.
    const auto result = lookup(*resolver, std::nullopt, "acme-0-42");
    if (c.result == "route") {
        ASSERT_TRUE(result.has_value()) << result.error().display();
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->session_id, "srv-1");
    } else if (c.result == "none") {
        ASSERT_TRUE(result.has_value()) << result.error().display();
        EXPECT_FALSE(result->has_value());
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), c.result);
    }

    // Each row gets an answer from the server, so the response time is recorded whatever the
    // status, and comes before the outcome's counter. Calls that get no response lack this entry,
    // as the refused and silent cases show.
    std::vector<std::string> expected{"SessionResolverResponseTime ProtocolType=WebSocket"};
    expected.insert(expected.end(), c.metrics.begin(), c.metrics.end());
    EXPECT_EQ(emitted(), expected);

    const auto lines = resolver_lines();
    // Guards both lines[0] and begin() + 1 below, which need at least one element.
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("INFO HTTP Response: Response { url: \"https://127.0.0.1:")) << lines[0];
    std::vector<std::string> rest(lines.begin() + 1, lines.end());
    for (auto& line : rest) {
        // Cuts the variable detail so that rows can list fixed text: "INFO Resolver response: …"
        // becomes "INFO Resolver response:". A line without a colon and space, such as the
        // first-time message, is compared in full.
        if (const auto colon = line.find(": "); colon != std::string::npos) line.resize(colon + 1);  // before the form
    }
    EXPECT_EQ(rest, c.lines);
}

// Only a 200 has its body parsed. A 404 is a normal answer without a route, a 403 has its own
// error and counter, and the remaining statuses count as invalid, including 204 although it is a
// success code. TransportMismatch parses correctly and is rejected afterwards, which is why it
// still has the two response lines. For 599 the error shows a placeholder and not the server's own
// reason text.
INSTANTIATE_TEST_SUITE_P(
    Rows, LookupOutcome,
    ::testing::Values(OutcomeCase{"Valid",
                                  reply("HTTP/1.1 200 OK", kValidReply),
                                  "route",
                                  {"SessionResolverSuccessCount ProtocolType=WebSocket"},
                                  {"INFO Resolver response:", "DEBUG json Resolver response:"}},
                      OutcomeCase{"FirstTime",
                                  reply("HTTP/1.1 200 OK", kFirstTime),
                                  "route",
                                  {"SessionResolverSuccessCount ProtocolType=WebSocket",
                                   "SessionFirstTimeResolvedCount ProtocolType=WebSocket Tenant=acme"},
                                  {"INFO Resolver response:", "DEBUG json Resolver response:",
                                   "INFO Session acme-0-42 resolved for the first time."}},
                      OutcomeCase{"Invalid",
                                  reply("HTTP/1.1 200 OK", R"({"SessionId":"s"})"),
                                  "General Error: Unable to parse response",
                                  {"SessionResolverInvalidResponseCount ProtocolType=WebSocket"},
                                  {}},
                      OutcomeCase{"NotJson",
                                  reply("HTTP/1.1 200 OK", "<html>"),
                                  "General Error: Unable to parse response",
                                  {"SessionResolverInvalidResponseCount ProtocolType=WebSocket"},
                                  {}},
                      OutcomeCase{
                          "TransportMismatch",
                          reply("HTTP/1.1 200 OK",
                                R"({"SessionId":"s","TransportProtocol":"QUIC","OrbelServerEndpoint":"a","Port":1})"),
                          "General Error: Transports don't match: expected HTTP, received QUIC",
                          {"SessionResolverInvalidResponseCount ProtocolType=WebSocket"},
                          {"INFO Resolver response:", "DEBUG json Resolver response:"}},
                      OutcomeCase{"Forbidden",
                                  reply("HTTP/1.1 403 Forbidden"),
                                  "Resolver denied client connection",
                                  {"SessionResolverClientForbidden ProtocolType=WebSocket"},
                                  {}},
                      OutcomeCase{"NotFound",
                                  reply("HTTP/1.1 404 Not Found"),
                                  "none",
                                  {"SessionResolverNotFoundCount ProtocolType=WebSocket"},
                                  {}},
                      OutcomeCase{"NoContent",
                                  reply("HTTP/1.1 204 No Content"),
                                  "General Error: Unexpected status code: 204 No Content",
                                  {"SessionResolverInvalidResponseCount ProtocolType=WebSocket"},
                                  {}},
                      OutcomeCase{"Redirect",
                                  reply("HTTP/1.1 302 Found"),
                                  "General Error: Unexpected status code: 302 Found",
                                  {"SessionResolverInvalidResponseCount ProtocolType=WebSocket"},
                                  {}},
                      OutcomeCase{"ServerError",
                                  reply("HTTP/1.1 500 Internal Server Error"),
                                  "General Error: Unexpected status code: 500 Internal Server Error",
                                  {"SessionResolverInvalidResponseCount ProtocolType=WebSocket"},
                                  {}},
                      OutcomeCase{"UnknownStatus",
                                  reply("HTTP/1.1 599 Whatever"),
                                  "General Error: Unexpected status code: 599 <unknown status code>",
                                  {"SessionResolverInvalidResponseCount ProtocolType=WebSocket"},
                                  {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Checks the structured log event of a parsed reply: the first part compares the full field list,
// the second looks for the flag only.
TEST_F(ResolverTest, ReplyEventCarriesItsFieldsAndTheFlagOnlyWhenSent) {
    const auto resolver = make(section());
    ASSERT_TRUE(resolver);
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // Returns the fields of the last JSON line and then clears the capture. Without the clearing,
    // a second lookup that logged no event would appear to pass on the first one's fields.
    const auto json_fields = [this] {
        Fields out;
        for (const auto& line : logs.lines()) {
            if (line.target == "json") out = line.fields;
        }
        logs.clear();
        return out;
    };
    fake.answer(reply("HTTP/1.1 200 OK", R"({"SessionId":"srv-1","TransportProtocol":"HTTP","OrbelServerEndpoint":"a",)"
                                         R"("SecondaryOrbelEndpoints":["b"],"Port":8443})"));
    ASSERT_TRUE(lookup(*resolver, std::nullopt, "s").has_value());
    // The comparison covers order and length, so it also shows that first_time_session_resolved is
    // left out when the reply lacks it. The optional list appears in its wrapped form,
    // Some(["b"]).
    EXPECT_EQ(json_fields(), (Fields{{"transport_protocol", "HTTP"},
                                     {"orbel_server_endpoint", "a"},
                                     {"secondary_orbel_endpoints", R"(Some(["b"]))"},
                                     {"port", "8443"},
                                     {"resolver_response_session_id", "srv-1"}}));
    fake.answer(reply("HTTP/1.1 200 OK", kFirstTime));
    ASSERT_TRUE(lookup(*resolver, std::nullopt, "s").has_value());
    const Fields first_time = json_fields();
    EXPECT_NE(std::find(first_time.begin(), first_time.end(),
                        std::pair<std::string, std::string>{"first_time_session_resolved", "true"}),
              first_time.end());
}

TEST_F(ResolverTest, BodyOverTheCapIsInvalidAndItsConnectionClosed) {
    // Two MiB is 2097152 bytes, twice the 1048576 byte limit named in the expected error, so
    // reading has to stop before the body ends.
    const FakeReply huge = reply("HTTP/1.1 200 OK", std::string(2 * 1024 * 1024, ' '));
    fake.answer(huge);
    const auto resolver = make(section());
    ASSERT_TRUE(resolver);
    const auto result = lookup(*resolver, std::nullopt, "s");
    ASSERT_FALSE(result.has_value());
    // Needed to reach the cause: display() gives only "General Error: Unable to parse response",
    // while alternate() on the cause adds the detail about the size.
    const auto* general = std::get_if<errors::RoutingError::General>(&result.error().value);
    ASSERT_NE(general, nullptr);
    EXPECT_EQ(general->cause.alternate(), "Unable to parse response: body larger than 1048576 bytes");
    EXPECT_EQ(metrics.counter(Metric::SessionResolverInvalidResponseCount), 1U);
    // An HTTP/1.1 connection with an unread body cannot carry another request, because the
    // leftover bytes would be taken for the next response. The client has to close it and not keep
    // it for reuse.
    EXPECT_TRUE(fake.wait_for_closed(1));
}

TEST_F(ResolverTest, RefusedConnectionGivesTheFourLineCauseAndOnlyItsCounter) {
    const auto resolver = make(section(fmt::format("https://127.0.0.1:{}/api/", testing::closed_port())));
    ASSERT_TRUE(resolver);
    const auto result = lookup(*resolver, std::nullopt, "s", ProtocolType::Quic);
    ASSERT_FALSE(result.has_value());
    const std::string text = result.error().display();
    // The port differs from run to run, so only the text before it and the closing lines are
    // fixed. The four lines are the opening brace line, the context, the source and the closing
    // brace.
    EXPECT_TRUE(
        text.starts_with("Resolver connection error: Error {\n    context: \"Unable to reach service\",\n"
                         "    source: Connection(\"cannot connect to https://127.0.0.1:"))
        << text;
    EXPECT_TRUE(text.ends_with(",\n}")) << text;
    // The exact comparison also rules out a response time entry, since no response arrived. The
    // label is QUIC as passed in, not the HTTP transport used by the WebSocket lookups.
    EXPECT_EQ(emitted(), std::vector<std::string>{"SessionResolverConnectionErrorCount ProtocolType=QUIC"});
    EXPECT_TRUE(resolver_lines().empty());
}

// The server takes the request and never answers, so the time limit expires before a status line
// arrives. That counts as a connection error, unlike a limit that expires while the body is being
// read.
TEST_F(ResolverTest, SilentResolverEndsAtTheRequestTimeout) {
    FakeReply silent;
    silent.then = FakeReply::Then::Silence;
    fake.answer(silent);
    auto s = section();
    // Lowered from five seconds, as this test has to wait for the whole limit.
    s.max_request_duration = std::chrono::seconds(1);
    const auto resolver = make(s);
    ASSERT_TRUE(resolver);
    const auto result = lookup(*resolver, std::nullopt, "s");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().display().find("source: Timeout(\"timed out waiting for"), std::string::npos)
        << result.error().display();
    EXPECT_EQ(emitted(), std::vector<std::string>{"SessionResolverConnectionErrorCount ProtocolType=WebSocket"});
}

// Counterpart of the silent case: the status line and headers arrive, so the same one-second limit
// now produces an invalid reply and the invalid-response counter.
TEST_F(ResolverTest, StalledBodyIsAnInvalidReplyAtTheRequestTimeout) {
    FakeReply stalled = reply("HTTP/1.1 200 OK", kValidReply);
    stalled.body_mode = FakeReply::Body::Dripped;
    // Thirty seconds between pieces against a limit of one second means the body cannot complete
    // in time, even on a slow machine.
    stalled.drip_interval = std::chrono::seconds(30);
    fake.answer(stalled);
    auto s = section();
    s.max_request_duration = std::chrono::seconds(1);
    const auto resolver = make(s);
    ASSERT_TRUE(resolver);
    const auto result = lookup(*resolver, std::nullopt, "s");
    ASSERT_FALSE(result.has_value());
    const auto* general = std::get_if<errors::RoutingError::General>(&result.error().value);
    ASSERT_NE(general, nullptr) << result.error().display();
    EXPECT_TRUE(general->cause.alternate().starts_with("Unable to parse response: timed out reading body of https://"))
        << general->cause.alternate();
    EXPECT_EQ(metrics.counter(Metric::SessionResolverInvalidResponseCount), 1U);
}

TEST_F(ResolverTest, ResponsesThatAreNoHttpMeanAnUnreachableResolver) {
    // The first text looks like HTTP but has the status 099, below the lowest valid code of 100;
    // the second has no status line at all. Both carry their own blank line because Raw mode is
    // used to send them as written.
    for (const std::string raw : {"HTTP/1.1 099 X\r\n\r\n", "garbage\r\n\r\n"}) {
        FakeReply answer;
        answer.status_line = raw;
        answer.body_mode = FakeReply::Body::Raw;
        answer.then = FakeReply::Then::Close;
        fake.answer(answer);
        // emitted() is compared as a whole list, so the entry from the first round has to go
        // before the second.
        metrics.clear();
        const auto resolver = make(section());
        ASSERT_TRUE(resolver);
        const auto result = lookup(*resolver, std::nullopt, "s");
        ASSERT_FALSE(result.has_value()) << raw;
        EXPECT_TRUE(result.error().display().starts_with("Resolver connection error: Error {"))
            << result.error().display();
        EXPECT_EQ(emitted(), std::vector<std::string>{"SessionResolverConnectionErrorCount ProtocolType=WebSocket"});
    }
}

// lookup() leaves the extension data absent by default, which is what triggers the refusal once
// the section requires it.
TEST_F(ResolverTest, MissingExtensionDataIsRefusedBeforeAnyRequest) {
    auto s = section();
    s.extension_data_required = true;
    const auto resolver = make(s);
    ASSERT_TRUE(resolver);
    const auto result = lookup(*resolver, std::nullopt, "s");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "ORBEL extension data required but not present");
    // Counts connections and not requests, so even a handshake opened before the check would fail
    // the test.
    EXPECT_EQ(fake.connections(), 0U);
    EXPECT_TRUE(emitted().empty());
}

TEST_F(ResolverTest, UnreadableCaFileFailsTheBuild) {
    auto s = section();
    s.ca_file = "/nonexistent/ca.pem";
    // Calls create() directly because make() would record the expected failure as a test failure.
    // The error comes at creation, before a lookup is attempted.
    const auto created = Resolver::create(s);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().display(), "General Error: Unable to build http request");
}

// ---- notifications --------------------------------------------------------------------

TEST_F(ResolverTest, NotificationsOffOpenNoConnection) {
    const auto resolver = make(section());
    ASSERT_TRUE(resolver);
    // A disabled notification is reported as success, so callers need not check the setting first;
    // the DEBUG line is the only trace.
    EXPECT_TRUE(notify(*resolver, {"s", notification_events::LoginEventType::SuccessfulLogin, std::nullopt}));
    EXPECT_EQ(fake.connections(), 0U);
    EXPECT_EQ(resolver_lines(), std::vector<std::string>{"DEBUG Sending notification is disabled"});
}

// One resolver sends the same kind of event to a series of statuses. The listed 2xx codes count as
// delivered, in contrast to lookups, where 204 is an error; the redirects and the 404 fail with
// the status in the text.
TEST_F(ResolverTest, NotificationStatusDecidesTheOutcome) {
    auto s = section();
    s.send_login_notifications = true;
    const auto resolver = make(s);
    ASSERT_TRUE(resolver);
    struct Case {
        const char* status_line;
        std::string error;  // empty: success
    };
    const std::vector<Case> cases{
        {"HTTP/1.1 200 OK", ""},
        {"HTTP/1.1 201 Created", ""},
        {"HTTP/1.1 202 Accepted", ""},
        {"HTTP/1.1 204 No Content", ""},
        {"HTTP/1.1 302 Found", "Notification event failure with code: 302 Found"},
        {"HTTP/1.1 404 Not Found", "Notification event failure with code: 404 Not Found"},
        {"HTTP/1.1 307 Temporary Redirect", "Notification event failure with code: 307 Temporary Redirect"},
    };
    for (const auto& c : cases) {
        fake.answer(reply(c.status_line));
        // Requests add up over the loop, so the check is relative: one event must add exactly one
        // request, whatever its status.
        const auto before = fake.requests().size();
        const auto result = notify(*resolver, {"s", notification_events::LoginEventType::FailedLogin, std::nullopt});
        EXPECT_EQ(fake.requests().size(), before + 1) << c.status_line;  // never followed
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value()) << c.status_line << ": " << result.error().display();
        } else {
            ASSERT_FALSE(result.has_value()) << c.status_line;
            EXPECT_EQ(result.error().display(), "General Error: " + c.error);
        }
    }
    // The structured line shows an absent address as empty, not "na".
    bool seen = false;
    for (const auto& line : logs.lines()) {
        if (line.target != "json") continue;
        seen = true;
        EXPECT_NE(std::find(line.fields.begin(), line.fields.end(),
                            std::pair<std::string, std::string>{"client_ip_address", ""}),
                  line.fields.end());
    }
    EXPECT_TRUE(seen);
}

// ---- control conduit ------------------------------------------------------------------

TEST_F(ResolverTest, ConduitOutcomesNeverShowTheToken) {
    // The token travels in the request's query string, so an error or log line that prints the URL
    // would expose it. It contains only characters that percent-encoding leaves unchanged, so
    // searching for the literal text finds the encoded form too.
    const std::string token = "sekrit-token";
    struct Case {
        FakeReply answer;
        std::string result;  // "route", "none" or the display text
        Metric counter;
    };
    // A 403 is an ordinary unexpected status here, whereas a session lookup gives it an error and
    // a counter of its own.
    const std::vector<Case> cases{
        {reply("HTTP/1.1 200 OK", R"({"Endpoint":"A","Port":8443,"SecondaryEndpoints":["B"]})"), "route",
         Metric::ControlConduitResolverSuccessCount},
        {reply("HTTP/1.1 200 OK", R"({"Endpoint":"A"})"),
         "General Error: Unable to parse control conduit resolver response",
         Metric::ControlConduitResolverInvalidResponseCount},
        {reply("HTTP/1.1 404 Not Found"), "none", Metric::ControlConduitResolverNotFoundCount},
        {reply("HTTP/1.1 204 No Content"), "General Error: Unexpected status code: 204 No Content",
         Metric::ControlConduitResolverInvalidResponseCount},
        {reply("HTTP/1.1 403 Forbidden"), "General Error: Unexpected status code: 403 Forbidden",
         Metric::ControlConduitResolverInvalidResponseCount},
        {reply("HTTP/1.1 302 Found"), "General Error: Unexpected status code: 302 Found",
         Metric::ControlConduitResolverInvalidResponseCount},
    };
    const auto resolver = make(section());
    ASSERT_TRUE(resolver);
    for (const auto& c : cases) {
        fake.answer(c.answer);
        // Clears the metrics so that the counter check below means one in this round. The logs are
        // kept, so the closing loop covers all rounds.
        metrics.clear();
        const auto result = conduit(*resolver, "c-1", token);
        if (c.result == "route") {
            ASSERT_TRUE(result.has_value() && result->has_value()) << c.answer.status_line;
            // The main endpoint comes first, followed by the secondary ones in reply order: "A"
            // and ["B"] become A, B.
            EXPECT_EQ((*result)->hosts, (std::vector<std::string>{"A", "B"}));
        } else if (c.result == "none") {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_FALSE(result->has_value());
        } else {
            ASSERT_FALSE(result.has_value()) << c.answer.status_line;
            EXPECT_EQ(result.error().display(), c.result);
            // The debug form is searched as well as compared by display text, since it can reveal
            // nested causes that display() leaves out.
            EXPECT_EQ(result.error().debug().find(token), std::string::npos) << result.error().debug();
        }
        EXPECT_EQ(metrics.counter(c.counter), 1U) << c.answer.status_line;
        const auto records = metrics.records();
        ASSERT_FALSE(records.empty());
        // The response time is recorded before the outcome's counter, so it is the first record
        // after the clear.
        EXPECT_EQ(records.front().metric, Metric::ControlConduitResolverResponseTime);
        EXPECT_EQ(records.front().labels, (testing::RecordedLabels{{"ProtocolType", "HTTP"}}));
    }

    // An unreachable resolver: the client's failure text hides the query.
    const auto unreachable = make(section(fmt::format("https://127.0.0.1:{}/api/", testing::closed_port())));
    ASSERT_TRUE(unreachable);
    const auto result = conduit(*unreachable, "c-1", token);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display().find(token), std::string::npos) << result.error().display();
    // The metrics were last cleared in the final round above, which counted an invalid response,
    // so this one comes from the unreachable call.
    EXPECT_EQ(metrics.counter(Metric::ControlConduitResolverConnectionErrorCount), 1U);

    // Checks both forms of a line, the plain message and the JSON text, because a field missing
    // from the message could still appear in the JSON.
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.message.find(token), std::string::npos) << line.message;
        EXPECT_EQ(line.json.find(token), std::string::npos) << line.json;
    }
}

}  // namespace
}  // namespace kestrune::common::resolver

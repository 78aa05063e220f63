/*
 * Drives the resource handler against fake HTTPS servers on loopback and checks what the target
 * received, what the client gets back, and which logs and counters came of it. A request is either
 * decided at once or turned into a list of targets that are tried in order until one answers; the
 * answer's body is then relayed piece by piece. Some tests enter at that loop through run_targets,
 * others go through handle, or through its two steps start and finish, and the failure and
 * throttling replies are called directly. The fixture holds the io_context, the target server, the
 * metrics recorder and the log capture that its tests share.
 */
#include "http/proxy/http_resources/http_resources_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>

#include "common/tls/system_root_tls_certificates.hpp"
#include "support/closed_port.hpp"
#include "support/fake_https_server.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_files.hpp"

namespace kestrune::http::http_resources {
namespace {

using namespace std::chrono_literals;
using common::connection_peer::ConnectionPeer;
using common::http_client::SharedBytesRequest;
using common::logging::Level;
using common::metrics::HttpTargetType;
using common::metrics::Metric;
using errors::HttpProxyErrorKind;
using httprouter::HttpTarget;
using testing::FakeReply;

// Leaves the body mode and what follows the reply at FakeReply's defaults; tests that need chunks,
// stalls or early closes set those fields on the result.
FakeReply reply(std::string status_line, std::vector<std::pair<std::string, std::string>> headers = {},
                std::string body = {}) {
    FakeReply r;
    r.status_line = std::move(status_line);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

// The whole body of a relayed reply, read as the server's writer reads it.
boost::asio::awaitable<common::errors::Result<std::string>> drain(Reply* reply) {
    std::string body;
    for (;;) {
        auto chunk = co_await reply->body().next_chunk();
        // A failure part-way discards the pieces gathered so far, so a caller sees either the
        // complete body or the error.
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        // An empty optional, as opposed to an empty piece, marks the end of the body.
        if (!*chunk) co_return body;
        body += **chunk;
    }
}

// Each test gets a fresh fixture, so requests, connections, counters and log lines start from
// nothing in each one but add up within it.
class HttpResourcesHandlerTest : public ::testing::Test {
protected:
    // Loads the process-wide root certificates once, ahead of the first client that any test in
    // the suite builds.
    static void SetUpTestSuite() { (void)common::tls_root_certs::SystemRootTlsCertificates::process().init(); }

    // Without web_resources and a resolver the router has nowhere to send a request, which the
    // tests use to get the "not this handler's" outcome. Each call builds a new client, so
    // connections can be reused only between requests made through the same handler.
    std::shared_ptr<HttpResourcesHandler> handler(
        std::optional<std::string> web_resources, std::chrono::steady_clock::duration idle = 5s,
        std::shared_ptr<const common::resolver::Resolver> resolver = nullptr) {
        common::config::WebResourcesConfig section;
        // The client has to trust the fake target's own certificate authority, or the TLS
        // handshake with it would fail.
        section.ca_file = target.ca_file();
        section.http_establish_timeout = 5s;
        section.ciphers_tls = {common::config::CipherSuite::Tls13Aes128GcmSha256};
        section.supported_tls_versions = {common::config::TlsVersion::Tls13};
        auto client = common::http_client::HttpClientBuilder().connect_timeout(5s).hide_url_in_errors(true).build(
            common::config::tls_client_config(section));
        // EXPECT rather than ASSERT, because ASSERT macros return void and this function returns a
        // value.
        EXPECT_TRUE(client.has_value()) << client.error().alternate();
        httprouter::HttpRequestRouter::Parts router{
            .resolver = std::move(resolver),
            .url_processor =
                url_processor::UrlProcessor::with_web_url_path_regex_and_allowed_paths("/", std::nullopt).value(),
            .web_resources_url = std::nullopt,
            .control_conduit_enabled = false};
        if (web_resources) {
            // The base URL goes through the router's own normalisation, so tests can pass a plain
            // address such as one ending in /app.
            router.web_resources_url =
                httprouter::HttpRequestRouter::normalise_web_resources_url(boost::urls::url(*web_resources)).value();
        }
        // The same client fills the three slots, so the target type changes how a request is
        // handled but not how it connects.
        return std::make_shared<HttpResourcesHandler>(
            HttpResourcesHandler::Parts{.router = std::make_shared<httprouter::HttpRequestRouter>(std::move(router)),
                                        .clients = {*client, *client, *client},
                                        .target_idle_timeout = idle});
    }

    // Splits the target at the first question mark: "/p?a=1" gives path "/p" and query "a=1",
    // while "/p" leaves the query empty. The Host and User-Agent values are easy to recognise, so
    // a test can tell whether the client's own headers got through to the target.
    static SharedBytesRequest request(std::string method = "GET", std::string target = "/p?a=1",
                                      std::string body = {}) {
        IncomingRequest incoming;
        incoming.method = std::move(method);
        const auto query = target.find('?');
        incoming.path = target.substr(0, query);
        if (query != std::string::npos) incoming.query = target.substr(query + 1);
        incoming.headers.insert("Host", "gateway.example");
        incoming.headers.insert("User-Agent", "curl/8");
        // The body is a shared, constant buffer, so a later attempt can send the same bytes as the
        // first.
        incoming.body = std::make_shared<const std::vector<std::uint8_t>>(body.begin(), body.end());
        return HttpResourcesHandler::create_http_request(std::move(incoming)).value();
    }

    HttpTarget to(std::string url, HttpTargetType type = HttpTargetType::Orbel,
                  std::optional<std::string> extension = "ext") {
        return HttpTarget{boost::urls::url(url), std::move(extension), type};
    }

    // Blocks until the loop over the targets has finished, which is why the span can be a local.
    // The body of the reply has not been read by then; tests drain it with a further run_async on
    // the same io_context.
    auto run(const HttpResourcesHandler& h, SharedBytesRequest req, std::vector<HttpTarget> targets) {
        common::logging::Span span;
        return testing::run_async(io, h.run_targets(span, std::move(req), std::move(targets), peer));
    }

    // Declared first and therefore destroyed last, after the servers and recorders below it.
    boost::asio::io_context io;
    testing::FakeHttpsServer target;
    testing::FakeMetricsRecorder metrics;
    testing::LogCapture logs;
    // Behind a PROXY v2 balancer: X-Forwarded-For names the balancer, not the client.
    const ConnectionPeer peer{
        ConnectionPeer::PPv2Remote{{boost::asio::ip::make_address("192.0.2.7"), 4000}, [] {
                                       // The metadata's source is the client as the balancer
                                       // reported it. It differs from the connection's own
                                       // address, so a test can tell which of the two ended up in
                                       // X-Forwarded-For.
                                       ppv2_parser::Ppv2ProxiedConnection metadata{};
                                       metadata.source = {boost::asio::ip::make_address("203.0.113.9"), 5000};
                                       return metadata;
                                   }()}};
};

// Follows one request past a target that refuses the connection to one that answers. The target
// supplies the path and the request the query: target /t2/p?old=1 and request /p?a=1 go out as
// /t2/p?a=1.
TEST_F(HttpResourcesHandlerTest, RefusedTargetThenAnsweringOne) {
    target.answer(reply("HTTP/1.1 200 OK", {{"Content-Length", "2"}}, "ok"));
    // Nothing listens on this port, so the attempt fails while connecting and no request bytes are
    // sent.
    const std::string refused = fmt::format("https://127.0.0.1:{}/t1/p", testing::closed_port());
    auto answered = run(*handler(std::nullopt), request("POST", "/p?a=1", "body!"),
                        {to(refused + "?old=1"), to(target.url("/t2/p?old=1"))});
    ASSERT_TRUE(answered.has_value()) << answered.error().display();
    EXPECT_EQ(answered->second, HttpTargetType::Orbel);
    EXPECT_EQ(answered->first.result_int(), 200u);
    EXPECT_EQ(testing::run_async(io, drain(&answered->first)), "ok");

    // A single recorded request shows that the refused attempt never reached this server.
    ASSERT_EQ(target.requests().size(), 1u);
    const std::string sent = target.requests()[0];
    EXPECT_TRUE(sent.starts_with("POST /t2/p?a=1 HTTP/1.1\r\n")) << sent;
    // An Orbel target sees the gateway's own User-Agent, the address of the connecting peer, the
    // extension data of the chosen target, and the complete body after the blank line.
    for (const auto* line : {"User-Agent: ORBEL-gw/0.1.0\r\n", "X-Forwarded-For: 192.0.2.7\r\n",
                             "ORBEL-Extension-Data: ext\r\n", "\r\n\r\nbody!"}) {
        EXPECT_NE(sent.find(line), std::string::npos) << line;
    }
    // Searching for the values rather than the header names also catches a client Host or
    // User-Agent that was forwarded under another name.
    EXPECT_EQ(sent.find("gateway.example"), std::string::npos);
    EXPECT_EQ(sent.find("curl/8"), std::string::npos);

    const auto infos = logs.messages(Level::Info);
    // The log names the target with its own query, old=1, and not the a=1 that replaces it on the
    // wire. Attempts are counted from 1.
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Attempt 1: Routing request to " + refused + "?old=1"),
              infos.end());
    const auto warnings = logs.messages(Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    // Compared only up to the opening bracket, since what follows is the text of the connection
    // failure.
    EXPECT_TRUE(warnings[0].starts_with("Attempt 1: Request to " + refused +
                                        "?old=1 failed with error: HttpProxyError "
                                        "{ error_kind: Connection("))
        << warnings[0];
    // A failed attempt that a later target makes good is logged but not counted; the counter
    // belongs to the reply made when the whole request has failed.
    EXPECT_EQ(metrics.counter(Metric::TargetNetworkConnectionErrorCount), 0u);
}

// Requests to a ControlConduit target are also written as structured events, one for the request
// and one for its outcome on each attempt.
TEST_F(HttpResourcesHandlerTest, ControlConduitAttemptsAreLoggedAsEventsBeforeTheRewriting) {
    target.answer(reply("HTTP/1.1 201 Created", {{"Content-Length", "0"}}));
    const std::string refused = fmt::format("https://127.0.0.1:{}/api", testing::closed_port());
    auto answered = run(*handler(std::nullopt), request("POST", "/management"),
                        {to(refused, HttpTargetType::ControlConduit, std::nullopt),
                         to(target.url("/api"), HttpTargetType::ControlConduit, std::nullopt)});
    ASSERT_TRUE(answered.has_value()) << answered.error().display();
    // The conduit sees the client's own identity.
    EXPECT_NE(target.requests()[0].find("User-Agent: curl/8\r\n"), std::string::npos);

    std::vector<std::string> events;
    for (const auto& line : logs.lines()) {
        // The events share the capture with the ordinary log lines and are told apart by their log
        // target.
        if (line.target != "json") continue;
        std::map<std::string, std::string> fields(line.fields.begin(), line.fields.end());
        // Lookup by operator[] adds an empty entry for a missing field, so a line without this one
        // matches neither branch. The reference stays valid through the lookups below, because
        // inserting into a std::map moves no elements.
        const std::string& kind = fields["observability_event"];
        if (kind == "HttpRequest") {
            // The event lists the headers as they were before the forwarding header was added.
            EXPECT_EQ(fields["request_headers"].find("x-forwarded-for"), std::string::npos);
            events.push_back(kind + " " + fields["request_method"] + " " + fields["request_path"]);
        } else if (kind == "HttpResponse") {
            // An attempt's failure carries no target type of its own.
            if (fields.contains("error")) {
                EXPECT_EQ(fields["error"].find("http_target_type"), std::string::npos);
            }
            // 45 characters is exactly the length of "HttpProxyError[error_kind=(Connection error:
            // ", so the comparison stops just before the part that depends on the failure.
            events.push_back(kind + " " +
                             (fields.contains("error") ? fields["error"].substr(0, 45) : fields["status_code"]));
        }
    }
    // The order matters: the request and failure of the first attempt come before the request and
    // answer of the second. The path is already the target's /api although the client asked for
    // /management.
    EXPECT_EQ(events, (std::vector<std::string>{"HttpRequest POST /api",
                                                "HttpResponse HttpProxyError[error_kind=(Connection error: ",
                                                "HttpRequest POST /api", "HttpResponse 201 Created"}));
}

// Status codes do not steer the loop: a 503 or a redirect counts as an answer just like a 200, and
// a redirect is passed to the client instead of being followed.
TEST_F(HttpResourcesHandlerTest, AnyAnswerEndsTheLoopAndIsRelayedAsSent) {
    struct Case {
        FakeReply answer;
        unsigned status;
        std::vector<std::pair<std::string, std::string>> headers;  // expected on the reply
        bool chunked;
    };
    const std::vector<Case> cases = {
        {reply("HTTP/1.1 503 Service Unavailable", {{"Content-Length", "0"}}), 503, {{"Content-Length", "0"}}, false},
        {reply("HTTP/1.1 302 Found", {{"Location", "https://elsewhere.example/"}, {"Content-Length", "0"}}),
         302,
         {{"Location", "https://elsewhere.example/"}, {"Content-Length", "0"}},
         false},
        {[] {
             // The target's Connection header concerns only its own connection and is missing from
             // the expected reply, while X-Kept passes through.
             auto r = reply("HTTP/1.1 200 OK", {{"Connection", "keep-alive"}, {"X-Kept", "1"}}, "streamed");
             r.body_mode = FakeReply::Body::Chunked;
             return r;
         }(),
         200,
         {{"X-Kept", "1"}, {"Transfer-Encoding", "chunked"}},
         true},
    };
    const auto h = handler(std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        target.answer(c.answer);
        // The server's record grows from case to case, so each case measures its own increase.
        const auto before = target.requests().size();
        auto answered = run(*h, request(), {to(target.url("/a")), to(target.url("/b"))});
        ASSERT_TRUE(answered.has_value()) << answered.error().display();
        EXPECT_EQ(target.requests().size(), before + 1);  // the second target is never tried
        EXPECT_EQ(answered->first.result_int(), c.status);
        // Collects the complete header list in order, so that an added, lost, renamed or reordered
        // header fails the comparison.
        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& field : answered->first.base()) headers.emplace_back(field.name_string(), field.value());
        EXPECT_EQ(headers, c.headers);
        EXPECT_EQ(answered->first.chunked(), c.chunked);
        EXPECT_EQ(testing::run_async(io, drain(&answered->first)), c.answer.body);
    }
}

// Takes one piece and stops, which leaves the rest of the body unread. True only if a piece
// arrived: both an error and an immediate end of the body give false.
boost::asio::awaitable<bool> read_first_piece(Reply* reply) {
    auto chunk = co_await reply->body().next_chunk();
    co_return chunk&&* chunk;
}

// Keep-alive to the target: proxied requests one after the other share one connection to
// it, and only a response relayed to its end (or one that came whole) leaves its connection
// for the next; one whose relay stopped part-way, or that said Connection: close, does not.
TEST_F(HttpResourcesHandlerTest, ReusesATargetConnectionOnlyAfterAWholeResponse) {
    const std::string kib(1024, 'k');
    // The step that stops early needs a body that is still arriving after its first piece; 256 KiB
    // is far more than the 1 KiB used elsewhere.
    auto large = reply("HTTP/1.1 200 OK", {}, std::string(256 * 1024, 'L'));
    auto chunked = reply("HTTP/1.1 200 OK", {{"Connection", "keep-alive"}}, kib);
    chunked.body_mode = FakeReply::Body::Chunked;
    // The connection counts are running totals, so the steps depend on their order and a new one
    // shifts the numbers after it.
    struct Step {
        const char* name;
        FakeReply answer;
        bool relayed_whole;
        std::size_t connections;  // the target has seen after the step
    };
    // Five steps share the first connection. The fifth abandons its body, so the sixth has to open
    // the second; the seventh reuses that one but is told to close, so the eighth opens the third.
    const Step steps[] = {
        {"first 1 KiB", reply("HTTP/1.1 200 OK", {}, kib), true, 1},
        {"second 1 KiB", reply("HTTP/1.1 200 OK", {}, kib), true, 1},
        {"chunked", chunked, true, 1},
        {"large, whole", large, true, 1},
        {"large, relay stopped after its first piece", large, false, 1},
        {"after the stopped relay", reply("HTTP/1.1 200 OK", {}, kib), true, 2},
        {"connection: close", reply("HTTP/1.1 200 OK", {{"Connection", "close"}}, kib), true, 2},
        {"after the close", reply("HTTP/1.1 200 OK", {}, kib), true, 3},
    };
    // One handler serves all the steps, because a new one would bring its own client and start
    // without open connections.
    const auto h = handler(std::nullopt);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        target.answer(step.answer);
        {
            // The reply lives only inside this block, so an abandoned relay is destroyed before
            // the connections are counted and the next request starts.
            auto answered = run(*h, request(), {to(target.url("/r"))});
            ASSERT_TRUE(answered.has_value()) << answered.error().display();
            if (step.relayed_whole) {
                // A failed drain turns into the text "error", which matches no expected body and
                // so fails the check.
                EXPECT_EQ(testing::run_async(io, drain(&answered->first)).value_or("error"), step.answer.body);
            } else {
                EXPECT_TRUE(testing::run_async(io, read_first_piece(&answered->first)));
            }
        }
        EXPECT_EQ(target.connections(), step.connections);
    }
}

TEST_F(HttpResourcesHandlerTest, SilentOrStallingTargetIsCutAtTheIdleBound) {
    // Both targets silent after connecting: each attempt ends at the bound, the last
    // failure decides the reply.
    auto silent = reply("HTTP/1.1 200 OK");
    silent.then = FakeReply::Then::Silence;
    target.answer(silent);
    // The idle bound is cut from the default 5 s to 200 ms, so that the silent targets time out
    // quickly.
    const auto h = handler(std::nullopt, 200ms);
    // The two targets have different types, so the type on the returned error shows which attempt
    // it came from.
    auto failed = run(*h, request(), {to(target.url("/a")), to(target.url("/b"), HttpTargetType::StaticWebServer)});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(std::holds_alternative<HttpProxyErrorKind::Timeout>(failed.error().error_kind.value));
    EXPECT_EQ(failed.error().http_target_type, HttpTargetType::StaticWebServer);
    const auto reply_504 = HttpResourcesHandler::reply_for_failure({}, failed.error());
    ASSERT_TRUE(reply_504.has_value());
    EXPECT_EQ(reply_504->result_int(), 504u);
    // Two attempts timed out but the count is 1: it is raised by the failure reply just built,
    // once for the request. The warnings below are written once for each attempt.
    EXPECT_EQ(metrics.counter(Metric::TargetNetworkConnectionErrorCount), 1u);
    EXPECT_EQ(logs.messages(Level::Warn).size(), 2u);

    // A body that stops arriving aborts the relay instead of holding the client.
    auto dripped = reply("HTTP/1.1 200 OK", {{"Content-Length", "4"}}, "abcd");
    dripped.body_mode = FakeReply::Body::Dripped;
    // The pause between pieces is far above the 200 ms bound. The head still arrives in time, so
    // the run succeeds and the stall shows up only while the body is being drained.
    dripped.drip_interval = 5s;
    target.answer(dripped);
    auto answered = run(*h, request(), {to(target.url("/a"))});
    ASSERT_TRUE(answered.has_value()) << answered.error().display();
    const auto body = testing::run_async(io, drain(&answered->first));
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().display(), "target response body stalled");
}

TEST_F(HttpResourcesHandlerTest, FailuresThatMoveOnAndOnesThatEndTheLoop) {
    // A close before any answer moves on to the next target, which gets the same body.
    auto closed = reply("");
    closed.then = FakeReply::Then::CloseBeforeHead;
    // The replies are handed out in order: the first request is cut off without an answer and the
    // next gets the 204.
    target.answer(std::vector<FakeReply>{closed, reply("HTTP/1.1 204 No Content")});
    const auto h = handler(std::nullopt);
    auto answered = run(*h, request("POST", "/p", "same"), {to(target.url("/a")), to(target.url("/b"))});
    ASSERT_TRUE(answered.has_value()) << answered.error().display();
    EXPECT_EQ(answered->first.result_int(), 204u);
    // Front and back are the requests of the first and the last attempt; both must end in the
    // blank line and the same body, so the first attempt must not use the body up.
    ASSERT_GE(target.requests().size(), 2u);
    EXPECT_TRUE(target.requests().front().ends_with("\r\n\r\nsame"));
    EXPECT_TRUE(target.requests().back().ends_with("\r\n\r\nsame"));

    // No target at all is an internal failure.
    auto none = run(*h, request(), {});
    ASSERT_FALSE(none.has_value());
    // No target was tried, so the error carries no target type, unlike the one for the switched
    // protocol below.
    EXPECT_EQ(none.error().display(), "HttpProxyError[error_kind=(All target requests failed)]");

    // A target that switches protocols is no answer to relay.
    target.answer(reply("HTTP/1.1 101 Switching Protocols", {{"Upgrade", "h2c"}, {"Connection", "Upgrade"}}));
    auto switched = run(*h, request(), {to(target.url("/a"), HttpTargetType::ControlConduit)});
    ASSERT_FALSE(switched.has_value());
    EXPECT_EQ(switched.error().display(),
              "HttpProxyError[error_kind=(the target switched protocols (101)), http_target_type=(ControlConduit)]");

    // A head that is no HTTP, or one too large to hold, is a General failure (500).
    for (std::string head : {std::string("SPDY/9 200 OK\r\n\r\n"),
                             "HTTP/1.1 200 OK\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n"}) {
        // In raw mode the text stands as the complete head, with its line ends included, so it can
        // break the format or exceed the size a client accepts. The second head carries a header
        // value of 100 KiB.
        auto raw = reply(head);
        raw.body_mode = FakeReply::Body::Raw;
        raw.then = FakeReply::Then::Close;
        target.answer(raw);
        auto refused = run(*h, request(), {to(target.url("/a"))});
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(std::holds_alternative<HttpProxyErrorKind::General>(refused.error().error_kind.value))
            << refused.error().debug();
    }
}

// Maps each kind of failure to its status, its one log line and its counters, with no network
// involved.
TEST_F(HttpResourcesHandlerTest, FailureTable) {
    using common::errors::Error;
    struct Case {
        HttpProxyError error;
        std::optional<unsigned> status;  // none: not handled
        std::string log;
        std::vector<Metric> counters;  // each +1
    };
    // The log for General shows only the outer context M and not its cause C. A Redirect is
    // counted as a 3xx and not as a gateway error. A Rejection is logged but yields neither a
    // reply nor a counter, since the request is left to someone else.
    const std::vector<Case> cases = {
        {HttpProxyError(HttpProxyErrorKind::BadRequest{"b"}),
         400,
         "Bad request received: b",
         {Metric::ClientHttpRequestCount, Metric::GatewayHttpCode4XXCount}},
        {HttpProxyError(HttpProxyErrorKind::Connection{"c"}, HttpTargetType::Orbel),
         502,
         "Unable to connect: c",
         {Metric::TargetNetworkConnectionErrorCount, Metric::ClientHttpRequestCount, Metric::GatewayHttpCode5XXCount}},
        {HttpProxyError::general(Error("C").context("M")),
         500,
         "An unhandled error occurred: M.",
         {Metric::GatewayInternalErrorCount, Metric::ClientHttpRequestCount, Metric::GatewayHttpCode5XXCount}},
        {HttpProxyError(HttpProxyErrorKind::Redirect{"/app/"}),
         302,
         "Redirect required",
         {Metric::ClientHttpRequestCount, Metric::TargetHttpCode3xxCount}},
        {HttpProxyError(HttpProxyErrorKind::RouteNotFound{"S"}, HttpTargetType::Orbel),
         400,
         "Unable to find route: S",
         {Metric::ClientHttpRequestCount, Metric::GatewayHttpCode4XXCount}},
        {HttpProxyError(HttpProxyErrorKind::Timeout{"t"}),
         504,
         "Unable to connect (timeout): t",
         {Metric::TargetNetworkConnectionErrorCount, Metric::ClientHttpRequestCount, Metric::GatewayHttpCode5XXCount}},
        {HttpProxyError(HttpProxyErrorKind::Forbidden{"/x"}, HttpTargetType::StaticWebServer),
         403,
         "Resource forbidden: /x",
         {Metric::ClientHttpRequestCount, Metric::GatewayHttpCode4XXCount}},
        {HttpProxyError(HttpProxyErrorKind::Rejection{"r"}), std::nullopt, "Request rejected: r", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        // Both recorders last for the whole test, so without clearing them a case would also see
        // the records of those before it.
        metrics.clear();
        logs.clear();
        const auto made = HttpResourcesHandler::reply_for_failure({}, c.error);
        ASSERT_EQ(made.has_value(), c.status.has_value());
        // Comparing the full list also proves that nothing else was logged.
        EXPECT_EQ(logs.messages(), std::vector<std::string>{c.log});
        std::vector<Metric> counted;
        for (const auto& record : metrics.records()) {
            // Other kinds of metric records are passed over; the table speaks only of counters.
            if (record.op != testing::RecordedMetric::Op::IncrementCounter) continue;
            counted.push_back(record.metric);
            // The protocol label is always expected, and the target label follows it only when the
            // error knows its target. The comparison is by position, so their order counts.
            testing::RecordedLabels labels{{"ProtocolType", "HTTP"}};
            if (c.error.http_target_type) {
                labels.emplace_back("HttpTargetType", common::metrics::label_value(*c.error.http_target_type));
            }
            EXPECT_EQ(record.labels, labels);
        }
        // Checks the order of the increments as well as their number, so a counter raised twice
        // fails here.
        EXPECT_EQ(counted, c.counters);
        if (!made) continue;
        EXPECT_EQ(made->result_int(), *c.status);
        const bool redirect = *c.status == 302;
        // Equal begin and end iterators mean that there are no headers. Only the redirect may have
        // one, its Location.
        EXPECT_EQ(made->base().begin() == made->base().end(), !redirect);
        if (redirect) {
            EXPECT_EQ(made->base()["location"], "/app/");
        }
    }
}

// A session's resource path end to end: the resolver names the target session on this
// loopback target, whose answer is relayed; the resolver's refusals become the replies.
TEST_F(HttpResourcesHandlerTest, ResourcePathThroughTheResolver) {
    // A second fake server plays the resolver, while the fixture's target plays the machine that
    // the resolver names.
    testing::FakeHttpsServer resolver_server;
    common::config::ResolverConfig section;
    section.ca_file = resolver_server.ca_file();
    section.ciphers_tls = {common::config::CipherSuite::Tls13Aes128GcmSha256};
    section.supported_tls_versions = {common::config::TlsVersion::Tls13};
    section.http_establish_timeout = 5s;
    section.max_request_duration = 5s;
    section.url = boost::urls::url(resolver_server.url("/api/"));
    // Only the resolver is configured and no web resources URL, so the answer can come only by way
    // of the looked-up route.
    const auto h = handler(std::nullopt, 5s, common::resolver::Resolver::create(section).value());
    common::logging::Span span;
    auto handle = [&](std::vector<std::pair<std::string, std::string>> headers) {
        IncomingRequest incoming{.method = "GET",
                                 .path = "/resource/a/U0VTUw==/index.html",
                                 .query = {},
                                 .headers = {},
                                 .body = std::make_shared<const std::vector<std::uint8_t>>(),
                                 .version = 11};
        for (const auto& [name, value] : headers) incoming.headers.insert(name, value);
        return testing::run_async(io, h->handle(span, std::move(incoming), peer));
    };

    // The port is that of the fixture's target, which makes the route lead back to it. The
    // extension data and session id differ from the client's input, so the checks below can tell
    // where each value came from.
    auto json = reply("HTTP/1.1 200 OK", {{"content-type", "application/json"}},
                      fmt::format(R"({{"SessionId":"TGT","TransportProtocol":"HTTP","OrbelServerEndpoint":"127.0.0.1",)"
                                  R"("Port":{},"WebUrlPath":"/","ExtensionData":"route-ext"}})",
                                  target.port()));
    resolver_server.answer(json);
    target.answer(reply("HTTP/1.1 200 OK", {{"Content-Length", "2"}}, "ok"));
    auto served = handle({{"Host", "gateway.example"}, {"X-Forwarded-For", "198.51.100.1"}});
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->result_int(), 200u);
    ASSERT_EQ(target.requests().size(), 1u);
    const std::string sent = target.requests()[0];
    // The session part of the path is exchanged for the one the resolver named: U0VTUw== came in
    // and VEdU goes out, with the rest of the path unchanged.
    EXPECT_TRUE(sent.starts_with("GET /resource/a/VEdU/index.html HTTP/1.1\r\n")) << sent;
    // An X-Forwarded-For sent by the client is kept, and the address of the connecting peer is
    // appended after it.
    for (const auto* line : {"User-Agent: ORBEL-gw/0.1.0\r\n", "X-Forwarded-For: 198.51.100.1, 192.0.2.7\r\n",
                             "ORBEL-Extension-Data: route-ext\r\n"}) {
        EXPECT_NE(sent.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(sent.find("gateway.example"), std::string::npos);

    // A resolver that does not know the session makes it the client's error, 400; a resolver that
    // fails itself makes it the gateway's, 500. Either way handle returns a reply and not an empty
    // result.
    for (const auto& [answer, status] : std::vector<std::pair<FakeReply, unsigned>>{
             {reply("HTTP/1.1 404 Not Found"), 400}, {reply("HTTP/1.1 503 Service Unavailable"), 500}}) {
        resolver_server.answer(answer);
        auto refused = handle({});
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->result_int(), status);
    }
}

// The throttled reply is built without a request: it takes the address and the reason, logs both
// and answers 429.
TEST_F(HttpResourcesHandlerTest, ThrottledReply) {
    const auto made = HttpResourcesHandler::http_throttled({}, boost::asio::ip::make_address("203.0.113.9"),
                                                           common::errors::Error("Throttling Error: limit reached"));
    EXPECT_EQ(made.result_int(), 429u);
    EXPECT_EQ(logs.messages(Level::Warn),
              std::vector<std::string>{
                  "Incoming connection (from: 203.0.113.9) discarded by throttler: Throttling Error: limit reached"});
    std::vector<Metric> counted;
    for (const auto& record : metrics.records()) {
        if (record.op == testing::RecordedMetric::Op::IncrementCounter) counted.push_back(record.metric);
    }
    // The throttling counter comes first, followed by the two that a 4xx reply to a client request
    // raises anyway.
    EXPECT_EQ(counted, (std::vector<Metric>{Metric::ConnectionThrottledCount, Metric::ClientHttpRequestCount,
                                            Metric::GatewayHttpCode4XXCount}));
}

TEST_F(HttpResourcesHandlerTest, HandleRoutesRelaysAndCounts) {
    target.answer(reply("HTTP/1.1 200 OK", {{"Content-Length", "5"}}, "hello"));
    common::logging::Span span;
    // The base path /app goes in front of the request's path, so /p/index.html is fetched as
    // /app/p/index.html with its query unchanged.
    const auto h = handler(target.url("/app"));
    auto handle = [&](std::string method, std::string path, std::string query) {
        IncomingRequest incoming{.method = std::move(method),
                                 .path = std::move(path),
                                 .query = std::move(query),
                                 .headers = {},
                                 .body = std::make_shared<const std::vector<std::uint8_t>>(),
                                 .version = 11};
        return testing::run_async(io, h->handle(span, std::move(incoming), peer));
    };

    auto served = handle("GET", "/p/index.html", "a=1&b=2");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->result_int(), 200u);
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_TRUE(target.requests()[0].starts_with("GET /app/p/index.html?a=1&b=2 HTTP/1.1\r\n"));
    EXPECT_EQ(metrics.counter(Metric::TargetHttpCode2xxCount), 1u);

    // Drops the counts of the served request, so the zero below speaks for OPTIONS alone.
    metrics.clear();
    auto options = handle("OPTIONS", "/p", "");
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->result_int(), 200u);
    // OPTIONS gets its 200 without being counted as a client request.
    EXPECT_EQ(metrics.counter(Metric::ClientHttpRequestCount), 0u);

    // A space cannot stand in a request target, so the handler answers 400 itself.
    auto unbuildable = handle("GET", "/p q", "");
    ASSERT_TRUE(unbuildable.has_value());
    EXPECT_EQ(unbuildable->result_int(), 400u);

    // The handler is a local of the coroutine and so outlives the awaited call. The lambda holding
    // the captures is a temporary that lasts until the end of this statement, by which time
    // run_async has returned.
    auto rejected = testing::run_async(io, [&]() -> boost::asio::awaitable<std::optional<Reply>> {
        const auto bare = handler(std::nullopt);
        IncomingRequest incoming{.method = "GET", .path = "/x", .query = {}, .headers = {}, .body = {}, .version = 11};
        co_return co_await bare->handle(span, std::move(incoming), peer);
    }());
    // An empty result means that no route applies and the request is not this handler's; it
    // differs from an error reply, which would have a value.
    EXPECT_FALSE(rejected.has_value());
}

// What needs no waiting is decided by the first step, with the same outcome as the whole
// handling, and leaves the request's headers where they were; only a request with targets
// is left to the second.
TEST_F(HttpResourcesHandlerTest, StartDecidesWhatNeedsNoWaiting) {
    target.answer(reply("HTTP/1.1 200 OK", {{"Content-Length", "5"}}, "hello"));
    common::logging::Span span;
    const auto proxying = handler(target.url("/app"));
    const auto bare = handler(std::nullopt);
    // The handler is part of the case because the same kind of request can be proxied by one and
    // be nobody's for the other.
    struct Case {
        std::shared_ptr<HttpResourcesHandler> handler;
        std::string method;
        std::string path;
        bool decided;
        std::optional<unsigned> status;  // of a decided reply; none: not this handler's
    };
    // The undecided case comes last, so the request count checked after it also shows that none of
    // the decided ones reached the target.
    const Case cases[] = {
        {proxying, "OPTIONS", "/p", true, 200u},
        {proxying, "GET", "/p q", true, 400u},
        {proxying, "GET", "/resource/a/!!!!/x", true, 400u},
        {bare, "GET", "/x", true, std::nullopt},
        {proxying, "GET", "/p/index.html", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        IncomingRequest incoming{.method = c.method,
                                 .path = c.path,
                                 .query = {},
                                 .headers = {},
                                 .body = std::make_shared<const std::vector<std::uint8_t>>(),
                                 .version = 11};
        incoming.headers.insert("x-lent", "1");
        // start works on a view of the request, so incoming has to stay alive while the result is
        // in use.
        auto started = c.handler->start(span, incoming.view(), peer);
        // The result is a variant: an optional reply when the matter is settled, where empty means
        // not this handler's, or a Handling to be passed on to finish.
        auto* decided = std::get_if<std::optional<Reply>>(&started);
        ASSERT_EQ(decided != nullptr, c.decided);
        if (decided) {
            EXPECT_EQ(incoming.headers["x-lent"], "1");
            ASSERT_EQ(decided->has_value(), c.status.has_value());
            if (c.status) {
                EXPECT_EQ((*decided)->result_int(), *c.status);
            }
            continue;
        }
        auto& handling = std::get<HttpResourcesHandler::Handling>(started);
        // The Handling is moved in, so it serves for one finish only.
        const auto finished = testing::run_async(io, c.handler->finish(span, std::move(handling)));
        ASSERT_TRUE(finished.has_value());
        EXPECT_EQ(finished->result_int(), 200u);
        ASSERT_EQ(target.requests().size(), 1u);
        EXPECT_TRUE(target.requests()[0].starts_with("GET /app/p/index.html HTTP/1.1\r\n"));
        // The client's header reaches the target by way of the Handling, although start was given
        // only a view.
        EXPECT_NE(target.requests()[0].find("x-lent: 1\r\n"), std::string::npos);
    }
}

// The target sent on is refused exactly when it is no origin form, whether the plain bytes
// of a common path decide it at once or the full parser has to look.
TEST_F(HttpResourcesHandlerTest, RefusesATargetExactlyWhenItIsNoOriginForm) {
    common::logging::Span span;
    // With no route configured, an accepted target ends as an empty result and a refused one as a
    // 400. Both are decided by start, so nothing has to be sent.
    const auto bare = handler(std::nullopt);
    // The rows mix plain characters, valid and broken percent escapes, characters that need
    // escaping, bytes outside printable ASCII, and paths that are empty or lack the leading slash.
    const std::pair<std::string, std::string> targets[] = {
        {"/a:b@c!$&'()*+,;=-._~/Z9", "q=/?:@!$&'()*+,;="},
        {"//double//slash/", ""},
        {"/p", "x?y/z"},
        {"/%41%2f", "a=%20"},
        {"/%zz", ""},
        {"/p", "a=%2"},
        {"/p q", ""},
        {"/p", "a b"},
        {"/p#f", ""},
        {"/p\"q", ""},
        {"/[x]", ""},
        {"/\x7f", ""},
        {"/caf\xc3\xa9", ""},
        {"", ""},
        {"relative", ""},
    };
    for (const auto& [path, query] : targets) {
        // Joined the way the target is sent, with a question mark only if there is a query.
        const std::string whole = query.empty() ? path : path + "?" + query;
        SCOPED_TRACE(whole);
        IncomingRequest incoming{
            .method = "GET", .path = path, .query = query, .headers = {}, .body = {}, .version = 11};
        auto started = bare->start(span, incoming.view(), peer);
        auto* decided = std::get_if<std::optional<Reply>>(&started);
        ASSERT_NE(decided, nullptr);
        const bool refused = decided->has_value() && (*decided)->result_int() == 400u;
        // Boost's parser gives the expected verdict, which is why the table has no column for it.
        EXPECT_EQ(refused, !boost::urls::parse_origin_form(whole).has_value());
    }
}

}  // namespace
}  // namespace kestrune::http::http_resources

namespace kestrune::http::http_resources {
namespace {

// Gives one section at a time an unusable CA file. None of the sections sets anything but that
// file, yet each makes create fail, so no client's construction is put off until its target is
// needed.
TEST(HttpResourcesHandlerCreateTest, EveryClientIsBuiltEvenForATargetThatIsOff) {
    (void)common::tls_root_certs::SystemRootTlsCertificates::process().init();
    testing::TempDir dir;
    // The certificate markers are right but the content between them is not base64, so the file
    // can be read and fails only when it is decoded.
    testing::write_file(dir / "bad.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    constexpr std::string_view kResolver = "[resolver]\nurl = \"https://resolver.example/api\"\n";
    struct Case {
        std::string section;  // with the bad CA file
        std::string error;    // empty: built
    };
    // The empty section is the control case: it shows that the bare configuration builds, so the
    // other failures come from the CA file alone.
    const std::vector<Case> cases = {
        {"", ""},
        {"orbel", "Unable to build client http request for orbel target"},
        {"web-resources", "Unable to build client http request for webserver target"},
        {"control-conduit", "Unable to build client http request for control conduit target"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        std::string text = fmt::format("[gateway]\n{}", kResolver);
        if (!c.section.empty()) text += fmt::format("[{}]\nca-file = \"{}\"\n", c.section, (dir / "bad.pem").string());
        const auto config = common::config::Config::parse_from_str(text);
        // Parsing has to succeed, which proves that the bad file is noticed by create and not by
        // the configuration.
        ASSERT_TRUE(config.has_value()) << config.error().alternate();
        const auto created = HttpResourcesHandler::create(**config);
        if (c.error.empty()) {
            EXPECT_TRUE(created.has_value()) << created.error().alternate();
        } else {
            ASSERT_FALSE(created.has_value());
            // Display gives only the outer context, which names the client that could not be
            // built, and leaves out the cause beneath it.
            EXPECT_EQ(created.error().display(), c.error);
        }
    }
}

}  // namespace
}  // namespace kestrune::http::http_resources

/*
 * Checks the client that lists sessions waiting to be closed and confirms their closure, using a
 * local fake HTTPS server. Tests build the client from a validated config section, set the
 * server's reply, run one call to completion, then compare the result with the recorded metrics. A
 * call that gets a response records a response time and one outcome counter; a call that gets none
 * records only the error counter. The body builder and the reply parser are also tested directly,
 * without a server.
 */
#include "common/services/close_connection/close_connection_api.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "common/config/raw/config_raw.hpp"
#include "common/tls/system_root_tls_certificates.hpp"
#include "support/fake_https_server.hpp"
#include "support/fake_metrics_recorder.hpp"
#include "support/run_async.hpp"

namespace kestrune::common::close_connection::api {
namespace {

namespace asio = boost::asio;
using metrics::Metric;
using testing::FakeHttpsServer;
using testing::FakeMetricsRecorder;
using testing::FakeReply;
using testing::RecordedMetric;
using testing::run_async;

// Goes through the raw config's validation and does not fill the section by hand, so the tests
// start from values the validation accepts. Tests that need a special value change the returned
// section afterwards.
config::CloseConnectionConfig section_for(const std::string& url, const std::string& ca_file) {
    config::raw::CloseConnectionRaw raw;
    raw.url = url;
    raw.ca_file = ca_file;
    raw.http_establish_timeout = 5;
    raw.max_request_duration = 5;
    auto section = config::raw::CloseConnectionRaw::validate(std::move(raw));
    if (!section) ADD_FAILURE() << section.error().debug();
    return std::move(*section);
}

// Sets no content-type header, even for JSON bodies, so the listing cases depend on the body's
// bytes and the status alone.
FakeReply reply(std::string status_line, std::string body = "") {
    FakeReply r;
    r.status_line = std::move(status_line);
    r.body = std::move(body);
    return r;
}

// Counts samples and ignores their values, because measured durations differ between runs.
// Checking the operation keeps other kinds of record for the same metric out of the count.
std::size_t histogram_samples(const FakeMetricsRecorder& recorder, Metric metric) {
    std::size_t n = 0;
    for (const auto& record : recorder.records()) {
        if (record.op == RecordedMetric::Op::RecordHistogram && record.metric == metric) ++n;
    }
    return n;
}

class CloseConnectionApiTest : public ::testing::Test {
protected:
    // Strict TLS clients build their store over the process's system roots, loaded once.
    static void SetUpTestSuite() { (void)tls_root_certs::SystemRootTlsCertificates::process().init(); }

    // The default path has no trailing slash, while some tests pass "/api/" themselves; the client
    // has to append its endpoint names correctly to both.
    CloseConnectionApi make_api(const std::string& path_and_query = "/api") {
        auto api = CloseConnectionApi::create(section_for(server.url(path_and_query), server.ca_file().string()));
        if (!api) ADD_FAILURE() << api.error().debug();
        return std::move(*api);
    }

    asio::io_context io;
    FakeHttpsServer server;
    FakeMetricsRecorder recorder;
    logging::Span span;
};

TEST_F(CloseConnectionApiTest, SendsBothCallsBelowTheBasePathWithTheirHeadersInOrder) {
    // One reply serves both calls: the listing needs this JSON, and the confirmation looks only at
    // the 200.
    server.answer(reply("HTTP/1.1 200 OK", R"({"SessionIds":[]})"));
    // The query must vanish and a slash must be inserted, so /api?dropped=1 turns into
    // /api/listPendingCloseConnections.
    const auto api = make_api("/api?dropped=1");
    ASSERT_TRUE(run_async(io, api.list_session_ids(span)).has_value());
    const std::string id = "s-1";
    ASSERT_TRUE(run_async(io, api.confirm_connection_closure(id, span)).has_value());

    const std::string host = "host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The GET ends after the accept header, with no content type or length, as it has no body.
    EXPECT_EQ(requests[0], "GET /api/listPendingCloseConnections HTTP/1.1\r\n" + host +
                               "accept: application/json\r\n"
                               "\r\n");
    // Header order is part of the comparison: content-type precedes accept here. The length 22 is
    // the 17 bytes of fixed JSON around the id plus "s-1" with its quotes, 5 bytes.
    EXPECT_EQ(requests[1], "POST /api/confirmConnectionClosure HTTP/1.1\r\n" + host +
                               "content-type: application/json\r\n"
                               "accept: application/json\r\n"
                               "content-length: 22\r\n"
                               "\r\n"
                               R"({"SessionIds":["s-1"]})");
}

TEST_F(CloseConnectionApiTest, ListingRepliesAndTheirOutcomes) {
    struct Case {
        const char* name;
        FakeReply answer;
        std::optional<std::set<std::string>> ids;  // none: an error
        // Only the start is compared, because the parser's own detail follows "Unable to parse
        // response: ".
        std::string error;                         // its text (the chain, ": "-joined), a prefix
        Metric counted;
    };
    const Metric ok = Metric::ListPendingCloseConnectionsSuccessCount;
    const Metric invalid = Metric::ListPendingCloseConnectionsInvalidResponseCount;
    using Ids = std::set<std::string>;
    // Repeated ids collapse because the result is a set, and unknown keys are ignored. The object
    // may also come as an array holding exactly one list, so [["a","b"]] is accepted and
    // [["a"],["b"]] is not. A repeated SessionIds key is refused; the last one does not win. The
    // oversized body is one byte past kMaxListingBytes.
    const std::vector<Case> cases = {
        {"empty", reply("HTTP/1.1 200 OK", R"({"SessionIds": []})"), Ids{}, "", ok},
        {"duplicates", reply("HTTP/1.1 200 OK", R"({"SessionIds": ["a", "a", "b"]})"), Ids{"a", "b"}, "", ok},
        {"other keys", reply("HTTP/1.1 200 OK", R"({"SessionIds": ["a"], "Other": 1})"), Ids{"a"}, "", ok},
        {"array form", reply("HTTP/1.1 200 OK", R"([["a", "b"]])"), Ids{"a", "b"}, "", ok},
        {"no key", reply("HTTP/1.1 200 OK", "{}"), std::nullopt, "Unable to parse response: ", invalid},
        {"key twice", reply("HTTP/1.1 200 OK", R"({"SessionIds":["a"],"SessionIds":["b"]})"), std::nullopt,
         "Unable to parse response: ", invalid},
        {"not a text", reply("HTTP/1.1 200 OK", R"({"SessionIds":[1]})"), std::nullopt,
         "Unable to parse response: ", invalid},
        {"not a list", reply("HTTP/1.1 200 OK", R"({"SessionIds":"a"})"), std::nullopt,
         "Unable to parse response: ", invalid},
        {"two lists", reply("HTTP/1.1 200 OK", R"([["a"],["b"]])"), std::nullopt,
         "Unable to parse response: ", invalid},
        {"trailing text", reply("HTTP/1.1 200 OK", R"({"SessionIds":[]} x)"), std::nullopt,
         "Unable to parse response: ", invalid},
        {"empty body", reply("HTTP/1.1 200 OK"), std::nullopt, "Unable to parse response: ", invalid},
        {"over the cap", reply("HTTP/1.1 200 OK", std::string(kMaxListingBytes + 1, ' ')), std::nullopt,
         "Unable to parse response: ", invalid},
        {"204", reply("HTTP/1.1 204 No Content"), std::nullopt, "Unexpected status code: 204 No Content", invalid},
        {"302", reply("HTTP/1.1 302 Found"), std::nullopt, "Unexpected status code: 302 Found", invalid},
        {"503", reply("HTTP/1.1 503 Service Unavailable"), std::nullopt,
         "Unexpected status code: 503 Service Unavailable", invalid},
    };
    const auto api = make_api();
    for (const auto& c : cases) {
        // Adds the row's name to failures raised inside this round, which the shared assertion
        // lines could not tell apart.
        SCOPED_TRACE(c.name);
        // One client and one recorder serve all rows, so the counts must restart for each.
        recorder.clear();
        server.answer(c.answer);
        const auto listed = run_async(io, api.list_session_ids(span));
        if (c.ids) {
            ASSERT_TRUE(listed.has_value()) << listed.error().alternate();
            EXPECT_EQ(listed->session_ids, *c.ids);
        } else {
            ASSERT_FALSE(listed.has_value());
            EXPECT_TRUE(listed.error().alternate().starts_with(c.error)) << listed.error().alternate();
        }
        // Checks all three counters, so a reply counted twice or under two outcomes fails. For the
        // 204 row the invalid counter must be 1 and the other two 0.
        for (const Metric m : {ok, invalid, Metric::ListPendingCloseConnectionsErrorCount}) {
            EXPECT_EQ(recorder.counter(m), m == c.counted ? 1u : 0u) << metrics::name(m);
        }
        // The time is recorded once for rejected replies too, since a response did arrive.
        EXPECT_EQ(histogram_samples(recorder, Metric::ListPendingCloseConnectionsResponseTime), 1u);
    }
}

TEST_F(CloseConnectionApiTest, ARefusedConnectionCountsAnErrorAndNoResponseTime) {
    std::string url;
    {
        // The inner scope destroys this server before the call, which leaves an address where
        // nothing listens and the connection is refused.
        FakeHttpsServer gone;
        url = gone.url("/api/");
    }
    // Creation needs a readable CA file, so it comes from the server that is still alive.
    auto api = CloseConnectionApi::create(section_for(url, server.ca_file().string()));
    ASSERT_TRUE(api.has_value());
    const auto listed = run_async(io, api->list_session_ids(span));
    ASSERT_FALSE(listed.has_value());
    EXPECT_TRUE(listed.error().display().starts_with("Connection Error: ")) << listed.error().display();
    EXPECT_EQ(recorder.counter(Metric::ListPendingCloseConnectionsErrorCount), 1u);
    EXPECT_EQ(recorder.counter(Metric::ListPendingCloseConnectionsInvalidResponseCount), 0u);
    EXPECT_EQ(histogram_samples(recorder, Metric::ListPendingCloseConnectionsResponseTime), 0u);
}

TEST_F(CloseConnectionApiTest, ASilentServiceTimesOutAsAnErrorWithoutAResponseTime) {
    FakeReply silent;
    silent.then = FakeReply::Then::Silence;
    server.answer(silent);
    auto section = section_for(server.url("/api/"), server.ca_file().string());
    // Set directly on the validated section, and before create(), to shorten the wait from the
    // usual limit to one second.
    section.max_request_duration = std::chrono::seconds(1);
    auto api = CloseConnectionApi::create(section);
    ASSERT_TRUE(api.has_value());
    const auto listed = run_async(io, api->list_session_ids(span));
    ASSERT_FALSE(listed.has_value());
    // A timeout has its own error text but shares the error counter with a refused connection, so
    // metrics alone cannot tell the two apart.
    EXPECT_TRUE(listed.error().display().starts_with("Timeout Error: ")) << listed.error().display();
    EXPECT_EQ(recorder.counter(Metric::ListPendingCloseConnectionsErrorCount), 1u);
    EXPECT_EQ(histogram_samples(recorder, Metric::ListPendingCloseConnectionsResponseTime), 0u);
}

TEST_F(CloseConnectionApiTest, OnlyA200ConfirmsAClosure) {
    const auto api = make_api();
    const std::string id = "s-1";
    // The body is not JSON, which shows that a confirmation ignores it and judges by the status
    // only.
    server.answer(reply("HTTP/1.1 200 OK", "whatever"));
    EXPECT_TRUE(run_async(io, api.confirm_connection_closure(id, span)).has_value());
    EXPECT_EQ(recorder.counter(Metric::ConfirmConnectionClosureSuccessCount), 1u);

    // Any success code other than 200 might look acceptable; 201 is refused and counted as an
    // invalid response.
    server.answer(reply("HTTP/1.1 201 Created"));
    const auto confirmed = run_async(io, api.confirm_connection_closure(id, span));
    ASSERT_FALSE(confirmed.has_value());
    EXPECT_EQ(confirmed.error().display(), "Unexpected status code: 201 Created");
    EXPECT_EQ(recorder.counter(Metric::ConfirmConnectionClosureInvalidResponseCount), 1u);
    // The recorder is not cleared between the two calls, so two samples means one for each,
    // accepted or not.
    EXPECT_EQ(histogram_samples(recorder, Metric::ConfirmConnectionClosureResponseTime), 2u);
}

TEST_F(CloseConnectionApiTest, AnUnreadableCaFileFailsTheBuild) {
    auto section = section_for(server.url("/api/"), server.ca_file().string());
    // Replaced after validation, so the missing file is first met by create(), which reports it
    // before a request is attempted.
    section.ca_file = server.ca_file().string() + ".missing";
    const auto api = CloseConnectionApi::create(section);
    ASSERT_FALSE(api.has_value());
    EXPECT_EQ(api.error().display(), "Unable to build http request");
}

// Ids come from outside and go back out: each stays one JSON string whatever it holds.
TEST(ConfirmationBody, EscapesEveryIdIntoOneJsonString) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"s-1", R"({"SessionIds":["s-1"]})"},
        {"", R"({"SessionIds":[""]})"},
        {"a\"b\\c", R"({"SessionIds":["a\"b\\c"]})"},
        {std::string("\n\x01", 2), R"({"SessionIds":["\n\u0001"]})"},
    };
    for (const auto& [id, body] : cases) EXPECT_EQ(confirmation_body(id), body);
    // Sends an id of 65536 characters through the builder and back through the listing parser,
    // which accepts the same JSON shape. Getting the one id back unchanged shows that its length
    // causes no cut or split.
    const std::string long_id(64 * 1024, 'x');
    const auto reparsed = parse_list_reply(confirmation_body(long_id));
    ASSERT_TRUE(reparsed.has_value());
    EXPECT_EQ(reparsed->session_ids, std::set<std::string>{long_id});
}

}  // namespace
}  // namespace kestrune::common::close_connection::api

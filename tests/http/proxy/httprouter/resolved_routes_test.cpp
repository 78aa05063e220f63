// The router's branches that ask the session resolver, against a loopback resolver.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/config/config.hpp"
#include "common/tls/system_root_tls_certificates.hpp"
#include "http/proxy/httprouter/http_request_router.hpp"
#include "support/fake_https_server.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace kestrune::http::httprouter {
namespace {

using namespace std::chrono_literals;
using common::metrics::HttpTargetType;
using testing::FakeReply;

// The content-type header is added only when there is a body, so a bare status reply such as the
// 404 and 500 rows carries no headers of its own.
FakeReply json(std::string status_line, std::string body = {}) {
    FakeReply r;
    r.status_line = std::move(status_line);
    r.body = std::move(body);
    if (!r.body.empty()) r.headers.emplace_back("content-type", "application/json");
    return r;
}

class ResolvedRoutesTest : public ::testing::Test {
protected:
    // Runs once, before the first fixture object exists, and so before the routing member's
    // initialiser creates a resolver client. The result is dropped on purpose, since no test here
    // looks at it.
    static void SetUpTestSuite() { (void)common::tls_root_certs::SystemRootTlsCertificates::process().init(); }

    // Builds a router whose resolver client points at the loopback server: that server's CA file
    // is the configured trust root and its address gives the base URL. It reads the resolver
    // member, which must therefore already be constructed.
    std::shared_ptr<HttpRequestRouter> router() {
        common::config::ResolverConfig section;
        section.ca_file = resolver.ca_file();
        section.ciphers_tls = {common::config::CipherSuite::Tls13Aes128GcmSha256};
        section.supported_tls_versions = {common::config::TlsVersion::Tls13};
        section.http_establish_timeout = 5s;
        section.max_request_duration = 5s;
        section.url = boost::urls::url(resolver.url("/api/"));
        auto created = common::resolver::Resolver::create(section);
        EXPECT_TRUE(created.has_value());
        return std::make_shared<HttpRequestRouter>(HttpRequestRouter::Parts{
            .resolver = *created,
            .url_processor =
                url_processor::UrlProcessor::with_web_url_path_regex_and_allowed_paths("/", std::nullopt).value(),
            .web_resources_url = std::nullopt,
            .control_conduit_enabled = true});
    }

    // Sends one request through the router and blocks until the coroutine finishes on the
    // fixture's io context. It returns the target list or the error and connects to no target, so
    // invented host names like h1 are enough.
    ProxyResult<std::vector<HttpTarget>> route(std::string method, std::string path,
                                               std::vector<std::pair<std::string, std::string>> headers = {}) {
        RouteRequest request{peer, std::move(method), std::move(path), std::nullopt, {}};
        for (const auto& [name, value] : headers) request.headers.insert(name, value);
        common::logging::Span span;
        return testing::run_async(io, routing->route_request(span, std::move(request)));
    }

    testing::FakeHttpsServer resolver;
    testing::LogCapture logs;
    boost::asio::io_context io;
    // Members are initialised in declaration order and router() reads resolver, so this must stay
    // below it. It also sits below logs, so the capture is already running while the router is
    // built.
    std::shared_ptr<HttpRequestRouter> routing = router();
    const common::connection_peer::ConnectionPeer peer{
        common::connection_peer::ConnectionPeer::Direct{{boost::asio::ip::make_address("192.0.2.7"), 4000}}};
};

// "SESS" is U0VTUw== in base64, "TGT" VEdU.
TEST_F(ResolvedRoutesTest, ResourcePathGoesToEveryHostOfTheTargetSession) {
    // The reply names another session than the one asked for, TGT instead of SESS, so a target
    // path that still carried the original id would show up. The secondary endpoint is an IPv6
    // literal to exercise URL bracketing.
    resolver.answer(json("HTTP/1.1 200 OK",
                         R"({"SessionId":"TGT","TransportProtocol":"HTTP","OrbelServerEndpoint":"h1",)"
                         R"("SecondaryOrbelEndpoints":["::1"],"Port":8443,"WebUrlPath":"/web/","ExtensionData":"x"})"));
    const auto targets = route("GET", "/resource/a/U0VTUw==/index.html", {{"ORBEL-Extension-Data", "e"}});
    ASSERT_TRUE(targets.has_value()) << targets.error().display();
    ASSERT_EQ(targets->size(), 2u);
    // The session segment is rewritten from U0VTUw== to VEdU, and "/web/" joins "/resource" with a
    // single slash. The scheme is https although the reply says HTTP, and the extension data is
    // the resolver's "x", not the "e" in the request header.
    EXPECT_EQ((*targets)[0], (HttpTarget{boost::urls::url("https://h1:8443/web/resource/a/VEdU/index.html"), "x",
                                         HttpTargetType::Orbel}));
    // The address ::1 gains brackets in the URL, while the log line further down prints it without
    // them.
    EXPECT_EQ((*targets)[1].url.buffer(), "https://[::1]:8443/web/resource/a/VEdU/index.html");
    // One lookup yields both targets; a second request here would mean a lookup per host.
    ASSERT_EQ(resolver.requests().size(), 1u);
    // The query carries the decoded id, not the base64 text from the path.
    EXPECT_NE(resolver.requests()[0].find("sessionId=SESS"), std::string::npos);
    EXPECT_EQ(logs.count("Route found. Target destination addresses: '[\"h1\", \"::1\"]' | port: 8443 | "
                         "web_url_path: '/web/' | target session_id: 'TGT'"),
              1u);
}

TEST_F(ResolvedRoutesTest, LookupFailuresTable) {
    // The error is the complete display text, so a row fixes the error kind and the target type
    // together; it also labels the row when a check fails.
    struct Case {
        FakeReply answer;
        std::string method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string error;
    };
    const std::vector<std::pair<std::string, std::string>> conduit = {{"Conduit-Id", "c1"},
                                                                      {"Conduit-Auth-Token", "t"}};
    // A 404 becomes "Route not found" and a 500 a failed lookup. The third row succeeds at the
    // resolver but has no WebUrlPath, without which no resource URL is built. A missing conduit
    // shares the session wording, so only the target type tells the two 404 rows apart.
    const std::vector<Case> cases = {
        {json("HTTP/1.1 404 Not Found"),
         "GET",
         "/resource/a/U0VTUw==/x",
         {},
         "HttpProxyError[error_kind=(Route not found for session id: 'SESS'), http_target_type=(Orbel)]"},
        {json("HTTP/1.1 500 Internal Server Error"),
         "GET",
         "/resource/a/U0VTUw==/x",
         {},
         "HttpProxyError[error_kind=(Failed to lookup session 'SESS'), http_target_type=(Orbel)]"},
        {json("HTTP/1.1 200 OK", R"({"SessionId":"T","TransportProtocol":"HTTP","OrbelServerEndpoint":"h","Port":1})"),
         "GET",
         "/resource/a/U0VTUw==/x",
         {},
         "HttpProxyError[error_kind=(Missing web-url-path in Route), http_target_type=(Orbel)]"},
        {json("HTTP/1.1 404 Not Found"), "POST", "/management", conduit,
         "HttpProxyError[error_kind=(Route not found for session id: 'c1'), http_target_type=(ControlConduit)]"},
        {json("HTTP/1.1 500 Internal Server Error"), "POST", "/management", conduit,
         "HttpProxyError[error_kind=(Failed to lookup conduit 'c1'), http_target_type=(ControlConduit)]"},
    };
    // The rows share one router and one resolver, so each must set its own answer before routing.
    // A row that unexpectedly succeeds ends the test, because error() may only be read when there
    // is no value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        resolver.answer(c.answer);
        const auto targets = route(c.method, c.path, c.headers);
        ASSERT_FALSE(targets.has_value());
        EXPECT_EQ(targets.error().display(), c.error);
    }
}

TEST_F(ResolvedRoutesTest, ManagementRequestGoesToTheConduit) {
    resolver.answer(
        json("HTTP/1.1 200 OK", R"({"Endpoint":"c1","SecondaryEndpoints":["c2"],"Port":9443,"Path":"/api"})"));
    // The space in the id shows that it is percent-encoded in the resolver query, where "id 1"
    // becomes id%201.
    const auto targets = route("POST", "/management/x", {{"Conduit-Id", "id 1"}, {"Conduit-Auth-Token", "secret"}});
    ASSERT_TRUE(targets.has_value()) << targets.error().display();
    ASSERT_EQ(targets->size(), 2u);
    // The target URL is the resolver's Path alone: "/management/x" from the request leaves no
    // trace in it. No extension data is attached to a conduit target.
    EXPECT_EQ((*targets)[0],
              (HttpTarget{boost::urls::url("https://c1:9443/api"), std::nullopt, HttpTargetType::ControlConduit}));
    EXPECT_EQ((*targets)[1].url.buffer(), "https://c2:9443/api");
    ASSERT_EQ(resolver.requests().size(), 1u);
    EXPECT_NE(resolver.requests()[0].find("resolveControlConduit?conduitId=id%201"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::http::httprouter

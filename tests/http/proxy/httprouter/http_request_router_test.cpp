/*
 * Checks how a request path becomes one or more upstream URLs, or an error. The lower steps are
 * tested first: strict base64, splitting a resource path around its session id, joining a relative
 * path under a base URL, and building targets from a resolved route. route_request is then run as
 * a whole, with routers that have a null resolver, so its rows end in a static target or in an
 * error. Errors are mostly compared by display text, which makes the wording part of what is
 * checked.
 */
#include "http/proxy/httprouter/http_request_router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "http/proxy/httprouter/base64.hpp"
#include "support/run_async.hpp"

namespace kestrune::http::httprouter {
namespace {

using common::metrics::HttpTargetType;
using errors::HttpProxyErrorKind;

template <class Kind>
bool is(const HttpProxyError& error) {
    return std::holds_alternative<Kind>(error.error_kind.value);
}

// The defaults give a router with no path prefix to strip, no allow list, a static server and the
// control conduit enabled. Passing nullopt for web_resources leaves the router without a static
// server.
std::shared_ptr<HttpRequestRouter> router(std::string_view prefix = "/",
                                          std::optional<std::set<std::string>> allowed = std::nullopt,
                                          std::optional<std::string> web_resources = "https://static.example/app",
                                          bool conduit = true) {
    HttpRequestRouter::Parts parts{
        .resolver = nullptr,
        .url_processor =
            url_processor::UrlProcessor::with_web_url_path_regex_and_allowed_paths(prefix, allowed).value(),
        .web_resources_url = std::nullopt,
        .control_conduit_enabled = conduit};
    if (web_resources) {
        parts.web_resources_url =
            HttpRequestRouter::normalise_web_resources_url(boost::urls::url(*web_resources)).value();
    }
    return std::make_shared<HttpRequestRouter>(std::move(parts));
}

TEST(StrictBase64Test, AcceptsOnlyTheCanonicalSpelling) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> decoded;  // none: refused
    };
    // Unused bits before the padding must be zero. "YQ==" is accepted because Q is 010000, whose
    // low four bits are clear; "YR==" would give the same byte "a", but R is 010001, so it is
    // refused. In the same way "YWI=" passes and "YWJ=" does not. Missing padding, inner padding,
    // whitespace and the "-_" alphabet are refused too.
    const std::vector<Case> cases = {
        {"", ""},     {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"}, {"+/+/", "\xfb\xff\xbf"}, {"YQ", {}},
        {"YQ=", {}},  {"YR==", {}},  {"YWJ=", {}},   {"Y===", {}},    {"YQ==YQ==", {}},         {"YW=j", {}},
        {"YW j", {}}, {"!!!!", {}},  {"YWJj\n", {}}, {"-_-_", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = decode_base64_strict(c.text);
        // Comparing presence first keeps the dereference of c.decoded below valid. The empty text
        // decodes to an empty result, which is not the same as a refusal.
        ASSERT_EQ(decoded.has_value(), c.decoded.has_value());
        if (decoded) {
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.decoded);
        }
    }
}

TEST(ParsedOrbelRelativePathTest, ResourceFormTable) {
    struct Case {
        std::string_view path;
        // from_str has two layers. An error means the path has the resource form but a bad session
        // id; an empty optional means it does not have that form and is no error; otherwise the
        // parts are there.
        enum { Parsed, NotResource, Refused } outcome;
        std::string_view prefix{}, session{}, suffix{};
    };
    // "U0VTUw==" decodes to "SESS". The segment before it may be empty, as in
    // "resource//U0VTUw==/x", but an empty session segment, or nothing after the slash that
    // follows it, makes the path an ordinary one. That is why "resource/a//w==/x" is not a
    // resource: base64 "/w==" begins with a slash, so the session segment reads as empty.
    const std::vector<Case> cases = {
        {"resource/a/U0VTUw==/index.html", Case::Parsed, "resource/a/", "SESS", "/index.html"},
        {"/resource/a/U0VTUw==/x/y", Case::Parsed, "/resource/a/", "SESS", "/x/y"},
        {"resource//U0VTUw==/x", Case::Parsed, "resource//", "SESS", "/x"},
        {"resource/a/U0VTUw==", Case::NotResource},
        {"resource/a/U0VTUw==/", Case::NotResource},
        {"resource/a//x", Case::NotResource},
        {"resources/a/U0VTUw==/x", Case::NotResource},
        {"resource/a/!!!!/x", Case::Refused},
        {"resource/a/U0VTUw/x", Case::Refused},  // padding left out
        {"resource/a//w==/x", Case::NotResource},
        {"resource/a/gA==/x", Case::Refused},  // 0x80 is no UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto parsed = ParsedOrbelRelativePath::from_str(c.path);
        if (c.outcome == Case::Refused) {
            EXPECT_FALSE(parsed.has_value());
            // A refused path holds no value, so the dereferences below must not be reached.
            continue;
        }
        ASSERT_TRUE(parsed.has_value());
        ASSERT_EQ(parsed->has_value(), c.outcome == Case::Parsed);
        if (!*parsed) continue;
        EXPECT_EQ((*parsed)->prefix, c.prefix);
        EXPECT_EQ((*parsed)->session_id, c.session);
        EXPECT_EQ((*parsed)->suffix, c.suffix);
        // text() must give back the exact input, a leading slash included, although the session id
        // is held decoded. This works because the strict decoder accepts a single spelling for
        // each id.
        EXPECT_EQ((*parsed)->text(), c.path);
    }
}

TEST(HttpRequestRouterTest, JoinKeepsEverySpellingOfDotsUnderTheTarget) {
    const auto r = router();
    // The trailing slash makes "web" a directory to join under; the path and the port show that
    // both survive the join.
    const boost::urls::url target("https://h:8443/web/");
    struct Case {
        std::string_view relative;
        std::optional<std::string_view> joined;  // none: BadRequest "cannot build forward url"
    };
    // Dots are resolved segment by segment, with "%2e" counted as a dot and a backslash as a
    // slash, and climbing stops at the target's own path. So "resource/a/b/%2e%2e/%2e%2e/admin"
    // loses "b" and "a" and ends at "resource/admin", while "a%2e%2e/b" is a plain name and stays
    // unchanged. "?" and "#" are escaped to remain part of the path. Encoded slashes, backslashes
    // and NUL are refused, as are paths that read as a scheme or a host.
    const std::vector<Case> cases = {
        {"resource/a/b/index.html", "https://h:8443/web/resource/a/b/index.html"},
        {"a/../../../x", "https://h:8443/web/x"},
        {"resource/a/b/%2e%2e/%2e%2e/admin", "https://h:8443/web/resource/admin"},
        {"%2E%2e/%2e./.%2E/x", "https://h:8443/web/x"},
        {"a\\..\\..\\b", "https://h:8443/web/b"},
        {"a/%2e/b", "https://h:8443/web/a/b"},
        {"a%2e%2e/b", "https://h:8443/web/a%2e%2e/b"},
        {"a?b#c", "https://h:8443/web/a%3Fb%23c"},
        {"..%2fadmin", std::nullopt},
        {"a/%2F/b", std::nullopt},
        {"a%5c..%5cb", std::nullopt},
        {"%00", std::nullopt},
        {"data:x", std::nullopt},
        {"//evil.example/x", std::nullopt},
        {"\\\\evil.example/x", std::nullopt},
        {"https://evil.example/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        const auto joined = r->join_base_url(target, c.relative);
        if (c.joined) {
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // called on a successful join.
            ASSERT_TRUE(joined.has_value()) << joined.error().display();
            EXPECT_EQ(joined->buffer(), *c.joined);
        } else {
            ASSERT_FALSE(joined.has_value()) << joined->buffer();
            EXPECT_EQ(joined.error().error_kind.display(),
                      "Bad request error: Invalid request, cannot build forward url");
        }
    }
    // A space fails at an earlier stage with its own message, which quotes the path. Only the
    // start is compared, leaving the parser's reason after the colon open.
    const auto unjoinable = r->join_base_url(target, "a b");
    ASSERT_FALSE(unjoinable.has_value());
    EXPECT_TRUE(unjoinable.error().error_kind.display().starts_with(
        "Bad request error: Invalid request, cannot join relative path 'a b': "));
}

// The default session "TGT" differs from the client's "SESS", so a resulting URL shows which of
// the two ids was used.
common::resolver::Route route(std::vector<std::string> hosts, std::optional<std::string> web_path,
                              std::string session = "TGT") {
    common::resolver::Route r;
    r.hosts = std::move(hosts);
    r.port = 8443;
    r.web_url_path = std::move(web_path);
    r.session_id = std::move(session);
    r.extension_data = "ext";
    return r;
}

// The client's session id is replaced by the route's: "SESS" goes in, and "VEdU", the base64 of
// "TGT", comes out between the unchanged prefix and suffix.
TEST(HttpRequestRouterTest, OrbelTargetsOnePerHostUnderTheWebPath) {
    const auto r = router();
    const ParsedOrbelRelativePath parsed{"resource/a/", "SESS", "/index.html"};
    struct Case {
        common::resolver::Route route;
        std::vector<std::string_view> urls;  // empty: the error below
        std::string_view error{};
    };
    // An IPv6 host gets brackets. A web path must end in a slash: "/web" is refused, since
    // resolving a relative path against it would drop "web". A route with no hosts and a route
    // whose only host is malformed fail with different messages.
    const std::vector<Case> cases = {
        {route({"h1", "h2"}, "/"),
         {"https://h1:8443/resource/a/VEdU/index.html", "https://h2:8443/resource/a/VEdU/index.html"}},
        {route({"h1"}, "/web/"), {"https://h1:8443/web/resource/a/VEdU/index.html"}},
        {route({"::1"}, "/"), {"https://[::1]:8443/resource/a/VEdU/index.html"}},
        // A target id whose base64 holds "/" adds a segment, as the target encodes it.
        {route({"h1"}, "/", "\xff\xff"), {"https://h1:8443/resource/a///8=/index.html"}},
        {route({"h1"}, "/web"), {}, "Bad request error: Invalid request, cannot build forward url"},
        {route({"h1"}, std::nullopt), {}, "Missing web-url-path in Route"},
        {route({}, "/"), {}, "Failed to construct URL for any host"},
        {route({"bad host"}, "/"), {}, "failed to build target URL from host: 'bad host' and port: '8443'"},
    };
    for (const auto& c : cases) {
        // front() is undefined on an empty vector, so error rows are traced by their message
        // instead.
        SCOPED_TRACE(c.urls.empty() ? c.error : c.urls.front());
        const auto targets = r->orbel_targets(c.route, parsed);
        if (c.urls.empty()) {
            ASSERT_FALSE(targets.has_value());
            EXPECT_EQ(targets.error().error_kind.display(), c.error);
            // The target type is set on failures as well, so an error still tells which kind of
            // upstream was being built.
            EXPECT_EQ(targets.error().http_target_type, HttpTargetType::Orbel);
            continue;
        }
        ASSERT_TRUE(targets.has_value()) << targets.error().display();
        // The sizes must match before the loop indexes both lists; targets keep the order of the
        // route's hosts.
        ASSERT_EQ(targets->size(), c.urls.size());
        for (std::size_t i = 0; i < c.urls.size(); ++i) {
            EXPECT_EQ((*targets)[i].url.buffer(), c.urls[i]);
            EXPECT_EQ((*targets)[i].extension_data, "ext");
            EXPECT_EQ((*targets)[i].target_type, HttpTargetType::Orbel);
        }
    }
}

TEST(HttpRequestRouterTest, ConduitTargetsTakeTheRoutePathOnce) {
    common::resolver::ControlConduitRoute conduit;
    conduit.hosts = {"c1", "::1"};
    conduit.port = 9443;
    // A path in the route replaces the request's path instead of being joined to it, and gains a
    // leading slash if it has none. Without one, the request's "/management/a" is used as it is.
    const std::vector<std::pair<std::optional<std::string>, std::string_view>> cases = {
        {"x", "/x"}, {"/api", "/api"}, {std::nullopt, "/management/a"}};
    for (const auto& [path, expected] : cases) {
        // The same route object serves each row; only its path changes, so the hosts and port set
        // above stay in force.
        conduit.path = path;
        const auto targets = HttpRequestRouter::conduit_targets(conduit, "/management/a");
        ASSERT_TRUE(targets.has_value());
        ASSERT_EQ(targets->size(), 2u);
        EXPECT_EQ((*targets)[0].url.buffer(), fmt::format("https://c1:9443{}", expected));
        EXPECT_EQ((*targets)[1].url.buffer(), fmt::format("https://[::1]:9443{}", expected));
        EXPECT_EQ((*targets)[1].target_type, HttpTargetType::ControlConduit);
    }
}

struct RouteCase {
    std::string name;
    // Each row names its router, so that one table can cover different configurations.
    std::shared_ptr<HttpRequestRouter> router;
    std::string method;
    std::string path;
    std::optional<std::string> query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;  // a target URL, or the error's display text
};

TEST(HttpRequestRouterTest, RoutesWithoutTheResolver) {
    const auto plain = router();
    const auto gw = router("/gw");
    // Entries are compared with the path including its leading slash, so "/index.html" matches,
    // while "index2.html" does not admit "/index2.html".
    const auto listed = router("/", std::set<std::string>{"/index.html", "index2.html"});
    // With the conduit off, "/management" is an ordinary path. It falls through to the static
    // server, which is not configured here either, hence the rejection with the static target
    // type.
    const auto bare = router("/", std::nullopt, std::nullopt, false);
    auto forbidden = [](std::string_view path) {
        return fmt::format("HttpProxyError[error_kind=(Forbidden error: {}), http_target_type=(StaticWebServer)]",
                           path);
    };
    auto conduit_error = [](std::string_view kind) {
        return fmt::format("HttpProxyError[error_kind=({}), http_target_type=(ControlConduit)]", kind);
    };
    // The conduit rows also fix the order of checks: GET without an id reports the missing id, GET
    // with an id reports the method, and the token is looked at only after those. An unreadable id
    // counts as absent, a blank one as empty. The "bad session" error has no target type, and its
    // byte 33 is "!". In the "static" row the query "a=1" does not appear in the target URL.
    const std::vector<RouteCase> cases = {
        {"static", plain, "GET", "/p/index.html", "a=1", {}, "https://static.example/app/p/index.html"},
        {"static climb", plain, "GET", "/%2e%2e/%2e%2e/etc", {}, {}, "https://static.example/app/etc"},
        {"data scheme",
         plain,
         "GET",
         "/data:x",
         {},
         {},
         "HttpProxyError[error_kind=(Bad request error: Invalid request, cannot build forward url), "
         "http_target_type=(StaticWebServer)]"},
        {"encoded slash",
         plain,
         "GET",
         "/..%2fadmin",
         {},
         {},
         "HttpProxyError[error_kind=(Bad request error: Invalid request, cannot build forward url), "
         "http_target_type=(StaticWebServer)]"},
        {"bad session",
         plain,
         "GET",
         "/resource/a/!!!!/x",
         {},
         {},
         "HttpProxyError[error_kind=(Bad request error: Unable to extract session-id: Invalid byte 33, offset 0.)]"},
        {"redirect", gw, "GET", "/gw", {}, {}, "HttpProxyError[error_kind=(Redirect error)]"},
        {"no redirect with slash", gw, "GET", "/gw/", {}, {}, "https://static.example/app/"},
        {"no prefix", gw, "GET", "x", {}, {}, "HttpProxyError[error_kind=(Failed to extract relative path)]"},
        {"allowed", listed, "GET", "/index.html", {}, {}, "https://static.example/app/index.html"},
        {"not allowed", listed, "GET", "/other.html", {}, {}, forbidden("/other.html")},
        {"entry without slash", listed, "GET", "/index2.html", {}, {}, forbidden("/index2.html")},
        {"no static server",
         bare,
         "GET",
         "/",
         {},
         {},
         "HttpProxyError[error_kind=(Rejection error: Cannot route request to static server if no web-resources "
         "endpoint defined), http_target_type=(StaticWebServer)]"},
        {"conduit off",
         bare,
         "POST",
         "/management",
         {},
         {},
         "HttpProxyError[error_kind=(Rejection error: Cannot route request to static server if no web-resources "
         "endpoint defined), http_target_type=(StaticWebServer)]"},
        {"not management", plain, "GET", "/managementx", {}, {}, "https://static.example/app/managementx"},
        {"non-ASCII",
         plain,
         "GET",
         "/\xc3\xa9",
         {},
         {},
         "HttpProxyError[error_kind=(Bad request error: Invalid request, cannot join relative path '\xc3\xa9': "
         "leftover), http_target_type=(StaticWebServer)]"},
        {"long",
         plain,
         "GET",
         "/" + std::string(10240, 'a'),
         {},
         {},
         "https://static.example/app/" + std::string(10240, 'a')},
        {"no conduit id",
         plain,
         "GET",
         "/management",
         {},
         {},
         conduit_error("Bad request error: conduit id absent in request")},
        {"unreadable conduit id",
         plain,
         "POST",
         "/management/a",
         {},
         {{"Conduit-Id", "c\x80"}},
         conduit_error("Bad request error: conduit id absent in request")},
        {"GET with id",
         plain,
         "GET",
         "/management/",
         {},
         {{"conduit-id", "c"}},
         conduit_error("Forbidden error: only POST method allowed on control conduit requests")},
        {"blank id",
         plain,
         "POST",
         "/management",
         {},
         {{"Conduit-Id", "  "}},
         conduit_error("Bad request error: conduit id empty in request")},
        {"no token",
         plain,
         "POST",
         "/management",
         {},
         {{"Conduit-Id", "c"}},
         conduit_error("Bad request error: conduit auth token absent in request")},
        {"blank token",
         plain,
         "POST",
         "/management",
         {},
         {{"Conduit-Id", "c"}, {"Conduit-Auth-Token", " \t"}},
         conduit_error("Bad request error: conduit auth token empty in request")},
    };
    boost::asio::io_context io;
    const common::connection_peer::ConnectionPeer peer(
        common::connection_peer::ConnectionPeer::Direct{{boost::asio::ip::make_address("192.0.2.7"), 4000}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new request is built for every row because route_request takes it by move.
        RouteRequest request{peer, c.method, c.path, c.query, {}};
        // One row spells the name "conduit-id" and is still recognised, since header lookup
        // ignores case.
        for (const auto& [name, value] : c.headers) request.headers.insert(name, value);
        common::logging::Span span;
        // run_async drives the asynchronous call to its result on the shared io_context; the span
        // is declared before it and outlives the call.
        const auto routed = testing::run_async(io, c.router->route_request(span, std::move(request)));
        if (routed) {
            // Static routing gives exactly one target, unlike resolved routes, which give one per
            // host.
            ASSERT_EQ(routed->size(), 1u);
            EXPECT_EQ(routed->front().url.buffer(), c.expected);
            EXPECT_EQ(routed->front().target_type, HttpTargetType::StaticWebServer);
            // Extension data comes from a resolved route, so a static target has none.
            EXPECT_EQ(routed->front().extension_data, std::nullopt);
        } else {
            // The display text holds both the error kind and the target type, so one comparison
            // checks the two, including a type that is left out.
            EXPECT_EQ(routed.error().display(), c.expected);
        }
    }
}

// The display text of a redirect is only "Redirect error", so the location has to be read from the
// error itself.
TEST(HttpRequestRouterTest, RedirectLocationKeepsTheQuery) {
    boost::asio::io_context io;
    const auto gw = router("/gw");
    const common::connection_peer::ConnectionPeer peer(
        common::connection_peer::ConnectionPeer::Direct{{boost::asio::ip::make_address("192.0.2.7"), 4000}});
    // The slash goes before the query: "/gw" with "x=1" becomes "/gw/?x=1". Without a query no "?"
    // is added.
    for (const auto& [query, location] :
         std::vector<std::pair<std::optional<std::string>, std::string>>{{std::nullopt, "/gw/"}, {"x=1", "/gw/?x=1"}}) {
        common::logging::Span span;
        RouteRequest request{peer, "GET", "/gw", query, {}};
        const auto routed = testing::run_async(io, gw->route_request(span, std::move(request)));
        ASSERT_FALSE(routed.has_value());
        const auto* redirect = std::get_if<HttpProxyErrorKind::Redirect>(&routed.error().error_kind.value);
        // get_if returns null for another error kind, so this must stop the test before location
        // is read.
        ASSERT_NE(redirect, nullptr);
        EXPECT_EQ(redirect->location, location);
    }
}

TEST(HttpRequestRouterTest, WebResourcesUrlEndsInOneSlash) {
    // Several trailing slashes shrink to one, a missing one is added, and an empty path becomes
    // "/". The join tests rely on such a base.
    for (const auto& [configured, normalised] :
         std::vector<std::pair<std::string, std::string>>{{"https://s.example/a///", "https://s.example/a/"},
                                                          {"https://s.example/a", "https://s.example/a/"},
                                                          {"https://s.example", "https://s.example/"}}) {
        EXPECT_EQ(HttpRequestRouter::normalise_web_resources_url(boost::urls::url(configured))->buffer(), normalised);
    }
}

}  // namespace
}  // namespace kestrune::http::httprouter

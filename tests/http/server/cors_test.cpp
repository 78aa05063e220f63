/*
 * Checks the CORS rules from configuration through to reply headers. A config becomes settings,
 * decide_cors weighs a request header against them, and the decision then feeds either the
 * preflight reply or the headers added to an ordinary reply. Origins are matched in a serialised
 * form, but the decision carries the Origin text as the client sent it, and that text is what
 * replies echo. The tests share only the two input builders and keep no state between them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/url/url.hpp>

#include "http/server/cors.hpp"
#include "support/log_capture.hpp"

namespace kestrune::http::server {
namespace {

namespace beast_http = boost::beast::http;

// No origins and an empty list are different inputs: nullopt leaves the setting unset, which
// admits any origin, while an empty list admits none.
common::config::WebResourcesConfig web_config(std::optional<std::vector<std::string_view>> origins,
                                              std::vector<std::string> methods, std::vector<std::string> headers) {
    common::config::WebResourcesConfig config;
    if (origins) {
        // Sets the optional even when the loop adds nothing; without this an empty list would turn
        // into "any origin".
        config.allowed_origins.emplace();
        for (const auto origin : *origins) config.allowed_origins->emplace_back(origin);
    }
    config.allowed_methods = std::move(methods);
    config.allowed_headers = std::move(headers);
    return config;
}

// An optional argument left out means the header is absent, not empty. That matters because a
// missing Origin and a missing requested method each lead to a different outcome.
beast_http::request_header<> request(beast_http::verb method, std::optional<std::string_view> origin,
                                     std::optional<std::string_view> requested_method = std::nullopt,
                                     std::optional<std::string_view> requested_headers = std::nullopt) {
    beast_http::request_header<> header;
    header.method(method);
    header.target("/x");
    if (origin) header.set(beast_http::field::origin, *origin);
    if (requested_method) header.set(beast_http::field::access_control_request_method, *requested_method);
    if (requested_headers) header.set(beast_http::field::access_control_request_headers, *requested_headers);
    return header;
}

TEST(Cors, SerialisesOriginsAsBrowsersDo) {
    // Scheme and host are lowercased, a lone trailing slash goes, and a port is dropped only when
    // it is its scheme's default: 443 goes from https and 80 from http, but 8080 stays. Anything
    // with a path, user, query or fragment, or with a scheme other than http and https, has no
    // serialised form.
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"https://App.Example:443", "https://app.example"},
        {"HTTPS://app.example/", "https://app.example"},
        {"http://app.example:80", "http://app.example"},
        {"http://app.example:8080", "http://app.example:8080"},
        {"https://[2001:DB8::1]:8443", "https://[2001:db8::1]:8443"},
        {"null", std::nullopt},
        {"", std::nullopt},
        {"app.example", std::nullopt},
        {"ftp://app.example", std::nullopt},
        {"https://app.example/path", std::nullopt},
        {"https://user@app.example", std::nullopt},
        {"https://app.example?q", std::nullopt},
        {"https://app.example#f", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(serialise_origin(text), expected) << text;
    }
}

TEST(Cors, DecidesByOriginAndForPreflightsByMethodAndHeaders) {
    // The configured origins end in a slash that browsers do not send, so the matches below hold
    // only if both sides are serialised before they are compared.
    const auto listed = CorsSettings::from_config(
        web_config(std::vector<std::string_view>{"https://app.example/", "http://other.example:8080/"}, {"GET", "POST"},
                   {"content-type", "x-token"}));
    const auto any = CorsSettings::from_config(web_config(std::nullopt, {"GET"}, {}));
    const auto none = CorsSettings::from_config(web_config(std::vector<std::string_view>{}, {"GET"}, {}));
    // Any origin passes, but both lists are empty, so a preflight finds no method it may use and
    // is refused.
    const auto defaults = CorsSettings::from_config(web_config(std::nullopt, {}, {}));
    using enum CorsOutcome;
    using enum beast_http::verb;
    // The settings are held by pointer, so they must be declared before the table and outlive it.
    struct Case {
        const CorsSettings* settings;
        beast_http::request_header<> request;
        CorsOutcome outcome;
    };
    // Method names are compared exactly, so "post" fails against POST, while header names ignore
    // case. In " ,content-type," the empty elements are skipped. With any origin allowed the text
    // is not parsed at all, so even "not an origin" passes.
    const Case cases[] = {
        {&listed, request(get, std::nullopt), NoOrigin},
        {&listed, request(options, std::nullopt, "GET"), NoOrigin},
        {&listed, request(get, "https://App.example:443"), Allowed},
        {&listed, request(post, "HTTPS://APP.EXAMPLE"), Allowed},
        {&listed, request(get, "http://other.example:8080"), Allowed},
        {&listed, request(get, "http://app.example"), Refused},  // another scheme
        {&listed, request(get, "https://app.example:8443"), Refused},
        {&listed, request(get, "http://other.example"), Refused},
        {&listed, request(get, "https://app.example/x"), Refused},
        {&listed, request(get, "null"), Refused},
        {&listed, request(get, "not an origin"), Refused},
        {&any, request(get, "null"), Allowed},
        {&any, request(get, "not an origin"), Allowed},
        {&none, request(get, "https://app.example"), Refused},
        // Preflights: origin, method (as written) and every requested header.
        {&listed, request(options, "https://app.example", "POST", "Content-Type, X-Token"), Preflight},
        {&listed, request(options, "https://app.example", "GET"), Preflight},
        {&listed, request(options, "https://app.example", "GET", " ,content-type,"), Preflight},
        {&listed, request(options, "https://app.example", "PUT"), Refused},
        {&listed, request(options, "https://app.example", "post"), Refused},
        {&listed, request(options, "https://app.example", "GET", "content-type, x-other"), Refused},
        {&listed, request(options, "https://elsewhere.example", "GET"), Refused},
        {&listed, request(options, "https://app.example"), Allowed},  // no requested method: no preflight
        {&defaults, request(options, "https://app.example", "GET"), Refused},
        // The lists govern preflights only: a POST from any origin passes by its origin.
        {&defaults, request(post, "https://gateway.example"), Allowed},
    };
    for (const auto& c : cases) {
        const auto decision = decide_cors(*c.settings, c.request);
        EXPECT_EQ(decision.outcome, c.outcome) << "case " << (&c - cases);
        const bool echoes = c.outcome == Allowed || c.outcome == Preflight;
        EXPECT_EQ(decision.origin, echoes ? std::string(c.request[beast_http::field::origin]) : "")
            << "case " << (&c - cases);
    }
}

TEST(Cors, AnswersAnAllowedPreflightWithItsLists) {
    const auto listed = CorsSettings::from_config(web_config(std::vector<std::string_view>{"https://app.example/"},
                                                             {"GET", "POST"}, {"content-type", "x-token"}));
    const auto methods_only = CorsSettings::from_config(web_config(std::nullopt, {"GET"}, {}));
    // The capital A makes the echoed origin differ from the configured one, so the reply check can
    // tell which of the two was used.
    const auto preflight = request(beast_http::verb::options, "https://App.example", "GET");

    const auto full = cors_preflight_reply(listed, decide_cors(listed, preflight), 11);
    EXPECT_EQ(full.result(), beast_http::status::ok);
    EXPECT_EQ(full[beast_http::field::access_control_allow_origin], "https://App.example");
    EXPECT_EQ(full[beast_http::field::access_control_allow_methods], "GET, POST");
    EXPECT_EQ(full[beast_http::field::access_control_allow_headers], "content-type, x-token");
    // The allow-origin value depends on the request, so caches must keep replies to different
    // origins apart.
    EXPECT_EQ(full[beast_http::field::vary], "origin");
    EXPECT_EQ(full[beast_http::field::content_length], "0");
    // Credentials and a cache lifetime are never granted, so their headers must be missing, not
    // merely empty.
    EXPECT_EQ(full.count(beast_http::field::access_control_allow_credentials), 0U);
    EXPECT_EQ(full.count(beast_http::field::access_control_max_age), 0U);

    // With no configured headers the allow-headers field is left out altogether. The preflight
    // still passes because it requests none.
    const auto partial = cors_preflight_reply(methods_only, decide_cors(methods_only, preflight), 11);
    EXPECT_EQ(partial[beast_http::field::access_control_allow_methods], "GET");
    EXPECT_EQ(partial.count(beast_http::field::access_control_allow_headers), 0U);
}

TEST(Cors, MarksAllowedRepliesKeepingTheirVary) {
    // The token is appended to an existing Vary unless it is already there in any case, or the
    // value is "*", which already covers every header. So "Accept-Encoding" grows to
    // "Accept-Encoding, origin" and "accept-encoding, Origin" stays as it was.
    const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
        {std::nullopt, "origin"},
        {"Accept-Encoding", "Accept-Encoding, origin"},
        {"accept-encoding, Origin", "accept-encoding, Origin"},
        {"*", "*"},
    };
    // Built by hand so that the test depends only on how headers are added, not on how a decision
    // is reached.
    const CorsDecision allowed{.outcome = CorsOutcome::Allowed, .origin = "https://app.example"};
    for (const auto& [vary, expected] : cases) {
        beast_http::response_header<> reply;
        if (vary) reply.set(beast_http::field::vary, *vary);
        add_cors_headers(allowed, reply);
        EXPECT_EQ(reply[beast_http::field::vary], expected);
        EXPECT_EQ(reply[beast_http::field::access_control_allow_origin], "https://app.example");
    }
    // Both outcomes must leave the reply completely untouched, Vary included, which the empty
    // field range proves.
    for (const auto outcome : {CorsOutcome::NoOrigin, CorsOutcome::Refused}) {
        beast_http::response_header<> reply;
        add_cors_headers({.outcome = outcome, .origin = {}}, reply);
        EXPECT_EQ(reply.begin(), reply.end());
    }
}

TEST(Cors, LogsItsListsAtConstruction) {
    // Origins are logged as configured, trailing slash included, not in serialised form. Origins
    // and header names are quoted, methods are not.
    const std::pair<common::config::WebResourcesConfig, std::vector<std::string>> cases[] = {
        {web_config(std::nullopt, {}, {}),
         {"All origins allowed", "Allowed CORS origins: any", "Allowed CORS methods: []", "Allowed CORS headers: []"}},
        {web_config(std::vector<std::string_view>{"https://app.example/", "http://b.example:8080/"}, {"GET", "POST"},
                    {"x-token"}),
         {R"(Allowed origins: ["https://app.example/", "http://b.example:8080/"])",
          R"(Allowed CORS origins: ["https://app.example/", "http://b.example:8080/"])",
          "Allowed CORS methods: [GET, POST]", R"(Allowed CORS headers: ["x-token"])"}},
    };
    for (const auto& [config, expected] : cases) {
        // A new capture for each config keeps one config's lines out of the next comparison, which
        // checks number and order as well as text.
        testing::LogCapture logs;
        log_cors_settings(config);
        EXPECT_EQ(logs.messages(common::logging::Level::Info), expected);
    }
}

}  // namespace
}  // namespace kestrune::http::server

/*
 * Checks the texts made from a proxy failure. HttpProxyErrorKind says what went wrong and renders
 * itself in a display, an alternate and a debug form; HttpProxyError wraps a kind together with an
 * optional target type and embeds the kind's text in its own. The first test covers the kinds
 * alone, the second the wrapper, and the last the conversion of a routing error into a General
 * one.
 */
#include "http/proxy/errors/http_proxy_error.hpp"

#include <gtest/gtest.h>

namespace kestrune::http::errors {
namespace {

using common::errors::Error;
using common::metrics::HttpTargetType;

// Works from the inside out: the cause is built first and the context wrapped round it, so
// chain("M", "C") displays as "M" and reads "M: C" in the alternate form.
Error chain(std::string context, std::string cause) { return Error(std::move(cause)).context(std::move(context)); }

TEST(HttpProxyErrorTest, EachKindDisplaysItsTextAndDebugForm) {
    struct Case {
        HttpProxyErrorKind kind;
        std::string display;
        std::string alternate;
        std::string debug;
    };
    // Display and alternate differ only for General, the kind that carries a chain of causes.
    // Redirect reveals its location in the debug form alone, and the line break in Rejection's
    // text is raw in display but escaped in debug.
    const std::vector<Case> cases = {
        {HttpProxyErrorKind::BadRequest{"X"}, "Bad request error: X", "Bad request error: X", R"(BadRequest("X"))"},
        {HttpProxyErrorKind::Connection{"refused"}, "Connection error: refused", "Connection error: refused",
         R"(Connection("refused"))"},
        {HttpProxyErrorKind::General{chain("M", "C")}, "M", "M: C", "General(M\n\nCaused by:\n    C)"},
        {HttpProxyErrorKind::Redirect{"/gw/"}, "Redirect error", "Redirect error", R"(Redirect("/gw/"))"},
        {HttpProxyErrorKind::RouteNotFound{"S"}, "Route not found for session id: 'S'",
         "Route not found for session id: 'S'", R"(RouteNotFound("S"))"},
        {HttpProxyErrorKind::Timeout{"T"}, "Timeout error: T", "Timeout error: T", R"(Timeout("T"))"},
        {HttpProxyErrorKind::Forbidden{"/p"}, "Forbidden error: /p", "Forbidden error: /p", R"(Forbidden("/p"))"},
        {HttpProxyErrorKind::Rejection{"R\n"}, "Rejection error: R\n", "Rejection error: R\n", R"(Rejection("R\n"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.kind.display(), c.display);
        EXPECT_EQ(c.kind.alternate(), c.alternate);
        EXPECT_EQ(c.kind.debug(), c.debug);
    }
}

TEST(HttpProxyErrorTest, DisplayNamesTheTargetOnlyWhenKnown) {
    const HttpProxyError timeout(HttpProxyErrorKind::Timeout{"T"}, HttpTargetType::Orbel);
    EXPECT_EQ(timeout.display(), "HttpProxyError[error_kind=(Timeout error: T), http_target_type=(Orbel)]");
    // Debug keeps the target field in either case, as Some(...) or None, while display drops it
    // when there is no type.
    EXPECT_EQ(timeout.debug(), R"(HttpProxyError { error_kind: Timeout("T"), http_target_type: Some(Orbel) })");

    const HttpProxyError redirect(HttpProxyErrorKind::Redirect{"/gw/?x=1"});
    EXPECT_EQ(redirect.display(), "HttpProxyError[error_kind=(Redirect error)]");
    EXPECT_EQ(redirect.debug(), R"(HttpProxyError { error_kind: Redirect("/gw/?x=1"), http_target_type: None })");

    auto labelled =
        HttpProxyError(HttpProxyErrorKind::Forbidden{"/x"}).with_target_type(HttpTargetType::StaticWebServer);
    EXPECT_EQ(labelled.display(),
              "HttpProxyError[error_kind=(Forbidden error: /x), http_target_type=(StaticWebServer)]");
}

TEST(HttpProxyErrorTest, RoutingFailureBecomesGeneralUnderItsContext) {
    const common::errors::RoutingError unreachable(common::errors::RoutingError::ResolverUnreachable{"down"});
    // The routing error stays underneath as the cause: display gives the context alone, alternate
    // appends the resolver's text.
    const auto error = HttpProxyError::general(unreachable, "Failed to lookup session 'S'", HttpTargetType::Orbel);
    EXPECT_EQ(error.error_kind.display(), "Failed to lookup session 'S'");
    EXPECT_EQ(error.error_kind.alternate(), "Failed to lookup session 'S': Resolver connection error: down");
    EXPECT_EQ(error.http_target_type, HttpTargetType::Orbel);
}

}  // namespace
}  // namespace kestrune::http::errors

/*
 * Tests how a request path loses its configured prefix and how static paths are checked against an
 * allow-list. A processor holds two expressions, one for the prefix and one for the root;
 * extraction tries the prefix first, falls back on the root, and fails when neither matches. The
 * allow-list works separately and compares the path as it was given, with no prefix removed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http/url_processor/url_processor.hpp"

namespace kestrune::http::url_processor {
namespace {

// Builds a processor from an expression that the test expects to compile, and moves it out of the
// result. Leaving out the set means no restriction, which is not the same as passing an empty set.
UrlProcessor processor(std::string_view regex, const std::optional<std::set<std::string>>& allowed = std::nullopt) {
    auto built = UrlProcessor::with_web_url_path_regex_and_allowed_paths(regex, allowed);
    EXPECT_TRUE(built.has_value()) << regex;
    return std::move(*built);
}

TEST(UrlProcessor, ExtractsTheRelativePath) {
    struct Case {
        std::string_view regex;
        std::string_view path;
        std::string_view relative;
    };
    // A match counts only if it ends at a segment border. "/gateway" matches the start of
    // "/gatewayx/ws" but is followed by "x", so the root takes over and removes just the first
    // slash, leaving "gatewayx/ws". In the same way "/gateway/" cannot match "/gateway", and the
    // root yields "gateway".
    const Case cases[] = {
        {"/", "/ws", "ws"},
        {"/", "/", ""},
        {"/", "//ws", "/ws"},  // the prefix ends with "/", so the rest keeps its own
        {"/", "/a/b", "a/b"},
        {"/gateway", "/gateway/ws", "ws"},
        {"/gateway", "/gateway", ""},
        {"/gateway", "/gateway/", ""},
        {"/gateway", "/gatewayx/ws", "gatewayx/ws"},  // not under the prefix: behind the root
        {"/gateway", "/other/ws", "other/ws"},
        {"/gateway/", "/gateway/ws", "ws"},
        {"/gateway/", "/gateway", "gateway"},
        {"/a|/ab", "/ab/ws", "ab/ws"},  // the earlier alternative wins, then fails the segment
        {"/(x|y)", "/y/ws", "ws"},      // the prefix is the whole match, not an inner group
        {"/(a)(b)(c)(d)(e)(f)(g)(h)", "/abcdefgh/ws", "ws"},
        {"", "/ws", "ws"},  // an empty prefix: the rest loses its separating slash
    };
    for (const Case& c : cases) {
        const auto relative = processor(c.regex).extract_relative_path(c.path);
        ASSERT_TRUE(relative.has_value()) << c.regex << " " << c.path << ": " << relative.error().display();
        EXPECT_EQ(*relative, c.relative) << c.regex << " " << c.path;
    }
}

TEST(UrlProcessor, RefusesAPathWithoutAnyPrefix) {
    const UrlProcessor p = processor("/");
    // Neither path begins with a slash, so the root expression cannot match either and no fallback
    // is left.
    for (std::string_view path : {"", "ws"}) {
        const auto relative = p.extract_relative_path(path);
        ASSERT_FALSE(relative.has_value()) << path;
        EXPECT_EQ(relative.error().display(), fmt::format("Unable to extract relative path from '{}'", path));
    }
}

TEST(UrlProcessor, BuildsFromTheConfiguration) {
    // This text is put last in both configurations because its table header would claim whatever
    // keys followed it.
    constexpr std::string_view kResolver = "[resolver]\nurl = \"https://resolver.example/api\"\n";
    const auto defaults = common::config::Config::parse_from_str(fmt::format("[gateway]\n{}", kResolver));
    const auto configured = common::config::Config::parse_from_str(
        fmt::format("[gateway]\nweb-url-path-regex = \"/gateway\"\n[web-resources]\nallowed-paths = "
                    "[\"/index.html\"]\n{}",
                    kResolver));
    ASSERT_TRUE(defaults.has_value()) << defaults.error().alternate();
    ASSERT_TRUE(configured.has_value()) << configured.error().alternate();

    const auto plain = UrlProcessor::create(**defaults);
    ASSERT_TRUE(plain.has_value());
    // Without a configured expression only the leading slash is removed, and without a list each
    // path is allowed.
    EXPECT_EQ(plain->extract_relative_path("/gateway/ws"), "gateway/ws");
    EXPECT_TRUE(plain->is_allowed("/anything"));

    const auto prefixed = UrlProcessor::create(**configured);
    ASSERT_TRUE(prefixed.has_value());
    EXPECT_EQ(prefixed->extract_relative_path("/gateway/ws"), "ws");
    EXPECT_TRUE(prefixed->is_allowed("/index.html"));
    // The list is compared with the full path, so an entry does not also cover the same file
    // behind the prefix.
    EXPECT_FALSE(prefixed->is_allowed("/gateway/index.html"));
}

TEST(UrlProcessor, ExtractsWithOneExpression) {
    const UrlProcessor p = processor("/gateway");
    // The static function applies the one expression it is given, with no fallback: the same path
    // that yields "gatewayx/ws" through extract_relative_path gives nothing here.
    EXPECT_EQ(UrlProcessor::extract_relative_path_with_regex(p.prefix_regex(), "/gatewayx/ws"), std::nullopt);
    // The prefix must stand at the start of the path; a match further in does not count.
    EXPECT_EQ(UrlProcessor::extract_relative_path_with_regex(p.prefix_regex(), "/x/gateway/ws"), std::nullopt);
    EXPECT_EQ(UrlProcessor::extract_relative_path_with_regex(p.root_regex(), "/gateway/ws"), "gateway/ws");
    EXPECT_EQ(UrlProcessor::extract_relative_path_with_regex(p.root_regex(), "gateway"), std::nullopt);
}

// A prefix of plain text is matched without its expression: the outcome must be the
// expression's own.
TEST(UrlProcessor, PlainTextPrefixesMatchAsTheirExpressionDoes) {
    // None of these holds a character with a special meaning in a regular expression. They include
    // an empty prefix, one without a leading slash and one that ends in a slash, where the border
    // rule is easiest to get wrong.
    const std::string_view prefixes[] = {"/", "", "/gateway", "/gateway/", "/a-b_c~d", "gateway", "/g w"};
    // Mostly near misses of the prefixes: one letter too many, a doubled slash, other case, the
    // prefix further in, and a percent-encoded "g".
    const std::string_view paths[] = {"",
                                      "/",
                                      "//",
                                      "/gateway",
                                      "/gateway/",
                                      "/gateway//x",
                                      "/gatewayx",
                                      "gateway",
                                      "gateway/x",
                                      "/a-b_c~d/",
                                      "/a-b_c~dd",
                                      "/g w/x",
                                      "/GATEWAY/x",
                                      "/x/gateway",
                                      "/gateway/ws?x",
                                      "/%67ateway/x"};
    for (const std::string_view prefix : prefixes) {
        const UrlProcessor p = processor(prefix);
        for (const std::string_view path : paths) {
            // Rebuilds the expected result from the expressions alone, in the order that
            // extraction follows: prefix, then root. With 7 prefixes and 16 paths this compares
            // 112 pairs, including those where both sides must fail.
            auto expected = UrlProcessor::extract_relative_path_with_regex(p.prefix_regex(), path);
            if (!expected) expected = UrlProcessor::extract_relative_path_with_regex(p.root_regex(), path);
            const auto relative = p.extract_relative_path(path);
            ASSERT_EQ(relative.has_value(), expected.has_value()) << prefix << " " << path;
            if (relative) {
                EXPECT_EQ(*relative, *expected) << prefix << " " << path;
            }
        }
    }
}

TEST(UrlProcessor, AnExpressionThatDoesNotCompileBuildsNothing) {
    // The group is never closed, so the error must appear when the processor is built and not at
    // the first path.
    const auto built = UrlProcessor::with_web_url_path_regex_and_allowed_paths("/(", std::nullopt);
    ASSERT_FALSE(built.has_value());
    EXPECT_FALSE(built.error().display().empty());
}

TEST(UrlProcessor, AllowsStaticPathsByExactEquality) {
    // Variants of one path that differ in case, in a trailing or leading slash, or by a prefix.
    // None of them may pass for the listed one.
    const std::vector<std::string> paths = {"/index.html", "/Index.html",         "/index.html/",
                                            "index.html",  "/gateway/index.html", ""};
    const UrlProcessor unrestricted = processor("/");
    // An empty set allows nothing, not even the empty path.
    const UrlProcessor none = processor("/", std::set<std::string>{});
    const UrlProcessor index = processor("/", std::set<std::string>{"/index.html"});
    for (const std::string& path : paths) {
        EXPECT_TRUE(unrestricted.is_allowed(path)) << path;
        EXPECT_FALSE(none.is_allowed(path)) << path;
        EXPECT_EQ(index.is_allowed(path), path == "/index.html") << path;
    }
}

}  // namespace
}  // namespace kestrune::http::url_processor

/*
 * Runs a table of base and relative pairs through join_under and checks either the joined URL text
 * or the kind of error. The rows show that dot segments are resolved, percent-encoded ones
 * included, before the result is held against the base path.
 */
#include "common/url/path_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrune::common::url {
namespace {

TEST(PathRulesTest, JoinUnderItsBase) {
    using Kind = JoinError::Kind;
    struct Case {
        std::string_view base;
        std::string_view relative;
        std::variant<std::string_view, Kind> expected;
    };
    // "%2e%2e" climbs from /a/ to / and is refused, while "x/%2E%2e/y" only steps back over x and
    // gives /a/y. An encoded slash, backslash or NUL is OutsideBase too, though nothing climbs;
    // Unparsable is for a broken escape or raw non-ASCII bytes.
    const std::vector<Case> cases = {
        {"https://h/a/", "c", "https://h/a/c"},
        {"https://h/a/", "", "https://h/a/"},
        {"https://h/a/", "x/..", "https://h/a/"},
        {"https://h/a/", "x/.", "https://h/a/x/"},
        {"https://h/a/", "x/%2E%2e/y", "https://h/a/y"},
        {"https://h/a/", "/a/c", "https://h/a/c"},  // an absolute path that stays under the base
        {"https://h/a/", "%2e%2e", Kind::OutsideBase},
        {"https://h/a/", "/b", Kind::OutsideBase},
        {"https://h/a/b", "c", Kind::OutsideBase},  // a base path without its final "/" loses its last segment
        {"https://h/a/", "x%2F", Kind::OutsideBase},
        {"https://h/a/", "x%5C", Kind::OutsideBase},
        {"https://h/a/", "x%00y", Kind::OutsideBase},
        {"https://h/a/", "http:x", Kind::OutsideBase},
        {"https://h/a/", "%zz", Kind::Unparsable},
        {"https://h/a/", "\xc3\xa9", Kind::Unparsable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        const auto joined = join_under(boost::urls::url_view(c.base), c.relative);
        // The alternative held by the variant picks the branch: text means the join must succeed,
        // a Kind means it must fail.
        if (const auto* text = std::get_if<std::string_view>(&c.expected)) {
            ASSERT_TRUE(joined.has_value()) << joined.error().text;
            EXPECT_EQ(joined->buffer(), *text);
        } else {
            ASSERT_FALSE(joined.has_value()) << joined->buffer();
            EXPECT_EQ(joined.error().kind, std::get<Kind>(c.expected));
        }
    }
}

}  // namespace
}  // namespace kestrune::common::url

#pragma once

// Joining a request's relative path under a target URL the way a browser would read the
// path, so that no spelling of ".." climbs out of the target:
// - "\" is "/" (https is a special scheme);
// - a segment that is "." or ".." with any of its dots written "%2e" or "%2E" is that dot
//   segment, removed by the reference resolution like a plain one;
// - a segment whose percent-decoding holds "/", "\" or NUL is refused: a server behind us
//   that decodes it would see a different path than the one checked here.
// "?" and "#" in the relative path are path characters: they are kept percent-encoded.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace kestrune::common::url {

struct JoinError {
    enum class Kind : std::uint8_t {
        Unparsable,   // the relative path is no URI reference; `text` is the parser's reason
        OutsideBase,  // it names another scheme or host, climbs above the base, or holds a refused segment
    };
    Kind kind;
    std::string text;
};

// `relative` resolved against `base` under the rules above; the result's text begins with
// the base's whole text (so a base whose path ends in "/" keeps every segment it has).
[[nodiscard]] std::expected<boost::urls::url, JoinError> join_under(boost::urls::url_view base,
                                                                    std::string_view relative);

}  // namespace kestrune::common::url

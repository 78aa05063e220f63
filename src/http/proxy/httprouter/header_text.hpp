#pragma once

// Header values the proxy reads as text (ids, tokens, extension data, a forwarded-for
// chain) must be tab or visible ASCII; anything else is treated as absent, never guessed at.

#include <optional>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace kestrune::http::httprouter {

[[nodiscard]] bool is_visible_text(std::string_view value);

// The first value of `name` when it is such text; none when absent or not.
[[nodiscard]] std::optional<std::string_view> header_text(const boost::beast::http::fields& headers,
                                                          std::string_view name);

}  // namespace kestrune::http::httprouter

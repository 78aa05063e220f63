#pragma once

// The relative path of a request: the part of its path behind the gateway's web URL path
// prefix, a configured regular expression. The WebSocket route upgrades only the relative
// path "ws"; the request router routes proxied web requests by it and asks whether a
// whole path is one of the static paths the web-resources server may serve.
//
// Built once per server state and shared read-only by its connection tasks: RE2 matches
// from any number of threads at once without a lock of ours. A configured prefix with no
// special character of the dialect (the default "/", or "/gateway") is matched as the
// plain text it is, without running the expression.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"

namespace kestrune::http::url_processor {

class UrlProcessor {
public:
    using AllowedPaths = std::set<std::string, std::less<>>;

    // From the gateway section's web-url-path-regex and the web-resources section's
    // allowed-paths.
    [[nodiscard]] static common::errors::Result<UrlProcessor> create(const common::config::Config& config);

    // `web_url_path_regex` in the RE2 dialect; it is anchored at the start of the path as a
    // whole, so every alternative of it is. No allowed paths means every path is allowed;
    // an empty set means none is. Fails with the compiler's error when it does not compile.
    [[nodiscard]] static common::errors::Result<UrlProcessor> with_web_url_path_regex_and_allowed_paths(
        std::string_view web_url_path_regex, const std::optional<std::set<std::string>>& allowed_paths);

    // The path behind the prefix that `regex` matches at the start of `path` (its first
    // capture group that took part), or none when it matches nothing or only part of a
    // path segment. A prefix ending in "/" leaves the rest as it is; otherwise the rest is
    // empty or loses the one "/" that separates it from the prefix.
    [[nodiscard]] static std::optional<std::string> extract_relative_path_with_regex(const common::config::Regex& regex,
                                                                                     std::string_view path);

    // By the configured prefix, else behind the leading "/", else the error
    // "Unable to extract relative path from '<path>'". `path` is the request's URI path as
    // received (no query, not percent-decoded), trimmed by the caller; the result is a part
    // of it.
    [[nodiscard]] common::errors::Result<std::string_view> extract_relative_path(std::string_view path) const;

    // Whether a whole request path may be fetched from the web-resources server: exact,
    // case-sensitive equality with an allowed path.
    [[nodiscard]] bool is_allowed(std::string_view path) const;

    [[nodiscard]] const common::config::Regex& prefix_regex() const { return prefix_regex_; }
    [[nodiscard]] const common::config::Regex& root_regex() const { return root_regex_; }

private:
    UrlProcessor(common::config::Regex prefix_regex, common::config::Regex root_regex,
                 std::optional<std::string> literal_prefix, std::optional<AllowedPaths> allowed_paths)
        : prefix_regex_(std::move(prefix_regex)),
          root_regex_(std::move(root_regex)),
          literal_prefix_(std::move(literal_prefix)),
          allowed_paths_(std::move(allowed_paths)) {}

    common::config::Regex prefix_regex_;
    common::config::Regex root_regex_;
    // The configured expression when it is plain text: it matches exactly the paths that
    // start with it.
    std::optional<std::string> literal_prefix_;
    std::optional<AllowedPaths> allowed_paths_;
};

}  // namespace kestrune::http::url_processor

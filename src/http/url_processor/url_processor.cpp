#include "http/url_processor/url_processor.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

namespace kestrune::http::url_processor {

using common::config::Regex;
namespace errors = common::errors;

namespace {

// Whether `pattern` is plain text to the dialect: printable ASCII without a character that
// means something else in an expression outside a class.
bool is_plain_text(std::string_view pattern) {
    constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
    for (const char c : pattern) {
        if (c < 0x20 || c > 0x7E || kSpecial.find(c) != std::string_view::npos) return false;
    }
    return true;
}

// The path behind `prefix`, a prefix of `path` (see extract_relative_path_with_regex).
std::optional<std::string_view> behind_prefix(std::string_view prefix, std::string_view path) {
    const std::string_view rest = path.substr(prefix.size());
    if (rest.empty() || (!prefix.empty() && prefix.back() == '/')) return rest;
    if (rest.front() == '/') return rest.substr(1);
    return std::nullopt;  // the prefix ended inside a path segment
}

// The path behind what `regex` matches at the start of `path`.
std::optional<std::string_view> behind_match(const Regex& regex, std::string_view path) {
    const re2::RE2& re = regex.re2();
    const int groups = re.NumberOfCapturingGroups();
    // Both expressions of a processor have one group of their own and any the configured
    // text brings; a few slots on the stack serve them without allocating.
    constexpr int kInline = 8;
    std::array<re2::StringPiece, kInline> inline_slots;
    std::vector<re2::StringPiece> heap_slots;
    re2::StringPiece* slots = inline_slots.data();
    if (groups + 1 > kInline) {
        heap_slots.resize(static_cast<std::size_t>(groups) + 1);
        slots = heap_slots.data();
    }
    if (!re.Match(path, 0, path.size(), re2::RE2::UNANCHORED, slots, groups + 1)) return std::nullopt;

    std::optional<std::string_view> prefix;
    for (int i = 1; i <= groups; ++i) {
        if (slots[i].data() != nullptr) {
            prefix = std::string_view(slots[i].data(), slots[i].size());
            break;
        }
    }
    if (!prefix || !path.starts_with(*prefix)) return std::nullopt;
    return behind_prefix(*prefix, path);
}

}  // namespace

errors::Result<UrlProcessor> UrlProcessor::create(const common::config::Config& config) {
    return with_web_url_path_regex_and_allowed_paths(config.gateway.web_url_path_regex.pattern(),
                                                     config.web_resources.allowed_paths);
}

// g++ 12 at -O2 warns that the allowed paths "may be used uninitialized" where an empty
// optional set is moved into the processor: it follows the move into the set's own members,
// which the move of an empty optional never reads.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
errors::Result<UrlProcessor> UrlProcessor::with_web_url_path_regex_and_allowed_paths(
    std::string_view web_url_path_regex, const std::optional<std::set<std::string>>& allowed_paths) {
    // The outer group carries the start anchor to every alternative of the configured
    // expression; group 1 is the whole text it matched, whatever groups it has itself.
    Regex prefix;
    KESTRUNE_TRY_ASSIGN(prefix, Regex::compile(fmt::format("(?:^({}))", web_url_path_regex)));
    Regex root;
    KESTRUNE_TRY_ASSIGN(root, Regex::compile("^(/)"));
    std::optional<std::string> literal;
    if (is_plain_text(web_url_path_regex)) literal.emplace(web_url_path_regex);
    std::optional<AllowedPaths> allowed;
    if (allowed_paths) allowed.emplace(allowed_paths->begin(), allowed_paths->end());
    return UrlProcessor(std::move(prefix), std::move(root), std::move(literal), std::move(allowed));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::optional<std::string> UrlProcessor::extract_relative_path_with_regex(const Regex& regex, std::string_view path) {
    const auto relative = behind_match(regex, path);
    if (!relative) return std::nullopt;
    return std::string(*relative);
}

errors::Result<std::string_view> UrlProcessor::extract_relative_path(std::string_view path) const {
    const auto relative = literal_prefix_ ? (path.starts_with(*literal_prefix_) ? behind_prefix(*literal_prefix_, path)
                                                                                : std::nullopt)
                                          : behind_match(prefix_regex_, path);
    if (relative) return *relative;
    // The root's expression is "^(/)".
    if (path.starts_with('/')) return path.substr(1);
    return errors::fail(fmt::format("Unable to extract relative path from '{}'", path));
}

bool UrlProcessor::is_allowed(std::string_view path) const {
    if (!allowed_paths_) return true;
    return allowed_paths_->contains(path);
}

}  // namespace kestrune::http::url_processor

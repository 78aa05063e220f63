#include "http/url_processor/url_processor.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

namespace kestrune::http::url_processor {

using common::config::Regex;
namespace errors = common::errors;

errors::Result<UrlProcessor> UrlProcessor::create(const common::config::Config& config) {
    return with_web_url_path_regex_and_allowed_paths(config.gateway.web_url_path_regex.pattern(),
                                                     config.web_resources.allowed_paths);
}

errors::Result<UrlProcessor> UrlProcessor::with_web_url_path_regex_and_allowed_paths(
    std::string_view web_url_path_regex, const std::optional<std::set<std::string>>& allowed_paths) {
    // The outer group carries the start anchor to every alternative of the configured
    // expression; group 1 is the whole text it matched, whatever groups it has itself.
    Regex prefix;
    KESTRUNE_TRY_ASSIGN(prefix, Regex::compile(fmt::format("(?:^({}))", web_url_path_regex)));
    Regex root;
    KESTRUNE_TRY_ASSIGN(root, Regex::compile("^(/)"));
    std::optional<AllowedPaths> allowed;
    if (allowed_paths) allowed.emplace(allowed_paths->begin(), allowed_paths->end());
    return UrlProcessor(std::move(prefix), std::move(root), std::move(allowed));
}

std::optional<std::string> UrlProcessor::extract_relative_path_with_regex(const Regex& regex, std::string_view path) {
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
    const std::string_view rest = path.substr(prefix->size());
    if (rest.empty() || (!prefix->empty() && prefix->back() == '/')) return std::string(rest);
    if (rest.front() == '/') return std::string(rest.substr(1));
    return std::nullopt;  // the prefix ended inside a path segment
}

errors::Result<std::string> UrlProcessor::extract_relative_path(std::string_view path) const {
    if (auto relative = extract_relative_path_with_regex(prefix_regex_, path)) return std::move(*relative);
    if (auto relative = extract_relative_path_with_regex(root_regex_, path)) return std::move(*relative);
    return errors::fail(fmt::format("Unable to extract relative path from '{}'", path));
}

bool UrlProcessor::is_allowed(std::string_view path) const {
    if (!allowed_paths_) return true;
    return allowed_paths_->contains(path);
}

}  // namespace kestrune::http::url_processor

/*
 * Turns a comma-separated directive text into a list of target prefixes with their maximum levels,
 * and answers from that list whether an event may be logged. Parsing is all or nothing: one bad
 * directive discards the whole text, and the environment lookup then falls back to a built-in pair
 * of directives. Directives stay in written order, because that order settles ties when an event
 * is matched.
 */
#include "common/logging/filter.hpp"

#include <cstdlib>

#include "common/logging/text_escape.hpp"

namespace kestrune::common::logging {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A level name, or "off"; the outer optional is empty when the word is neither.
std::optional<std::optional<Level>> parse_level_or_off(std::string_view text) {
    // Made in place: an empty level copied into the result would be a copy of bytes never set.
    if (equals_ignoring_ascii_case(text, "off")) return std::optional<std::optional<Level>>(std::in_place);
    if (auto level = parse_level_name(text)) return std::optional<Level>(*level);
    return std::nullopt;
}

bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    for (const char c : target) {
        // Span and field selectors ("target[span{field}]") are not supported.
        if (c == '[' || c == ']' || c == '{' || c == '}' || c == '=' || c == ' ') return false;
    }
    return true;
}

}  // namespace

std::optional<Level> parse_level_name(std::string_view text) {
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
        {"debug", Level::Debug}, {"trace", Level::Trace},
    };
    for (const auto& [name, level] : kNames) {
        if (equals_ignoring_ascii_case(text, name)) return level;
    }
    return std::nullopt;
}

std::optional<LevelFilter> LevelFilter::parse(std::string_view text) {
    LevelFilter filter;
    if (trim(text).empty()) return filter;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string_view part = trim(text.substr(start, comma == text.npos ? text.npos : comma - start));
        // Past the last comma, start becomes size + 1, which ends the loop. A trailing comma
        // leaves start equal to size, so one more empty part is read and skipped.
        start = comma == text.npos ? text.size() + 1 : comma + 1;
        if (part.empty()) continue;  // "a=info," has an empty tail
        const std::size_t equals = part.find('=');
        if (equals == part.npos) {
            // The level is tried first, so a bare "info" sets the level of every target and cannot
            // name a target.
            auto level = parse_level_or_off(part);
            if (!level) {
                if (!valid_target(part)) return std::nullopt;
                // A bare target enables every level of it.
                filter.directives_.push_back({std::string(part), Level::Trace});
                continue;
            }
            filter.directives_.push_back({std::string(), *level});
            continue;
        }
        const std::string_view target = trim(part.substr(0, equals));
        auto level = parse_level_or_off(trim(part.substr(equals + 1)));
        // "=info" fails on its empty target; "a=b=info" fails because the split is at the first
        // '=' and "b=info" is no level.
        if (!level || !valid_target(target)) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
    }
    return filter;
}

LevelFilter LevelFilter::program_default(Level level) {
    LevelFilter filter;
    filter.directives_.push_back({std::string(), Level::Error});
    filter.directives_.push_back({"kestrune", level});
    return filter;
}

LevelFilter LevelFilter::from_environment_or(Level configured_level) {
    if (const char* value = std::getenv(std::string(kLogLevelEnvironmentVariable).c_str())) {
        const std::string_view text(value);
        if (is_valid_utf8(text)) {
            // A variable set to blanks parses to no directives and so leaves ERROR only; it does
            // not fall back to configured_level.
            if (auto parsed = parse(text)) return std::move(*parsed);
        }
    }
    return program_default(configured_level);
}

bool LevelFilter::admits(Level level, std::string_view target) const {
    if (directives_.empty()) return level == Level::Error;
    const Directive* best = nullptr;
    // With "info,net=off,net::tls=debug", target "net::tls::x" gets debug, "net::a" is off and
    // "db" gets info. The match is by plain characters, so "net" covers "network" too.
    for (const auto& directive : directives_) {
        if (!target.starts_with(directive.target)) continue;
        // The longest target wins; among equals, the later directive.
        if (best == nullptr || directive.target.size() >= best->target.size()) best = &directive;
    }
    // Once the list holds a directive, a target that none covers is refused even at ERROR:
    // "net=info" alone silences "db".
    if (best == nullptr || !best->maximum) return false;
    return level <= *best->maximum;
}

}  // namespace kestrune::common::logging

#pragma once

// The level filter of the text log: comma-separated directives, each a level alone
// (every target) or "target=level". A directive's target covers every event target
// that begins with it; the longest matching directive decides.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging/log.hpp"

namespace kestrune::common::logging {

class LevelFilter {
public:
    struct Directive {
        std::string target;            // empty: every target
        std::optional<Level> maximum;  // none: "off"
    };

    // Parses a directive list; none when any directive is invalid. An empty text is a
    // list of no directives, which admits ERROR for every target.
    static std::optional<LevelFilter> parse(std::string_view text);

    // Every target at ERROR plus "kestrune=<level>": the program's own modules at the
    // configured level, everything else (the "json" events included) at ERROR only.
    static LevelFilter program_default(Level level);

    // KESTRUNE_LOG_LEVEL when it is set, valid UTF-8 and parses; otherwise program_default.
    // Reads the environment at every call.
    static LevelFilter from_environment_or(Level configured_level);

    [[nodiscard]] bool admits(Level level, std::string_view target) const;
    [[nodiscard]] const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
};

inline constexpr std::string_view kLogLevelEnvironmentVariable = "KESTRUNE_LOG_LEVEL";

// Case-insensitive level names ("info", "WARN", ...); "off" is handled by the filter.
std::optional<Level> parse_level_name(std::string_view text);

}  // namespace kestrune::common::logging

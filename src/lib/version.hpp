#pragma once

#include <string>
#include <string_view>

namespace kestrune::lib {

// Filled in when the program is built (the generated build_info.cpp).
struct BuildInfo {
    std::string_view revision;    // 40 hexadecimal digits
    std::string_view build_time;  // UTC, "YYYY-MM-DD HH:MM:SS.nnnnnnnnn"
    std::string_view kind;        // "release" or "debug"
    std::string_view short_version;
};

extern const BuildInfo kBuildInfo;

inline constexpr std::string_view kDisplayName = "Tarvel - Kestrune";

// "2026.1.0"
std::string short_version();
// "2026.1.0 (rev:<40 hex> | YYYY-MM-DD HH:MM:SS.nnnnnnnnn UTC | release)"
std::string long_version();

}  // namespace kestrune::lib

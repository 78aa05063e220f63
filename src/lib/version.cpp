/*
 * Builds the two version texts, one short and one with revision, build time and kind, from
 * kBuildInfo.
 */
#include "lib/version.hpp"

#include <fmt/format.h>

namespace kestrune::lib {

std::string short_version() { return std::string(kBuildInfo.short_version); }

std::string long_version() {
    return fmt::format("{} (rev:{} | {} UTC | {})", kBuildInfo.short_version, kBuildInfo.revision,
                       kBuildInfo.build_time, kBuildInfo.kind);
}

}  // namespace kestrune::lib

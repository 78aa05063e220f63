#include <gtest/gtest.h>

#include <cstdlib>

#include "common/logging/filter.hpp"

namespace kestrune::common::logging {
namespace {

struct FilterCase {
    const char* environment;  // null: unset
    Level level;
    const char* target;
    bool admitted;
};

TEST(LevelFilter, MatrixOfEnvironmentLevelAndTarget) {
    const FilterCase cases[] = {
        // Unset: the program's own modules at the configured level, others at ERROR.
        FilterCase{nullptr, Level::Info, "kestrune_lib::x", true}, FilterCase{nullptr, Level::Debug, "kestrune_lib::x", false},
        FilterCase{nullptr, Level::Info, "kestrune", true}, FilterCase{nullptr, Level::Info, "json", false},
        FilterCase{nullptr, Level::Error, "json", true}, FilterCase{nullptr, Level::Warn, "other", false},
        // A bare level covers every target.
        FilterCase{"trace", Level::Trace, "other", true}, FilterCase{"trace", Level::Trace, "json", true},
        // A target directive alone: nothing else is admitted.
        FilterCase{"kestrune_lib=debug", Level::Debug, "kestrune_lib::x", true},
        FilterCase{"kestrune_lib=debug", Level::Error, "kestrune", false},
        FilterCase{"kestrune_lib=debug", Level::Error, "other", false},
        // An invalid level falls back to the configured level, silently.
        FilterCase{"foo=verbose", Level::Info, "kestrune_lib::x", true},
        FilterCase{"foo=verbose", Level::Debug, "kestrune_lib::x", false},
        FilterCase{"kestrune[span]=debug", Level::Debug, "kestrune_lib::x", false},
        // An empty value is a list of no directives: ERROR for every target.
        FilterCase{"", Level::Error, "other", true}, FilterCase{"", Level::Warn, "kestrune_lib::x", false},
        // Longest match wins, case-insensitive levels and "off".
        FilterCase{"info,kestrune_lib::common=OFF", Level::Error, "kestrune_lib::common::x", false},
        FilterCase{"info,kestrune_lib::common=OFF", Level::Info, "kestrune_lib::http", true}};
    for (const auto& c : cases) {
        if (c.environment == nullptr) {
            unsetenv("KESTRUNE_LOG_LEVEL");
        } else {
            setenv("KESTRUNE_LOG_LEVEL", c.environment, 1);
        }
        const LevelFilter filter = LevelFilter::from_environment_or(Level::Info);
        unsetenv("KESTRUNE_LOG_LEVEL");
        EXPECT_EQ(filter.admits(c.level, c.target), c.admitted)
            << "env=" << (c.environment ? c.environment : "<unset>") << " level=" << static_cast<int>(c.level)
            << " target=" << c.target;
    }
}


}  // namespace
}  // namespace kestrune::common::logging

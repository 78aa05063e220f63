#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "lib/version.hpp"

// The program entry. For now it answers only the version options; any other
// invocation is refused with the usage.
int main(int argc, char** argv) {
    using namespace kestrune::lib;
    if (argc == 2) {
        const std::string_view arg = argv[1];
        if (arg == "-V") {
            fmt::print("{} {}\n", kDisplayName, short_version());
            return 0;
        }
        if (arg == "--version") {
            fmt::print("{} {}\n", kDisplayName, long_version());
            return 0;
        }
    }
    fmt::print(stderr, "Usage: kestrune --config <CONFIG_FILE>\n");
    return 2;
}

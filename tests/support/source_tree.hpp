#pragma once

// Files of the repository that tests read (corpora, golden files, scripts). CTest gives every
// test program the repository root in KESTRUNE_SOURCE_DIR; a program run by hand without it
// finds the root above its working directory.

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace kestrune::testing {

inline std::filesystem::path source_path(std::string_view relative) {
    std::filesystem::path root;
    if (const char* source = std::getenv("KESTRUNE_SOURCE_DIR")) {
        root = source;
    } else {
        root = std::filesystem::current_path();
        while (!std::filesystem::exists(root / "examples") && root.has_relative_path()) root = root.parent_path();
    }
    return root / relative;
}

}  // namespace kestrune::testing

/*
 * Builds the text that names the allowed choices in an error message, its wording picked by how
 * many names there are.
 */
#include "common/config/raw/descriptors.hpp"

namespace kestrune::common::config::raw {

// An empty list matches no branch and gives an empty string.
std::string expected_names_text(std::span<const std::string_view> names) {
    std::string out;
    const auto quoted = [&](std::string_view name) {
        out += '`';
        out += name;
        out += '`';
    };
    if (names.size() == 1) {
        quoted(names[0]);
    } else if (names.size() == 2) {
        quoted(names[0]);
        out += " or ";
        quoted(names[1]);
    } else if (!names.empty()) {
        out += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i != 0) out += ", ";
            quoted(names[i]);
        }
    }
    return out;
}

}  // namespace kestrune::common::config::raw

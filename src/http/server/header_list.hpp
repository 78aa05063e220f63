#pragma once

// Header values that are comma-separated lists ("Vary", "If-None-Match",
// "Access-Control-Request-Headers", a "Range" set).

#include <string_view>

namespace kestrune::http::server {

// Calls `visit` with each item, trimmed of blanks, skipping empty ones, until it returns
// true; whether one did.
template <class Visit>
bool any_list_item(std::string_view list, Visit visit) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        auto item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        const auto first = item.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;
        item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
        if (visit(item)) return true;
    }
    return false;
}

}  // namespace kestrune::http::server

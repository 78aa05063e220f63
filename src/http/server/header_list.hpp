#pragma once

// Looking up the fields of a head, and header values that are comma-separated lists
// ("Vary", "If-None-Match", "Access-Control-Request-Headers", a "Range" set).

#include <algorithm>
#include <string_view>

#include <boost/beast/http/field.hpp>

namespace kestrune::http::server {

// The first field of `fields` named `name` (a known name, not field::unknown), found by
// the name's code: a head holds few fields, and walking them costs less than the fields'
// own lookup, which orders them by their names' text compared case-blind.
template <class Fields>
[[nodiscard]] typename Fields::const_iterator find_field(const Fields& fields, boost::beast::http::field name) {
    return std::find_if(fields.begin(), fields.end(), [name](const auto& field) { return field.name() == name; });
}

// Whether `fields` has a field named `name` (a known name).
template <class Fields>
[[nodiscard]] bool has_field(const Fields& fields, boost::beast::http::field name) {
    return find_field(fields, name) != fields.end();
}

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

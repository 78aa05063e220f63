/*
 * Reads header values as text, refusing bytes other than tab and printable ASCII.
 */
#include "http/proxy/httprouter/header_text.hpp"

#include <algorithm>

namespace kestrune::http::httprouter {

bool is_visible_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

// Looks at the first field of that name only. An empty value passes and differs from nullopt; the
// view points into `headers` and lasts only as long as that field.
std::optional<std::string_view> header_text(const boost::beast::http::fields& headers, std::string_view name) {
    const auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    const std::string_view value(it->value().data(), it->value().size());
    if (!is_visible_text(value)) return std::nullopt;
    return value;
}

}  // namespace kestrune::http::httprouter

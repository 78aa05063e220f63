#include "common/url/path_rules.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <vector>

#include "common/text_utils/hex_digit.hpp"

namespace kestrune::common::url {

namespace {

// Decodes the dots of a segment: "%2e" and "%2E" become ".", other escapes stay. Returns
// false when an escape decodes to "/", "\" or NUL.
bool decoded_dots(std::string_view segment, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] == '%' && i + 2 < segment.size()) {
            const int high = text_utils::hex_digit_value(segment[i + 1]);
            const int low = text_utils::hex_digit_value(segment[i + 2]);
            if (high >= 0 && low >= 0) {
                const char decoded = static_cast<char>(high * 16 + low);
                if (decoded == '/' || decoded == '\\' || decoded == '\0') return false;
                if (decoded == '.') {
                    out.push_back('.');
                    i += 2;
                    continue;
                }
            }
        }
        out.push_back(segment[i]);
    }
    return true;
}

// The relative path with "\" as "/", encoded dot segments as plain ones and "?"/"#" kept
// in the path; false for a refused segment.
bool browser_path(std::string_view relative, std::string& out) {
    out.clear();
    out.reserve(relative.size());
    std::string segment;
    std::string decoded;
    auto flush = [&]() {
        if (!decoded_dots(segment, decoded)) return false;
        // Only a whole dot segment loses its escapes; elsewhere the text is kept as sent.
        out += (decoded == "." || decoded == "..") ? decoded : segment;
        segment.clear();
        return true;
    };
    for (const char c : relative) {
        if (c == '/' || c == '\\') {
            if (!flush()) return false;
            out.push_back('/');
        } else if (c == '?') {
            segment += "%3F";
        } else if (c == '#') {
            segment += "%23";
        } else {
            segment.push_back(c);
        }
    }
    return flush();
}

// RFC 3986 section 5.2.4 on an absolute path: "." and ".." segments removed, a ".." at the
// root dropped (some resolvers keep it, which would leave the base's text as a prefix
// while a server behind us climbs).
std::string remove_dot_segments(std::string_view path) {
    std::vector<std::string_view> kept;
    bool trailing_slash = false;
    std::size_t at = 1;  // behind the leading "/"
    while (at <= path.size()) {
        auto end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(at, end - at);
        const bool last = end == path.size();
        if (segment == ".") {
            trailing_slash = last;
        } else if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
            trailing_slash = last;
        } else {
            kept.push_back(segment);
            trailing_slash = false;
        }
        at = end + 1;
    }
    std::string out;
    for (const auto segment : kept) {
        out += '/';
        out += segment;
    }
    if (trailing_slash || out.empty()) out += '/';
    return out;
}

}  // namespace

std::expected<boost::urls::url, JoinError> join_under(boost::urls::url_view base, std::string_view relative) {
    std::string path;
    if (!browser_path(relative, path)) {
        return std::unexpected(JoinError{JoinError::Kind::OutsideBase, "a segment holds an encoded '/', '\\' or NUL"});
    }
    const auto reference = boost::urls::parse_uri_reference(path);
    if (!reference) return std::unexpected(JoinError{JoinError::Kind::Unparsable, reference.error().message()});
    boost::urls::url joined;
    if (!reference->has_scheme() && !reference->has_authority() && !path.empty()) {
        // A path reference: merged with the base's path and cleaned here, so that no ".."
        // survives whatever the library does with one above the root.
        const std::string_view base_path = base.encoded_path();
        std::string merged = path.starts_with('/') ? std::string()
                                                   : std::string(base_path.substr(0, base_path.rfind('/') + 1));
        if (merged.empty() && !path.starts_with('/')) merged = "/";
        merged += path;
        joined = boost::urls::url(base);
        joined.remove_fragment();
        joined.remove_query();
        joined.set_encoded_path(remove_dot_segments(merged));
    } else if (const auto resolved = boost::urls::resolve(base, *reference, joined); !resolved) {
        return std::unexpected(JoinError{JoinError::Kind::Unparsable, resolved.error().message()});
    }
    if (!joined.buffer().starts_with(base.buffer())) {
        return std::unexpected(JoinError{JoinError::Kind::OutsideBase, "the path leaves its base"});
    }
    return joined;
}

}  // namespace kestrune::common::url

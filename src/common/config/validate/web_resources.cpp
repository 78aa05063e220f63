// The [web-resources] section: the static web server or local directory, the CORS lists
// and the headers of local-file responses.

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/config/validate/helpers.hpp"
#include "common/config/validate/sections.hpp"

namespace kestrune::common::config::raw {

namespace {

using errors::Error;
using errors::Result;

// Folds only A to Z, whatever the locale, so "X-Frame-Options" equals "x-frame-options". The size
// test must come first: std::equal is given no end for b and would read past it if b were shorter.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Adds or replaces one header; a name equal to an earlier one (names are lower case by
// now) replaces that one's value in its place, so the file's order is the responses' order.
void put_header(HttpHeaderMap& headers, std::string name, std::string value) {
    // A linear scan keeps the entries in insertion order, which a sorted or hashed map would lose.
    for (auto& header : headers) {
        if (equal_ignoring_case(header.name, name)) {
            header.value = std::move(value);
            return;
        }
    }
    headers.push_back(HttpHeader{std::move(name), std::move(value)});
}

// Existence of the path, following symbolic links.
Result<void> check_local_resources_path(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return {};
    // Copied at once, since the string and error building below may make calls that overwrite
    // errno.
    const int error = errno;
    if (error == ENOENT) return errors::fail("'local_resources_path' invalid value: broken symbolic link");
    // Keeps the system code in the chain, so find_code() still yields it beneath the context.
    // EACCES, for instance, stays recognisable without reading the text.
    return std::unexpected(Error(std::error_code(error, std::generic_category()))
                               .context("'local_resources_path' does not exist or permission denied"));
}

}  // namespace

// Applies only when the file gives no header table; validate does not merge these four into a
// table that is given.
HttpHeaderMap WebResourcesConfigRaw::default_local_resources_http_headers() {
    HttpHeaderMap headers;
    const auto insert = [&](std::string name, std::string value) {
        if (validate::is_valid_http_header_value(value)) put_header(headers, std::move(name), std::move(value));
    };
    insert("strict-transport-security", "max-age=31536000");
    insert("content-security-policy", "upgrade-insecure-requests;");
    insert("x-content-type-options", "nosniff");
    insert("x-frame-options", "SAMEORIGIN");
    return headers;
}

errors::Result<WebResourcesConfig> WebResourcesConfigRaw::validate(WebResourcesConfigRaw raw) {
    using namespace validate;
    WebResourcesConfig out;
    // Runs before the other checks, so its failure is reported ahead of a bad url or list entry.
    KESTRUNE_TRY(validate_tls_client(out, raw, "'http-establish-timeout' invalid value"));

    // A text that does not parse and a scheme that is refused both surface under the same 'url'
    // context.
    if (raw.url)
        KESTRUNE_TRY_ASSIGN(out.url,
                            with_context(require_http_scheme(parse_absolute_url(*raw.url)), "'url' invalid value"));

    // Emplaced whenever the key is present, so an empty list stays distinct from an absent one.
    if (raw.allowed_paths) out.allowed_paths.emplace(raw.allowed_paths->begin(), raw.allowed_paths->end());

    if (raw.allowed_origins) {
        std::vector<Url> origins;
        origins.reserve(raw.allowed_origins->size());
        for (const auto& text : *raw.allowed_origins) {
            auto origin = parse_absolute_url(text);
            KESTRUNE_TRY_CONTEXT(origin, "'allowed_origins' invalid value");
            origins.push_back(std::move(*origin));
        }
        out.allowed_origins = std::move(origins);
    }

    // Methods are appended as parsed, in file order and with repeats kept; the first bad entry
    // ends the validation. The header names below are treated the same way.
    if (raw.allowed_methods) {
        for (const auto& text : *raw.allowed_methods) {
            auto method = parse_http_method(text);
            KESTRUNE_TRY_CONTEXT(method, "'allowed_methods' invalid value");
            out.allowed_methods.push_back(std::move(*method));
        }
    }

    if (raw.allowed_headers) {
        for (const auto& text : *raw.allowed_headers) {
            auto name = parse_http_header_name(text);
            KESTRUNE_TRY_CONTEXT(name, "'allowed_headers' invalid value");
            out.allowed_headers.push_back(std::move(*name));
        }
    }

    if (raw.local_resources_path) {
        KESTRUNE_TRY(check_local_resources_path(*raw.local_resources_path));
        out.local_resources_path = *raw.local_resources_path;
    }

    // A given table replaces the defaults entirely: one custom header means just that header, and
    // an empty table means none.
    if (raw.local_resources_http_headers) {
        for (auto& [name_text, value] : *raw.local_resources_http_headers) {
            auto name = parse_http_header_name(name_text);
            KESTRUNE_TRY(name);
            if (!is_valid_http_header_value(value)) return errors::fail("invalid HTTP header value");
            // Entries "X-A: 1" and then "x-a: 2" leave a single header with value 2. The value is
            // checked before this line because it is moved from here.
            put_header(out.local_resources_http_headers, std::move(*name), std::move(value));
        }
    } else {
        out.local_resources_http_headers = default_local_resources_http_headers();
    }

    // Checked last, so an invalid url or a missing path is reported before the conflict. Setting
    // neither is accepted.
    if (out.url && out.local_resources_path) {
        return errors::fail("Parameters 'url' and 'local_resources_path' cannot be both present");
    }

    return out;
}

}  // namespace kestrune::common::config::raw

/*
 * Turns web URL text into one normalised form and keeps it that way when the scheme changes.
 * Parsing checks the scheme, host, port and path in turn, assembles a fresh string from the
 * checked pieces and parses that string again to get the URL it holds. The accessors read that
 * held URL, so they rely on what parsing established: a scheme with a known default port, and no
 * port written when it equals that default. A scheme change has to restore the second rule itself.
 */
#include "common/url/web_url.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "common/text_utils/url_text.hpp"

namespace kestrune::common::url {

namespace {

namespace urls = boost::urls;

// Doubles as the list of accepted schemes: an empty result is what makes parse and set_scheme
// refuse one.
std::optional<std::uint16_t> web_default_port(urls::scheme id) {
    switch (id) {
        case urls::scheme::http:
        case urls::scheme::ws: return 80;
        case urls::scheme::https:
        case urls::scheme::wss: return 443;
        default: return std::nullopt;
    }
}

// Only A to Z change, whatever the locale; other bytes pass through.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return out;
}

}  // namespace

errors::Result<WebUrl> WebUrl::parse(std::string_view text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed) return errors::fail(parsed.error().message());
    const urls::url_view& view = *parsed;
    const urls::scheme scheme = view.scheme_id();
    const auto default_port = web_default_port(scheme);
    if (!default_port) return errors::fail(fmt::format("unsupported URL scheme '{}'", view.scheme()));

    std::string host;
    switch (view.host_type()) {
        case urls::host_type::name:
            // A percent-encoded name would reach name lookup and TLS in another form than
            // it is written in.
            if (view.encoded_host().find('%') != std::string_view::npos) return errors::fail("percent-encoded host");
            host = lower_ascii(view.encoded_host());
            break;
        case urls::host_type::ipv4: host = view.encoded_host(); break;
        case urls::host_type::ipv6: {
            const std::string_view bracketed = view.encoded_host();
            // The helper is given the bare address, so "[2001:DB8::1]" goes in as "2001:DB8::1"; a
            // result that starts with "[" shows it was recognised.
            host = text_utils::escape_host_for_url(bracketed.substr(1, bracketed.size() - 2));
            // A literal our address reader does not take stays as written, in lower case.
            if (!host.starts_with('[')) host = lower_ascii(bracketed);
            break;
        }
        default: break;
    }
    // Also catches the host types that the default case above leaves without text.
    if (host.empty()) return errors::fail("empty host");

    std::optional<std::uint16_t> port;
    // A bare ":" with no digits counts as no port.
    if (view.has_port() && !view.port().empty()) {
        const std::string_view digits = view.port();
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The value is read into a wider type, so 65536 is seen as too large instead of wrapping
        // to 0.
        if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) {
            return errors::fail(fmt::format("port '{}' out of range", digits));
        }
        // Compared as a number, so "0443" on https is dropped too.
        if (value != *default_port) port = static_cast<std::uint16_t>(value);
    }
    // Boost.URL lets a path follow the port without a slash; no browser does.
    const std::string_view path = view.encoded_path();
    if (!path.empty() && path.front() != '/')
        return errors::fail(fmt::format("port '{}{}' invalid", view.port(), path));

    // The normalised pieces written out once and read back, so that the held URL is
    // exactly its serialisation.
    std::string normal = fmt::format("{}://", urls::to_string(scheme));
    if (view.has_userinfo()) fmt::format_to(std::back_inserter(normal), "{}@", view.encoded_userinfo());
    normal += host;
    if (port) fmt::format_to(std::back_inserter(normal), ":{}", *port);
    normal += path.empty() ? std::string_view("/") : path;
    // Presence decides, not content: a lone "?" is kept.
    if (view.has_query()) fmt::format_to(std::back_inserter(normal), "?{}", view.encoded_query());
    if (view.has_fragment()) fmt::format_to(std::back_inserter(normal), "#{}", view.encoded_fragment());
    auto reparsed = urls::parse_uri(normal);
    if (!reparsed) return errors::fail(reparsed.error().message());
    // The parse result only views the local string; the copy owns its text.
    return WebUrl(urls::url(*reparsed));
}

std::uint16_t WebUrl::port() const {
    if (url_.has_port()) return url_.port_number();
    // Dereferenced without a test because parse and set_scheme admit only schemes that have a
    // default.
    return *web_default_port(url_.scheme_id());
}

std::string WebUrl::origin() const { return fmt::format("{}://{}", url_.scheme(), url_.encoded_host_and_port()); }

errors::Result<void> WebUrl::set_scheme(std::string_view scheme) {
    const std::string lower = lower_ascii(scheme);
    const urls::scheme id = urls::string_to_scheme(lower);
    // Checked before anything changes, so a refusal leaves the URL as it was.
    if (!web_default_port(id)) return errors::fail(fmt::format("unsupported URL scheme '{}'", scheme));
    url_.set_scheme_id(id);
    elide_default_port();
    return {};
}

void WebUrl::elide_default_port() {
    if (url_.has_port() && url_.port_number() == web_default_port(url_.scheme_id())) url_.remove_port();
}

std::string join_url_text(std::string_view scheme, std::string_view host, std::uint16_t port, std::string_view path) {
    return fmt::format("{}://{}:{}{}", scheme, text_utils::escape_host_for_url(host), port, path);
}

}  // namespace kestrune::common::url

/*
 * Turns configuration text and numbers into checked values, or into an error that says what was
 * refused. The functions keep no shared state and build on one another: parse_endpoints runs
 * parse_endpoint on each item, and parse_base_url adds a closing slash to what parse_absolute_url
 * accepted, after which require_http_scheme can narrow the result. Failures travel back as Result
 * values, so a caller has to test one before using the value. The certificate location at the end
 * depends on the process environment and, failing that, on the password database.
 */
#include "common/config/validate/helpers.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "common/text_utils/ip_text.hpp"

namespace kestrune::common::config::validate {

using errors::Error;
using errors::Result;

Result<std::vector<CipherSuite>> parse_ciphers_list_not_empty(const std::vector<std::string>& names) {
    if (names.empty()) return errors::fail("Ciphersuites list is empty");
    std::vector<CipherSuite> suites;
    suites.reserve(names.size());
    for (const auto& name : names) {
        const auto suite = cipher_suite_from_config_name(name);
        if (!suite) return errors::fail(fmt::format("The cipher '{}' is not supported", name));
        suites.push_back(*suite);
    }
    // One TLS 1.3 suite is enough, but TLS 1.2 suites alone are refused, since
    // build_tls_supported_versions offers TLS 1.3 in both of its answers.
    if (std::none_of(suites.begin(), suites.end(), [](CipherSuite s) { return is_tls13(s); })) {
        return errors::fail("Cannot find a valid ciphersuits for TLS 1.3");
    }
    return suites;
}

Result<std::vector<CipherSuite>> parse_ciphers_or_default(const std::optional<raw::StringList>& names) {
    // A list that is present but empty does not count as absent: it fails in the strict parser
    // instead of getting the defaults.
    if (names) return parse_ciphers_list_not_empty(*names);
    return parse_ciphers_list_not_empty(
        std::vector<std::string>(kDefaultCipherNames.begin(), kDefaultCipherNames.end()));
}

std::vector<TlsVersion> build_tls_supported_versions(bool tls13_only) {
    if (tls13_only) return {TlsVersion::Tls13};
    return {TlsVersion::Tls12, TlsVersion::Tls13};
}

std::vector<TlsVersion> tls_versions_from(const std::optional<raw::MinimumTLSVersionRaw>& minimum) {
    // An empty optional compares unequal to a value, so an absent minimum allows both versions.
    return build_tls_supported_versions(minimum == raw::MinimumTLSVersionRaw::Tls13);
}

// ---- Addresses ----------------------------------------------------------------------

std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text) { return text_utils::parse_ip(text); }

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    const auto endpoint = text_utils::parse_socket_address(text);
    if (!endpoint) return std::nullopt;
    return SocketAddress{endpoint->address(), endpoint->port()};
}

Result<SocketAddress> parse_endpoint(std::string_view text, std::uint16_t default_port) {
    if (auto address = parse_socket_address(text)) return *address;
    if (auto ip = parse_ip_address(text)) return SocketAddress{*ip, default_port};
    return errors::fail(fmt::format("endpoint '{}' is not a socket address nor an IP address", text));
}

Result<std::vector<SocketAddress>> parse_endpoints(const std::vector<std::string>& texts, std::uint16_t default_port) {
    std::vector<SocketAddress> out;
    out.reserve(texts.size());
    for (const auto& text : texts) {
        // One bad entry fails the whole list; an empty input gives an empty list, not an error.
        auto address = parse_endpoint(text, default_port);
        KESTRUNE_TRY(address);
        out.push_back(*address);
    }
    return out;
}

// ---- Durations ----------------------------------------------------------------------

Seconds seconds_from(std::uint64_t count) {
    // The clamp has to come before the cast to a signed type: with a 64-bit rep, 2^64-1 would
    // otherwise turn into -1 second instead of the maximum.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Seconds::rep>::max());
    return Seconds(static_cast<Seconds::rep>(std::min(count, kMax)));
}

Result<Seconds> not_zero_seconds(const std::optional<std::uint64_t>& value, std::uint64_t fallback,
                                 std::string_view key_message) {
    // The zero test runs on the value after the fallback, so a fallback of 0 fails too when the
    // key is absent.
    const std::uint64_t count = value.value_or(fallback);
    if (count == 0) return std::unexpected(Error(std::string(kValueCannotBeZero)).context(std::string(key_message)));
    return seconds_from(count);
}

std::optional<Seconds> zero_is_off_seconds(const std::optional<std::uint64_t>& value, std::uint64_t fallback) {
    // With a fallback of 3, an absent key gives 3 seconds and only a written 0 gives nullopt.
    const std::uint64_t count = value.value_or(fallback);
    if (count == 0) return std::nullopt;
    return seconds_from(count);
}

Result<Milliseconds> not_zero_duration_from_millis(std::uint64_t millis) {
    // No key is named here, unlike in not_zero_seconds, so the caller has to add that context.
    if (millis == 0) return errors::fail(std::string(kValueCannotBeZero));
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Milliseconds::rep>::max());
    return Milliseconds(static_cast<Milliseconds::rep>(std::min(millis, kMax)));
}

// ---- URLs ---------------------------------------------------------------------------

namespace {

// scheme ":" with scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool starts_with_scheme(std::string_view text) {
    const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !is_alpha(text.front())) return false;
    // The first ":" accepts and the first character outside the scheme set rejects. "host/x:1"
    // stops at the slash and "localhost" runs out without a colon, but "localhost:80" passes with
    // "localhost" as its scheme.
    for (const char c : text.substr(1)) {
        if (c == ':') return true;
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

// The web's own schemes always name a server.
bool needs_host(boost::urls::scheme id) {
    using boost::urls::scheme;
    return id == scheme::http || id == scheme::https || id == scheme::ws || id == scheme::wss || id == scheme::ftp;
}

}  // namespace

Result<Url> parse_absolute_url(std::string_view text) {
    // Without a scheme the text could only be resolved against a base, and there is none.
    if (!starts_with_scheme(text)) return errors::fail("relative URL without a base");
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return errors::fail(parsed.error().message());
    // "https://" or "https:x" would pass as a URI and leave every request without a server.
    if (needs_host(parsed->scheme_id()) && (!parsed->has_authority() || parsed->encoded_host().empty())) {
        return errors::fail("empty host");
    }
    // The parsed result is a view into the caller's text; building a Url copies the characters, so
    // the value can outlive them and be modified.
    return Url(*parsed);
}

void ensure_tailing_slash(Url& url) {
    const auto path = url.encoded_path();
    if (path.empty()) {
        url.set_path_absolute(true);
    } else if (path.back() != '/') {
        // The path is a view into the URL's own buffer, so it is copied before the setter rewrites
        // that buffer. Working on the encoded form keeps existing percent escapes as they are.
        std::string with_slash(path.data(), path.size());
        with_slash += '/';
        url.set_encoded_path(with_slash);
    }
}

Result<Url> parse_base_url(std::string_view text) {
    auto url = parse_absolute_url(text);
    if (url) ensure_tailing_slash(*url);
    return url;
}

Result<Url> require_http_scheme(Result<Url> url) {
    // An earlier parse error is handed on unchanged, which also keeps the accesses below off an
    // empty result.
    if (!url) return url;
    const auto id = url->scheme_id();
    if (id != boost::urls::scheme::http && id != boost::urls::scheme::https) {
        return errors::fail(fmt::format("unsupported URL scheme '{}'", url->scheme()));
    }
    return url;
}

// ---- HTTP tokens --------------------------------------------------------------------

bool is_http_token(std::string_view text) {
    constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    // all_of is true for an empty range, so emptiness needs its own test.
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kSpecials.find(c) != std::string_view::npos;
    });
}

Result<std::string> parse_http_method(std::string_view text) {
    // The method keeps its letter case because HTTP methods are case sensitive: "get" and "GET"
    // stay different.
    if (!is_http_token(text)) return errors::fail("invalid HTTP method");
    return std::string(text);
}

Result<std::string> parse_http_header_name(std::string_view text) {
    if (!is_http_token(text)) return errors::fail("invalid HTTP header name");
    std::string name(text);
    // Header names compare without regard to case, so one spelling is stored: "X-Id" becomes
    // "x-id". Folding ASCII by hand keeps the locale out of it.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return name;
}

bool is_valid_http_header_value(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, byte 0xC3 would be -61 and fall below 0x20; the cast keeps
        // non-ASCII bytes acceptable. CR and LF are refused, as they would end the header line.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

// ---- Log level ----------------------------------------------------------------------

Result<logging::Level> parse_log_level(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, logging::Level>, 5> kNames{{
        {"error", logging::Level::Error},
        {"warn", logging::Level::Warn},
        {"info", logging::Level::Info},
        {"debug", logging::Level::Debug},
        {"trace", logging::Level::Trace},
    }};
    for (const auto& [name, level] : kNames) {
        // The sizes must match first, because this form of std::equal reads as many characters
        // from name as text has. Only the input is folded, so the table has to stay in lower case.
        if (text.size() == name.size() && std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
                return ((a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a) == b;
            })) {
            return level;
        }
    }
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // The cast relies on the Level enumerators having the values 1 to 5. "+3" is accepted as 3,
    // while "++3", "03" and "6" fall through to the error.
    if (digits.size() == 1 && digits[0] >= '1' && digits[0] <= '5') {
        return static_cast<logging::Level>(digits[0] - '0');
    }
    return std::unexpected(Error(fmt::format("{} is not a log level (error, warn, info, debug, trace or 1 to 5)",
                                             detail::debug_quoted(text)))
                               .context("Cannot parse level"));
}

// ---- Default certificate location ---------------------------------------------------

namespace {

std::optional<std::filesystem::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::filesystem::path(home);
    // sysconf returns -1 when there is no fixed limit, and a positive answer is only a starting
    // size, hence the fallback and the loop.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    struct passwd entry {};
    struct passwd* found = nullptr;
    // ERANGE means the buffer was too small. From 16384 bytes, six doublings reach 1048576, where
    // a last attempt is made and the loop ends.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    // A missing entry and a failed lookup both leave found null. pw_dir points into the local
    // buffer, so the path must be built before returning.
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

}  // namespace

Result<std::filesystem::path> config_base_directory() {
    // A relative value is ignored, not refused, and the home directory is used instead.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    auto home = home_directory();
    if (!home) return errors::fail("Cannot access system base directories");
    return *home / ".config";
}

Result<IdentityCertificatePath> default_identity_certificate_path() {
    auto base = config_base_directory();
    KESTRUNE_TRY(base);
    // Only the paths are put together here; neither file is checked for existence.
    const auto directory = *base / "Tarvel" / "kestrune";
    return IdentityCertificatePath{directory / "cert.pem", directory / "key.pem"};
}

}  // namespace kestrune::common::config::validate

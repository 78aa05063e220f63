/*
 * Decides how a request's Origin header is answered and writes the matching reply headers.
 * Configured origins are first brought into a serialised form; each request's origin is brought
 * into the same form and compared, which yields a decision. That decision then feeds either a
 * complete preflight reply or the headers added to an ordinary one.
 */
#include "http/server/cors.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "common/logging/log.hpp"
#include "common/url/web_url.hpp"
#include "http/server/header_list.hpp"
#include "http/server/log_target.hpp"

namespace kestrune::http::server {
namespace {

namespace beast_http = boost::beast::http;

// No list means any origin passes, without even being parsed. A list that is present but empty
// refuses every origin.
bool origin_allowed(const CorsSettings& settings, std::string_view origin) {
    if (!settings.allowed_origins) return true;
    const auto serialised = serialise_origin(origin);
    return serialised && std::ranges::find(*settings.allowed_origins, *serialised) != settings.allowed_origins->end();
}

// Every name of "Access-Control-Request-Headers" (a comma-separated list, any case) is
// in the allowed list.
bool headers_allowed(const CorsSettings& settings, std::string_view requested) {
    // Looks for a counterexample: a single requested name that matches no allowed header makes the
    // result false. Case is ignored because header names are case-insensitive.
    return !any_list_item(requested, [&](std::string_view name) {
        return std::ranges::none_of(settings.allowed_headers,
                                    [&](const std::string& header) { return boost::beast::iequals(header, name); });
    });
}

std::string join(const std::vector<std::string>& items, bool quoted) {
    std::string text = "[";
    for (const auto& item : items) {
        // A size of 1 means only the bracket has been written, so no comma goes before the first
        // item. "GET" and "POST" give "[GET, POST]", and an empty list gives "[]".
        if (text.size() > 1) text += ", ";
        text += quoted ? common::errors::debug_quote(item) : item;
    }
    return text + "]";
}

}  // namespace

CorsSettings CorsSettings::from_config(const common::config::WebResourcesConfig& config) {
    CorsSettings settings{.allowed_origins = std::nullopt,
                          .allowed_methods = config.allowed_methods,
                          .allowed_headers = config.allowed_headers};
    if (config.allowed_origins) {
        // Creates the list before filling it, so a configured but empty list stays different from
        // no list, which would allow every origin.
        settings.allowed_origins.emplace();
        for (const auto& url : *config.allowed_origins) {
            // A configured origin is a URL whose path is at most "/"; one that is no web URL
            // stays as written and so matches no request.
            auto parsed = common::url::WebUrl::parse(url.buffer());
            settings.allowed_origins->push_back(parsed ? parsed->origin() : std::string(url.buffer()));
        }
    }
    return settings;
}

std::optional<std::string> serialise_origin(std::string_view text) {
    auto parsed = common::url::WebUrl::parse(text);
    if (!parsed) return std::nullopt;
    const auto& url = parsed->get();
    if (url.has_userinfo() || url.has_query() || url.has_fragment() || url.encoded_path() != "/") return std::nullopt;
    return parsed->origin();
}

// Without an Origin header the default decision is returned. Otherwise the origin is checked
// first, and the method and header lists are consulted for preflights alone, so an ordinary
// request is Allowed here whatever its method.
CorsDecision decide_cors(const CorsSettings& settings, const beast_http::request_header<>& request) {
    const auto origin_field = find_field(request, beast_http::field::origin);
    if (origin_field == request.end()) return {};
    const std::string_view origin = origin_field->value();
    if (!origin_allowed(settings, origin)) return {.outcome = CorsOutcome::Refused, .origin = {}};

    const auto requested_method = find_field(request, beast_http::field::access_control_request_method);
    // OPTIONS counts as a preflight only when it also names the method it asks about; a plain
    // OPTIONS is handled like any other request.
    if (request.method() != beast_http::verb::options || requested_method == request.end()) {
        // The origin is returned as received, not in serialised form, because browsers compare the
        // reply's value with the origin they sent.
        return {.outcome = CorsOutcome::Allowed, .origin = std::string(origin)};
    }
    // Methods are compared with case, unlike header names, so "put" does not match "PUT".
    const auto method_allowed = std::ranges::find(settings.allowed_methods,
                                                  std::string_view(requested_method->value())) !=
                                settings.allowed_methods.end();
    if (!method_allowed || !headers_allowed(settings, request[beast_http::field::access_control_request_headers])) {
        return {.outcome = CorsOutcome::Refused, .origin = {}};
    }
    return {.outcome = CorsOutcome::Preflight, .origin = std::string(origin)};
}

// Expects a Preflight decision and does not check it; other outcomes may carry an empty origin. An
// empty method or header list leaves its field out.
beast_http::response<beast_http::empty_body> cors_preflight_reply(const CorsSettings& settings,
                                                                  const CorsDecision& decision, unsigned version) {
    beast_http::response<beast_http::empty_body> reply{beast_http::status::ok, version};
    reply.set(beast_http::field::access_control_allow_origin, decision.origin);
    if (!settings.allowed_methods.empty()) {
        reply.set(beast_http::field::access_control_allow_methods,
                  fmt::format("{}", fmt::join(settings.allowed_methods, ", ")));
    }
    if (!settings.allowed_headers.empty()) {
        reply.set(beast_http::field::access_control_allow_headers,
                  fmt::format("{}", fmt::join(settings.allowed_headers, ", ")));
    }
    reply.set(beast_http::field::vary, "origin");
    // States the zero length explicitly, so a client on a kept-alive connection knows that no body
    // follows.
    reply.content_length(0);
    return reply;
}

// Changes ordinary allowed replies only. A preflight gets its headers from cors_preflight_reply,
// and a refused origin gets none, which makes the browser withhold the reply from the page.
void add_cors_headers(const CorsDecision& decision, beast_http::response_header<>& reply) {
    if (decision.outcome != CorsOutcome::Allowed) return;
    reply.set(beast_http::field::access_control_allow_origin, decision.origin);
    // A target's own "Vary" is kept: caches must key on it as well as on the origin.
    const std::string_view vary = reply[beast_http::field::vary];
    // Nothing is added when "*" or "origin" is already listed. Otherwise "accept-encoding" becomes
    // "accept-encoding, origin".
    if (any_list_item(vary,
                      [](std::string_view name) { return name == "*" || boost::beast::iequals(name, "origin"); })) {
        return;
    }
    // `vary` points into the field being replaced, so the new value is built as a separate string
    // before the field is set.
    reply.set(beast_http::field::vary, vary.empty() ? std::string("origin") : fmt::format("{}, origin", vary));
}

// Logs the origins as configured, not the serialised forms that requests are compared with. An
// empty list shows as "[]" and a missing one as "any".
void log_cors_settings(const common::config::WebResourcesConfig& config) {
    std::optional<std::string> origins;
    if (config.allowed_origins) {
        std::vector<std::string> texts;
        for (const auto& url : *config.allowed_origins) texts.emplace_back(url.buffer());
        origins = join(texts, true);
        KLOG_INFO("Allowed origins: {}", *origins);
    } else {
        KLOG_INFO("All origins allowed");
    }
    KLOG_INFO("Allowed CORS origins: {}", origins.value_or("any"));
    KLOG_INFO("Allowed CORS methods: {}", join(config.allowed_methods, false));
    KLOG_INFO("Allowed CORS headers: {}", join(config.allowed_headers, true));
}

}  // namespace kestrune::http::server

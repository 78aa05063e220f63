#pragma once

// The CORS layer in front of the HTTP routes. Browsers send "Origin" on cross-origin
// requests and ask first, with an OPTIONS preflight, before a request they may not send
// unasked. The layer answers preflights itself and marks the replies of the requests it
// lets through; what it refuses goes on to the static-file route.
//
// Origins are compared in their serialised form ("https://app.example", lower-case
// scheme and host, no default port, no path), so the configured "https://app.example/"
// matches "Origin: https://App.example:443". The method and header lists govern
// preflights only: other requests are checked by their origin alone.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "common/config/config.hpp"

namespace kestrune::http::server {

struct CorsSettings {
    // Serialised origins; absent: every origin is allowed.
    std::optional<std::vector<std::string>> allowed_origins;
    std::vector<std::string> allowed_methods;  // compared as written (methods are case-sensitive)
    std::vector<std::string> allowed_headers;  // lower case

    [[nodiscard]] static CorsSettings from_config(const common::config::WebResourcesConfig& config);
};

// The serialised origin of an http(s) or ws(s) URL text with at most "/" as its path;
// none for "null", anything else that is no such URL, or one with user information, a
// query or a fragment.
[[nodiscard]] std::optional<std::string> serialise_origin(std::string_view text);

enum class CorsOutcome : std::uint8_t {
    NoOrigin,   // no "Origin": not a CORS request, passes unchanged
    Preflight,  // an allowed preflight: the layer answers it (cors_preflight_reply)
    Allowed,    // goes on to the routes; the reply gets add_cors_headers
    Refused,    // the HTTP routes do not take it
};

struct CorsDecision {
    CorsOutcome outcome = CorsOutcome::NoOrigin;
    std::string origin;  // the request's "Origin" as sent, for Preflight and Allowed
};

[[nodiscard]] CorsDecision decide_cors(const CorsSettings& settings,
                                       const boost::beast::http::request_header<>& request);

// The layer's answer to an allowed preflight: 200, empty body, the allowed origin, the
// method and header lists (each left out when empty) and "Vary: Origin".
[[nodiscard]] boost::beast::http::response<boost::beast::http::empty_body> cors_preflight_reply(
    const CorsSettings& settings, const CorsDecision& decision, unsigned version);

// Marks a route's reply to an Allowed request: the allowed origin and "Origin" added to
// "Vary". Other outcomes leave the reply alone.
void add_cors_headers(const CorsDecision& decision, boost::beast::http::response_header<>& reply);

// The INFO lines of a server's construction about its CORS lists, origins as configured.
void log_cors_settings(const common::config::WebResourcesConfig& config);

}  // namespace kestrune::http::server

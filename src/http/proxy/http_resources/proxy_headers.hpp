#pragma once

// The headers of a proxied request and response: hop-by-hop headers never cross the
// gateway, the remote-display server and the static web server see the gateway's own
// User-Agent instead of the client's (and no Host of the client's), and X-Forwarded-For
// gains the address of the connection's TCP peer.

#include <array>
#include <optional>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "common/logging/log.hpp"

namespace kestrune::http::http_resources {

// The target of every line of the web resources: the proxied requests and their headers.
inline constexpr std::string_view kLogTarget = "kestrune_lib::http::http_resources";

class HttpProxy {
public:
    // Compared without regard to case, as header names are.
    static constexpr std::array<std::string_view, 7> kHopByHopHeaders = {
        "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "transfer-encoding", "upgrade"};
    static constexpr std::array<std::string_view, 2> kOverriddenHeaders = {"user-agent", "host"};

    // Rewrites a request about to be proxied: logs its Origin, removes the hop-by-hop
    // headers, replaces User-Agent and drops Host unless `keep_client_identity` (the
    // control conduit sees the client's), and appends `source_address` to X-Forwarded-For.
    static void handle_request(const common::logging::Span& span, boost::beast::http::fields& headers,
                               std::optional<std::string_view> source_address, bool keep_client_identity);

    // The first X-Forwarded-For value (when it is readable text) followed by ", " and the
    // source address; without a source address the header is removed.
    static void add_x_forwarded_for(const common::logging::Span& span, boost::beast::http::fields& headers,
                                    std::optional<std::string_view> source_address);

    // Sets `name` to `value`, replacing every earlier value; a value that cannot be a
    // header value is logged and changes nothing.
    static void add_header(const common::logging::Span& span, boost::beast::http::fields& headers,
                           std::string_view name, std::string_view value);

    // Removes the hop-by-hop headers of a relayed response.
    static void remove_hop_by_hop(boost::beast::http::fields& headers);
};

}  // namespace kestrune::http::http_resources

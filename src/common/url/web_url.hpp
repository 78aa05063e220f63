#pragma once

// Absolute http, https, ws and wss URLs as the gateway builds and sends them: parsed by
// Boost.URL, then held in the form a browser would serialise them, because peers compare
// what we send (Host, Origin, the request target) with what a browser sends:
// - the scheme and a host name in lower case;
// - an IPv6 host in brackets in its RFC 5952 form ("[2001:db8::1]");
// - the scheme's default port (80 for http and ws, 443 for https and wss) left out, and a
//   port with leading zeros written without them;
// - an empty path written as "/".
// Other schemes, a missing or empty host, a percent-encoded or future-IP host and a port
// above 65535 are refused.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "common/errors/error.hpp"

namespace kestrune::common::url {

class WebUrl {
public:
    // The failure's text is Boost.URL's own for text that is no URL, ours otherwise.
    [[nodiscard]] static errors::Result<WebUrl> parse(std::string_view text);

    // The whole serialisation.
    [[nodiscard]] std::string_view text() const { return url_.buffer(); }
    [[nodiscard]] std::string_view scheme() const { return url_.scheme(); }
    // A name in lower case, an IPv4 address, or an IPv6 address in brackets.
    [[nodiscard]] std::string_view host() const { return url_.encoded_host(); }
    // The port in effect: the one written, else the scheme's default.
    [[nodiscard]] std::uint16_t port() const;
    // The value of a Host header: the host, then ":" and the port unless it is the default.
    [[nodiscard]] std::string_view host_and_port() const { return url_.encoded_host_and_port(); }
    // The path and query of a request line; never empty.
    [[nodiscard]] std::string_view target() const { return url_.encoded_target(); }
    // The ASCII serialisation of the URL's origin: scheme "://" host [":" port], without
    // any user information.
    [[nodiscard]] std::string origin() const;

    // Switches between the four web schemes; the port is kept and left out when it is the
    // new scheme's default. Any other scheme is refused.
    [[nodiscard]] errors::Result<void> set_scheme(std::string_view scheme);

    [[nodiscard]] const boost::urls::url& get() const { return url_; }

    friend bool operator==(const WebUrl& a, const WebUrl& b) { return a.text() == b.text(); }

private:
    explicit WebUrl(boost::urls::url url) : url_(std::move(url)) {}
    void elide_default_port();

    boost::urls::url url_;
};

// The text "<scheme>://<host>:<port><path>" with the host escaped for URLs (an IPv6
// literal in brackets); `path` is appended as it is, so it should begin with "/".
[[nodiscard]] std::string join_url_text(std::string_view scheme, std::string_view host, std::uint16_t port,
                                        std::string_view path);

}  // namespace kestrune::common::url

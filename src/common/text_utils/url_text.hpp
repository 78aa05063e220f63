#pragma once

// Text that goes into URLs the gateway builds.

#include <string>
#include <string_view>

namespace kestrune::common::text_utils {

// The host as it stands between a URL's scheme and port: an IPv6 literal (no brackets,
// no zone) becomes "[" + its RFC 5952 form + "]"; an IPv4 address, a name, a bracketed
// literal or any other text comes back unchanged.
[[nodiscard]] std::string escape_host_for_url(std::string_view host);
[[nodiscard]] std::string escape_host_for_url(const std::string& host);
[[nodiscard]] std::string escape_host_for_url(const char* host);

// Every byte except RFC 3986's unreserved characters (ASCII letters, digits, "-", ".",
// "_", "~") becomes "%" and two upper-case hexadecimal digits, so that the text is one
// query value whatever it holds ("a b&c" -> "a%20b%26c", "é" -> "%C3%A9").
[[nodiscard]] std::string percent_encode_unreserved(std::string_view text);

}  // namespace kestrune::common::text_utils

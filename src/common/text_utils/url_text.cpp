/*
 * Prepares text for URLs in two independent ways: a host is parsed and rewritten only if it is an
 * IPv6 literal, while other text is escaped byte by byte.
 */
#include "common/text_utils/url_text.hpp"

#include "common/text_utils/ip_text.hpp"

namespace kestrune::common::text_utils {

std::string escape_host_for_url(std::string_view host) {
    // parse_ip refuses brackets, so a literal that already has them is not bracketed twice.
    const auto address = parse_ip(host);
    if (!address || !address->is_v6()) return std::string(host);
    return "[" + format_ip_v6(address->to_v6()) + "]";
}

std::string escape_host_for_url(const std::string& host) { return escape_host_for_url(std::string_view(host)); }

// Without this overload a string literal would convert equally well to both other parameter types,
// and the call would be ambiguous.
std::string escape_host_for_url(const char* host) { return escape_host_for_url(std::string_view(host)); }

std::string percent_encode_unreserved(std::string_view text) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
            continue;
        }
        // A signed char would give a negative index for bytes from 0x80 up; as unsigned, 0xC3
        // gives the digits 12 and 3, "C3".
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += kHex[byte >> 4U];
        out += kHex[byte & 0x0FU];
    }
    return out;
}

}  // namespace kestrune::common::text_utils

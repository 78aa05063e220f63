/*
 * Writes Boost.Asio addresses as text and reads them back. The endpoint overload passes its parts
 * to the address-and-port overload, which puts IPv6 in brackets; the digits come from format_v4 or
 * format_ip_v6. Reading splits a socket address at its last colon, checks the port, and leaves the
 * host's syntax to parse_ip and inet_pton. No state is kept between calls, and bad input comes
 * back as an empty optional or an error value.
 */
#include "common/text_utils/ip_text.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstddef>

#include <fmt/format.h>

namespace kestrune::common::text_utils {

namespace {

std::string format_v4(const boost::asio::ip::address_v4::bytes_type& bytes) {
    return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

}  // namespace

std::string format_ip_v6(const boost::asio::ip::address_v6& address) {
    const auto bytes = address.to_bytes();
    if (address.is_v4_mapped()) return "::ffff:" + format_v4({bytes[12], bytes[13], bytes[14], bytes[15]});

    std::array<unsigned, 8> groups{};
    // The bytes are in network order, high byte first: 0x0d and 0xb8 make the group 0xdb8.
    for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = (unsigned{bytes[2 * i]} << 8U) | bytes[2 * i + 1];

    // The longest run of zero groups, the first one on a tie; a single zero group stays.
    std::size_t best_start = groups.size();
    // Starting at 1 with a strict comparison means that a run needs two groups to win and that a
    // later equal run does not replace it. With no such run best_start stays 8, an index the
    // writing loop never reaches.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < groups.size();) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < groups.size() && groups[end] == 0) ++end;
        if (end - i > best_length) {
            best_start = i;
            best_length = end - i;
        }
        i = end;
    }

    std::string text;
    // Eight groups of four digits and seven colons make 39 characters, the longest result.
    text.reserve(39);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i == best_start) {
            text += "::";
            // The loop's own ++i takes the last step: in 2001:db8::7 the run starts at 2 and has
            // length 5, so i becomes 6 here and 7 next.
            i += best_length - 1;
            continue;
        }
        // A group right after "::" already has its colon, and the first group needs none.
        if (!text.empty() && text.back() != ':') text += ':';
        fmt::format_to(std::back_inserter(text), "{:x}", groups[i]);
    }
    return text;
}

std::string format_ip(const boost::asio::ip::address& address) {
    if (address.is_v4()) return format_v4(address.to_v4().to_bytes());
    return format_ip_v6(address.to_v6());
}

std::string format_socket_address(const boost::asio::ip::address& address, std::uint16_t port) {
    if (address.is_v6()) return fmt::format("[{}]:{}", format_ip_v6(address.to_v6()), port);
    return fmt::format("{}:{}", format_ip(address), port);
}

std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint) {
    return format_socket_address(endpoint.address(), endpoint.port());
}

std::optional<boost::asio::ip::address> parse_ip(std::string_view text) {
    // The longest IPv6 literal inet_pton reads (with a dotted tail) has 45 characters.
    constexpr std::size_t kLongest = 45;
    if (text.empty() || text.size() > kLongest) return std::nullopt;
    // inet_pton wants a terminated string, which a string_view does not promise; the extra zeroed
    // place ends even a text of 45 characters.
    std::array<char, kLongest + 1> terminated{};
    text.copy(terminated.data(), text.size());
    // inet_pton would stop at an embedded NUL and accept whatever stands before it.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;

    boost::asio::ip::address_v4::bytes_type v4{};
    if (::inet_pton(AF_INET, terminated.data(), v4.data()) == 1) return boost::asio::ip::address_v4(v4);
    boost::asio::ip::address_v6::bytes_type v6{};
    if (::inet_pton(AF_INET6, terminated.data(), v6.data()) == 1) return boost::asio::ip::address_v6(v6);
    return std::nullopt;
}

std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
    const auto fail = [] { return std::unexpected(std::string(kInvalidSocketAddress)); };
    // The last colon is the port's, since an IPv6 host has colons of its own: "[fd00::5]:8080"
    // splits into "[fd00::5]" and "8080".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail();
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);

    // Five digits give at most 99999, so the sum below cannot overflow before the range check.
    if (port_text.empty() || port_text.size() > 5) return fail();
    unsigned port = 0;
    for (const char c : port_text) {
        if (c < '0' || c > '9') return fail();
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return fail();

    // The size test comes first because front() on an empty host, as in ":80", is undefined.
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    const auto address = parse_ip(host);
    // IPv6 only in brackets, IPv4 never.
    if (!address || address->is_v6() != bracketed) return fail();
    return boost::asio::ip::tcp::endpoint(*address, static_cast<std::uint16_t>(port));
}

}  // namespace kestrune::common::text_utils

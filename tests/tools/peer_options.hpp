#pragma once

// Option values the QUIC peer tools (ngpeer, hallet_peer, orbel_peer) read alike, so that one script
// drives both with the same command lines.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/fake_tool.hpp"

namespace kestrune::tools {

// A QUIC version in hexadecimal, with or without "0x".
inline std::optional<std::uint32_t> parse_quic_version(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    std::uint32_t value = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || failure != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// `--version A[,B...]`: a server accepts a list, a client offers exactly one.
inline std::optional<std::vector<std::uint32_t>> parse_quic_versions(std::string_view text, bool server) {
    std::vector<std::uint32_t> versions;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::optional<std::uint32_t> version = parse_quic_version(text.substr(0, comma));
        if (!version) return std::nullopt;
        versions.push_back(*version);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    if (versions.empty() || (!server && versions.size() != 1)) return std::nullopt;
    return versions;
}

// A flag's whole text into `out` (a number, or an optional one); false, `out` unchanged, when
// it is not one or out of range.
template <class T>
bool parse_value(std::string_view text, T& out) {
    const std::optional<T> parsed = testing::parse_flag_number<T>(text);
    if (parsed) out = *parsed;
    return parsed.has_value();
}

template <class T>
bool parse_value(std::string_view text, std::optional<T>& out) {
    const std::optional<T> parsed = testing::parse_flag_number<T>(text);
    if (parsed) out = parsed;
    return parsed.has_value();
}

}  // namespace kestrune::tools

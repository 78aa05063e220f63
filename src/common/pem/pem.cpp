/*
 * Reads and writes PEM text. Reading goes line by line: PemReader::next() looks for a BEGIN line,
 * gathers the lines up to the END line with the same label and passes them to decode_base64, and
 * parse_pem_sections repeats this until the text runs out. Writing goes the other way, from
 * encode_base64 into lines of 64 characters. The reader's position is the only state that changes
 * between calls, and the reader holds a view, so the text must outlive it.
 */
#include "common/pem/pem.hpp"

#include <array>

#include <fmt/format.h>

namespace kestrune::common::tls {

using errors::fail;
using errors::Result;

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBeginPrefix = "-----BEGIN ";
constexpr std::string_view kEndPrefix = "-----END ";
constexpr std::string_view kDashes = "-----";

// Maps a byte to its 6-bit value, or to -1 outside the alphabet. The index goes through unsigned
// char because a plain char may be signed, and a byte above 0x7F would then index below the table.
constexpr std::array<std::int8_t, 256> make_decode_table() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kDecodeTable = make_decode_table();

// Writing through a volatile pointer keeps the compiler from dropping the zeros as dead stores to
// a string that is about to go away.
void wipe(std::string& text) {
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_end(std::string_view line) {
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    return line;
}

// The label of a "-----BEGIN x-----" or "-----END x-----" line, if it is one.
bool boundary_label(std::string_view line, std::string_view prefix, std::string_view& label) {
    // Only trailing whitespace is dropped, which covers the CR of a CR LF line; an indented
    // boundary is not recognised. "-----BEGIN CERTIFICATE-----" has 27 characters, so the label is
    // the 27 - 11 - 5 = 11 in the middle. The size check keeps that subtraction from wrapping.
    line = trim_end(line);
    if (!line.starts_with(prefix) || line.size() < prefix.size() + kDashes.size() || !line.ends_with(kDashes))
        return false;
    label = line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
    return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    std::vector<std::uint8_t> out;
    // An upper bound: four characters give at most three bytes, and whitespace only makes the
    // estimate larger.
    out.reserve(text.size() / 4 * 3);
    std::uint32_t accumulator = 0;
    std::size_t in_group = 0;
    std::size_t padding = 0;
    for (char c : text) {
        if (is_space(c)) continue;
        if (c == '=') {
            // The padding count is never reset, so after a padded group further data and a further
            // full set of padding are both refused. A '=' shifts in six zero bits, which keeps the
            // group's bytes at the same positions as in an unpadded group.
            ++padding;
            if (padding > 2) return fail("invalid base64: too much padding");
            accumulator <<= 6;
            ++in_group;
        } else {
            const auto value = kDecodeTable[static_cast<unsigned char>(c)];
            if (value < 0)
                return fail(fmt::format("invalid base64: unexpected byte 0x{:02x}", static_cast<unsigned char>(c)));
            if (padding != 0) return fail("invalid base64: data after padding");
            accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
            ++in_group;
        }
        if (in_group == 4) {
            // With two '=' only the top byte is real, so the lower 16 bits must be zero. "TQ=="
            // gives 0x4D0000 and passes as the byte 0x4D; "TR==" gives 0x4D1000 and fails, so two
            // texts cannot decode to the same byte by differing in unused bits.
            if (padding == 2 && (accumulator & 0xFFFFu) != 0)
                return fail("invalid base64: non-canonical trailing bits");
            if (padding == 1 && (accumulator & 0xFFu) != 0) return fail("invalid base64: non-canonical trailing bits");
            out.push_back(static_cast<std::uint8_t>(accumulator >> 16));
            if (padding < 2) out.push_back(static_cast<std::uint8_t>(accumulator >> 8));
            if (padding < 1) out.push_back(static_cast<std::uint8_t>(accumulator));
            accumulator = 0;
            in_group = 0;
        }
    }
    if (in_group != 0) return fail("invalid base64: length is not a multiple of four");
    return out;
}

std::string encode_base64(std::span<const std::uint8_t> data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        // No mask is needed here: v has 24 bits, so the shift leaves at most 63.
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left over. The single byte 0x4D becomes "TQ==", while two bytes give
    // three characters and one '='.
    if (const auto rest = data.size() - i; rest != 0) {
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::optional<PemSection>> PemReader::next() {
    bool inside = false;
    std::string_view label;
    std::string body;
    while (pos_ < text_.size()) {
        const auto newline = text_.find('\n', pos_);
        const auto end = newline == std::string_view::npos ? text_.size() : newline;
        const auto line = text_.substr(pos_, end - pos_);
        // The position moves past the line before the line is judged, so a call made after an
        // error continues behind the offending line.
        pos_ = newline == std::string_view::npos ? text_.size() : newline + 1;

        std::string_view found;
        if (!inside) {
            if (boundary_label(line, kBeginPrefix, found)) {
                inside = true;
                label = found;
            }
            continue;
        }
        if (boundary_label(line, kEndPrefix, found)) {
            if (found != label) {
                return fail(fmt::format("PEM section '{}' ends with the END line of '{}'", label, found));
            }
            auto der = decode_base64(body);
            // Runs before the result is checked, so the text is zeroed whether or not it decoded.
            wipe(body);  // the body may be a private key
            KESTRUNE_TRY_CONTEXT(der, fmt::format("PEM section '{}' has an invalid body", label));
            return PemSection{std::string(label), std::move(*der)};
        }
        // Only the prefix is tested, so even a BEGIN line without its closing dashes ends the
        // section with an error.
        if (line.starts_with(kBeginPrefix)) return fail(fmt::format("PEM section '{}' has no END line", label));
        // A CR at the end of the line goes in too and is skipped by the decoder. A malformed END
        // line also lands here and then fails decoding, since '-' is not in the alphabet.
        body.append(line);
    }
    if (inside) return fail(fmt::format("PEM section '{}' has no END line", label));
    return std::nullopt;
}

Result<std::vector<PemSection>> parse_pem_sections(std::string_view text) {
    std::vector<PemSection> sections;
    PemReader reader(text);
    for (;;) {
        auto section = reader.next();
        KESTRUNE_TRY(section);
        // The outer result holds an optional; an empty one marks the end of the text, not an
        // error.
        if (!*section) return sections;
        sections.push_back(std::move(**section));
    }
}

std::string encode_pem(std::string_view label, std::span<const std::uint8_t> der) {
    const auto body = encode_base64(der);
    std::string out;
    // Two line-end characters per 64 of body are body.size() / 32. The fixed text of both boundary
    // lines takes 34, and 2 more cover a short last line, so 40 is enough.
    out.reserve(body.size() + body.size() / 32 + 2 * label.size() + 40);
    out += fmt::format("-----BEGIN {}-----\r\n", label);
    for (std::size_t i = 0; i < body.size(); i += 64) {
        // append stops at the end of the body: 100 characters give lines of 64 and 36. An empty
        // body gives no line at all.
        out.append(body, i, 64);
        out += "\r\n";
    }
    out += fmt::format("-----END {}-----\r\n", label);
    return out;
}

}  // namespace kestrune::common::tls

/*
 * Decodes base64 text in one pass, looking up each symbol in a table built at compile time and
 * gathering six bits at a time until a whole byte can be taken off. The first violation ends
 * decoding with an error, and no partial output is returned.
 */
#include "http/proxy/httprouter/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace kestrune::http::httprouter {

namespace {

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        // Indexed as unsigned char, since a plain char may be negative; entries left at -1 mark
        // bytes outside the alphabet.
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}
constexpr auto kTable = make_table();

}  // namespace

common::errors::Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
    if (text.size() % 4 != 0) return common::errors::fail("Invalid input length");
    std::size_t padding = 0;
    // At most two "=" count as padding, so in "Q===" the one at offset 1 is reached by the loop
    // and refused.
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t symbols = text.size() - padding;
    std::vector<std::uint8_t> out;
    out.reserve(symbols * 3 / 4);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '=') return common::errors::fail("Invalid padding");
        const int value = kTable[byte];
        if (value < 0) return common::errors::fail(fmt::format("Invalid byte {}, offset {}.", byte, i));
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
            // Keeps just the bits not yet written, so `bits` never outgrows 12 bits and ends as
            // the leftover tested below. "QQ==" gives 65 and leaves 0; "QR==" leaves 1 and fails.
            bits &= (1u << bit_count) - 1;
        }
    }
    // What is left over must be zero: a non-canonical final symbol names the same bytes
    // as another spelling.
    if (bits != 0) {
        return common::errors::fail(fmt::format("Invalid last symbol {}, offset {}.",
                                                static_cast<unsigned char>(text[symbols - 1]), symbols - 1));
    }
    return out;
}

}  // namespace kestrune::http::httprouter

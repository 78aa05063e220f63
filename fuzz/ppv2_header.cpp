// Feeds arbitrary bytes to the PROXY v2 header parser. A parsed header must leave exactly
// the bytes after 16 + L, and the owned copy of a record must equal the borrowed one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "ppv2_parser/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exactly sized copy, so that a read past the end is caught.
    auto bytes = std::make_unique<std::uint8_t[]>(size);
    std::copy_n(data, size, bytes.get());
    const std::span<const std::uint8_t> input(bytes.get(), size);

    auto parsed = ppv2_parser::parse_header(input);
    if (!parsed) {
        (void)parsed.error().display();
        return 0;
    }
    const std::size_t end = ppv2_parser::kFixedHeaderSize + ((std::size_t{input[14]} << 8) | input[15]);
    if (parsed->remaining.data() != input.data() + end || parsed->remaining.size() != size - end) std::abort();

    if (const auto* proxy = std::get_if<ppv2_parser::Proxy>(&parsed->header)) {
        const std::string borrowed_debug = proxy->connection.debug();
        ppv2_parser::Ppv2ProxiedConnection owned = proxy->connection.into_owned();
        if (!(owned == proxy->connection) || !owned.owns_all_texts()) std::abort();
        bytes.reset();
        parsed = std::unexpected(ppv2_parser::Ppv2ParseError::unexpected_end());
        if (owned.debug() != borrowed_debug) std::abort();
    }
    return 0;
}

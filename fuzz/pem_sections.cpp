// The PEM section walk over arbitrary bytes: never crashes, and every section it
// returns survives a write and a second walk unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/pem/pem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto sections = kestrune::common::tls::parse_pem_sections(text);
    if (!sections) return 0;
    for (const auto& section : *sections) {
        const auto written = kestrune::common::tls::encode_pem(section.label, section.der);
        auto again = kestrune::common::tls::parse_pem_sections(written);
        if (!again || again->size() != 1 || again->front().label != section.label || again->front().der != section.der)
            std::abort();
    }
    return 0;
}

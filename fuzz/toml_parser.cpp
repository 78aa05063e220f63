// Parses arbitrary bytes as a TOML document and renders the error, or the position block
// of the first items of the tree, as the configuration reader would.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/config/toml/document.hpp"
#include "common/config/toml/position_block.hpp"

namespace toml = kestrune::common::config::toml;

namespace {

// Visits items depth-first in document order, rendering the spans of the first few (a
// rendering costs a scan from the start of the text).
void visit(const toml::Document& document, const toml::Item& item, std::size_t& budget) {
    for (const toml::Item& child : item.children()) {
        if (budget > 0) {
            --budget;
            if (child.span()) (void)toml::render_error(document.text(), *child.span(), toml::kind_name(child));
            if (child.key_span()) (void)toml::position_block(document.text(), *child.key_span());
        }
        visit(document, child, budget);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto document = toml::parse(text);
    if (!document) {
        const std::string rendered = document.error().render(text);
        if (rendered.empty()) __builtin_trap();
        return 0;
    }
    std::size_t budget = 16;
    visit(*document, document->root(), budget);
    return 0;
}

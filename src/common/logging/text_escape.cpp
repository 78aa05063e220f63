#include "common/logging/text_escape.hpp"

#include <cmath>

namespace kestrune::common::logging {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

void append(fmt::memory_buffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

// Appends `text` with control characters escaped; `quote` also escapes `"` and `\`.
void append_escaped(fmt::memory_buffer& out, std::string_view text, bool quote) {
    for_each_utf8_run(
        text,
        [&](std::string_view run) {
            std::size_t start = 0;
            for (std::size_t i = 0; i < run.size(); ++i) {
                const auto c = static_cast<unsigned char>(run[i]);
                const bool special = c < 0x20 || c == 0x7F || (quote && (c == '"' || c == '\\'));
                if (!special) continue;
                append(out, run.substr(start, i - start));
                start = i + 1;
                switch (c) {
                    case '\n': append(out, "\\n"); break;
                    case '\r': append(out, "\\r"); break;
                    case '\t': append(out, "\\t"); break;
                    case '"': append(out, "\\\""); break;
                    case '\\': append(out, "\\\\"); break;
                    case '\0':
                        if (quote) {
                            append(out, "\\0");
                            break;
                        }
                        [[fallthrough]];
                    default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c); break;
                }
            }
            append(out, run.substr(start));
        },
        [&](std::string_view) { append(out, kReplacementCharacter); });
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    bool valid = true;
    for_each_utf8_run(text, [](std::string_view) {}, [&](std::string_view) { valid = false; });
    return valid;
}

void append_escaped_message(fmt::memory_buffer& out, std::string_view text) { append_escaped(out, text, false); }

void append_debug_string(fmt::memory_buffer& out, std::string_view text) {
    out.push_back('"');
    append_escaped(out, text, true);
    out.push_back('"');
}

void append_debug_float(fmt::memory_buffer& out, double value) {
    if (std::isnan(value)) {
        append(out, "NaN");
        return;
    }
    if (std::isinf(value)) {
        append(out, value < 0 ? "-inf" : "inf");
        return;
    }
    const std::size_t start = out.size();
    fmt::format_to(std::back_inserter(out), "{}", value);
    const std::string_view written(out.data() + start, out.size() - start);
    if (written.find_first_of(".e") == std::string_view::npos) append(out, ".0");
}

}  // namespace kestrune::common::logging

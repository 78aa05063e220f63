/*
 * Appends JSON tokens straight to the caller's buffer and works out the commas itself. Each key
 * and value first passes through one separator step, which relies on a bit per open container and
 * a flag set after a key. The caller keeps begin and end calls paired and writes a key before each
 * value in an object.
 */
#include "common/logging/json_writer.hpp"

#include <algorithm>
#include <cmath>

#include "common/logging/text_escape.hpp"

namespace kestrune::common::logging {

void JsonWriter::before_value() {
    // The key has already written any comma, so its value must not write another.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_ > 0) {
        // Depth 1 uses bit 0; the cap at 64 keeps the shift within the 64-bit word.
        const std::uint64_t bit = std::uint64_t{1} << (std::min(depth_, 64) - 1);
        if ((first_bits_ & bit) == 0) out_.push_back(',');
        first_bits_ &= ~bit;
    }
}

void JsonWriter::open_container(char bracket) {
    before_value();
    out_.push_back(bracket);
    // Must follow before_value, which works on the outer container. Setting the bit afresh matters
    // for siblings: in [[1],[2]] the first inner array has cleared it, and 2 would otherwise get a
    // comma in front.
    ++depth_;
    first_bits_ |= std::uint64_t{1} << (std::min(depth_, 64) - 1);
}

void JsonWriter::close_container(char bracket) {
    out_.push_back(bracket);
    if (depth_ > 0) --depth_;
}

void JsonWriter::begin_object() { open_container('{'); }
void JsonWriter::end_object() { close_container('}'); }
void JsonWriter::begin_array() { open_container('['); }
void JsonWriter::end_array() { close_container(']'); }

void JsonWriter::key(std::string_view name) {
    before_value();
    append_string(name);
    out_.push_back(':');
    after_key_ = true;
}

void JsonWriter::string(std::string_view value) {
    before_value();
    append_string(value);
}

void JsonWriter::number(std::int64_t value) {
    before_value();
    const fmt::format_int text(value);
    append_bytes(out_, std::string_view(text.data(), text.size()));
}

void JsonWriter::number(std::uint64_t value) {
    before_value();
    const fmt::format_int text(value);
    append_bytes(out_, std::string_view(text.data(), text.size()));
}

void JsonWriter::number(double value) {
    if (!std::isfinite(value)) {
        // string does the separator step itself; doing it here as well would give "a":,"NaN" after
        // a key.
        string(std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf"));
        return;
    }
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonWriter::boolean(bool value) {
    before_value();
    const std::string_view text = value ? "true" : "false";
    append_bytes(out_, text);
}

void JsonWriter::null() {
    before_value();
    append_bytes(out_, "null");
}

void JsonWriter::append_string(std::string_view value) {
    out_.push_back('"');
    append_utf8_escaped(
        out_, value, [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c == 0x7F; },
        [this](unsigned char c) {
            switch (c) {
                case '"': out_.append(std::string_view("\\\"")); break;
                case '\\': append_bytes(out_, "\\\\"); break;
                case '\n': append_bytes(out_, "\\n"); break;
                case '\r': append_bytes(out_, "\\r"); break;
                case '\t': append_bytes(out_, "\\t"); break;
                default: {
                    static constexpr char kHex[] = "0123456789abcdef";
                    const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                    out_.append(escape, escape + sizeof escape);
                    break;
                }
            }
        });
    out_.push_back('"');
}

}  // namespace kestrune::common::logging

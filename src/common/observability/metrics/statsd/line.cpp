/*
 * Builds the text of one StatsD line from parts: labels_to_string renders and cleans the labels
 * once per key, and make_line joins that text to a name and a formatted value. Only label text is
 * cleaned; names and values are copied as given.
 */
#include "common/observability/metrics/statsd/line.hpp"

#include "common/text_forms/text_forms.hpp"

namespace kestrune::common::metrics::statsd {

void append_label_text(std::string& out, std::string_view text) {
    for (const char c : text) {
        // Through a signed char, bytes from 0x80 up would compare below 0x20 and UTF-8 text would
        // turn into underscores.
        const auto byte = static_cast<unsigned char>(c);
        const bool syntax = c == '|' || c == ',' || c == ':' || c == '#' || c == '@';
        out += (syntax || byte < 0x20 || byte == 0x7F) ? '_' : c;
    }
}

std::string labels_to_string(const OwnedLabels& labels) {
    std::string out;
    if (labels.empty()) return out;
    out += "|#";
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i != 0) out += ',';
        append_label_text(out, labels[i].first);
        out += ':';
        append_label_text(out, labels[i].second);
    }
    return out;
}

std::string make_line(std::string_view name, std::string_view value, char type, std::string_view labels_text) {
    std::string line;
    // The 3 covers ':', '|' and the type letter; labels_text brings its own "|#".
    line.reserve(name.size() + value.size() + 3 + labels_text.size());
    line += name;
    line += ':';
    line += value;
    line += '|';
    line += type;
    line += labels_text;
    return line;
}

std::string counter_value(std::uint64_t value) { return std::to_string(value); }

std::string float_value(double value) { return text_forms::shortest_decimal(value); }

}  // namespace kestrune::common::metrics::statsd

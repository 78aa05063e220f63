#pragma once

// StatsD text lines: "{name}:{value}|{type}" and, when the key has labels,
// "|#{key}:{value},..." in label order, without a line end:
//
//     LatencyOverhead:0.125|h|#ProtocolType:WebSocket,Region:eu
//
// Counters carry an unsigned integer, gauges and histogram samples the shortest decimal
// that reads back as the same double (3, 0.25, NaN, inf). A label text can come from a
// client (the tenant), so in label keys and values every character that would end a
// line or a field ('|', ',', ':', '#', '@', controls) is written as '_'.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/metric_catalogue/key.hpp"

namespace kestrune::common::metrics::statsd {

// Appends `text` with the characters that StatsD reads as syntax replaced by '_'.
void append_label_text(std::string& out, std::string_view text);

// "" for no labels, otherwise "|#" and the labels.
[[nodiscard]] std::string labels_to_string(const OwnedLabels& labels);

// One line of `name`, an already formatted value, the type letter ('c', 'g', 'h') and
// the text of labels_to_string.
[[nodiscard]] std::string make_line(std::string_view name, std::string_view value, char type,
                                    std::string_view labels_text);

[[nodiscard]] std::string counter_value(std::uint64_t value);
[[nodiscard]] std::string float_value(double value);

}  // namespace kestrune::common::metrics::statsd

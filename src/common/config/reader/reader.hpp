#pragma once

// Binding a parsed TOML document to the raw records. Every record is read by one set of
// rules, driven by its descriptor table (raw/descriptors.hpp): keys matched byte for
// byte, values taken by the key's value kind, a record written as a table (keyed) or as
// an array (positional), the first failure in reading order ending the whole read. The
// failure carries the position of the offending key or value, or, where the file gives
// none (a table made only by dotted keys or sub-table headers), the key path down to it.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/raw/config_raw.hpp"
#include "common/config/toml/document.hpp"

namespace kestrune::common::config::reader {

struct ReaderError {
    std::string message;
    std::optional<toml::Span> span;
    std::vector<std::string> key_path;  // from the document root down to the failing item
    std::string source;                 // the document text, attached when the read ends

    // With a span: the four-line position block of `source`, then the message. Without:
    // the message, then "in `a.b`" when the key path is not empty. Every line ends in LF.
    [[nodiscard]] std::string display() const;
};

// The value names of each enumeration of the file, in declaration order.
template <class Enum>
struct EnumNames;
template <>
struct EnumNames<raw::RollingFrequencyRaw> {
    static constexpr std::array<std::string_view, 3> names{"every-minute", "every-hour", "every-day"};
};
template <>
struct EnumNames<raw::MinimumTLSVersionRaw> {
    static constexpr std::array<std::string_view, 2> names{"tls12", "tls13"};
};
template <>
struct EnumNames<raw::QuicCongestionControlRaw> {
    static constexpr std::array<std::string_view, 5> names{"Bbr", "Cubic", "FixedCwnd", "ImplementationDefault",
                                                           "NewReno"};
};
template <>
struct EnumNames<raw::QuicZukAlpnRaw> {
    static constexpr std::array<std::string_view, 4> names{"Zuk10", "Zuk02Draft", "Zuk01Draft", "Orbel20Basic"};
};

// How a value shows in "invalid type: {found}, ..." and "invalid value: {found}, ...":
// `string "..."` (debug-quoted), "integer `5`", "floating point `2.0`", "boolean `true`",
// "map" for tables and date-times, "sequence" for arrays.
[[nodiscard]] std::string found_text(const toml::Item& item);

// A float in plain decimal notation, the shortest that reads back to the same value,
// with ".0" when it has no point; "inf", "-inf" and "NaN" as such.
[[nodiscard]] std::string float_text(double value);

}  // namespace kestrune::common::config::reader

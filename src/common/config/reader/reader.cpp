// The binder: one keyed reader, one positional reader and one reader per value kind,
// instantiated for each raw record from its descriptor table. A field's reader is found
// by the key's index in the table, through an array of function pointers built at
// compile time, so binding costs one key comparison pass and one indirect call per entry.

#include "common/config/reader/reader.hpp"

#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/config/raw/descriptors.hpp"
#include "common/config/toml/position_block.hpp"
#include "common/config/validate/helpers.hpp"
#include "common/errors/error.hpp"

namespace kestrune::common::config::reader {

// Picks the form by the presence of a span. `source` is filled in only by ConfigRaw::deserialize,
// so an error taken from an inner reader would render its span against an empty text.
std::string ReaderError::display() const {
    if (span) return toml::render_error(source, *span, message);
    std::string out = message;
    out.push_back('\n');
    if (!key_path.empty()) {
        out += "in `";
        for (std::size_t i = 0; i < key_path.size(); ++i) {
            if (i != 0) out.push_back('.');
            out += key_path[i];
        }
        out += "`\n";
    }
    return out;
}

// Takes the digits and the exponent apart, then puts the point back by hand. 1500.0 is printed as
// "1.5e+03", giving digits "15" and exponent 3, and comes out as "1500.0". 12.25 gives "1225" and
// 1, so the point goes after two digits.
std::string float_text(double value) {
    // NaN and infinities have to leave here, because their printed form has no exponent part and
    // the search for 'e' below relies on finding one.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The shortest round-trip digits, then written out without an exponent.
    char buffer[64];
    // With no precision argument to_chars gives the shortest digits that round-trip. The longest
    // such double takes 24 characters, well within the buffer, so the result's error code is not
    // looked at.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
    std::string out;
    if (text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    int exponent = 0;
    // from_chars accepts a leading minus but not a plus, so the '+' of "e+03" is stepped over
    // first; otherwise the parse would fail and leave the exponent at 0.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    std::string digits;
    for (const char c : text.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    if (exponent >= 0) {
        const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
        // All digits belong to the integer part, so it is padded with zeros and given ".0". Zero
        // also lands here: digits "0" with exponent 0 give "0.0", and negative zero keeps its sign
        // as "-0.0".
        if (digits.size() <= integer_digits) {
            out += digits;
            out.append(integer_digits - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, integer_digits);
            out.push_back('.');
            out.append(digits, integer_digits);
        }
    } else {
        out += "0.";
        // Zeros between the point and the first digit: 0.00025 is "2.5e-04", so three zeros
        // precede "25". For 0.5 the exponent is -1 and none are added.
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

std::string found_text(const toml::Item& item) {
    using toml::Kind;
    switch (item.kind()) {
        case Kind::string: return "string " + errors::debug_quote(item.as_string());
        case Kind::integer: return fmt::format("integer `{}`", item.as_integer());
        case Kind::floating: return fmt::format("floating point `{}`", float_text(item.as_float()));
        case Kind::boolean: return fmt::format("boolean `{}`", item.as_boolean());
        case Kind::array: return "sequence";
        case Kind::table:
        case Kind::offset_date_time:
        case Kind::local_date_time:
        case Kind::local_date:
        case Kind::local_time: return "map";
    }
    return "map";
}

namespace {

using raw::ValueKind;
using toml::Item;
using toml::Kind;
using toml::Span;
using Status = std::expected<void, ReaderError>;

// Leaves `key_path` and `source` empty. The record readers add keys as the failure travels
// outward, and deserialize adds the text at the very end.
std::unexpected<ReaderError> fail_at(std::optional<Span> span, std::string message) {
    return std::unexpected(ReaderError{std::move(message), span, {}, {}});
}

// For a value of the wrong kind; invalid_value below is for the right kind holding a number out of
// range.
std::unexpected<ReaderError> invalid_type(const Item& value, std::string_view expected) {
    return fail_at(value.span(), fmt::format("invalid type: {}, expected {}", found_text(value), expected));
}

std::unexpected<ReaderError> invalid_value(const Item& value, std::string_view expected) {
    return fail_at(value.span(), fmt::format("invalid value: {}, expected {}", found_text(value), expected));
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Satisfied by types whose RecordDescriptor has a `fields` table, which is what read_record and
// the tables built from it need.
template <class T>
concept RawRecord = requires { raw::RecordDescriptor<T>::fields; };

// ---- scalars --------------------------------------------------------------------------

Status read_string(std::string& out, const Item& value) {
    if (value.kind() != Kind::string) return invalid_type(value, "a string");
    out = value.as_string();
    return {};
}

Status read_boolean(bool& out, const Item& value) {
    if (value.kind() != Kind::boolean) return invalid_type(value, "a boolean");
    out = value.as_boolean();
    return {};
}

// `minimum` must not be negative, since the upper bound is tested on the value converted to
// unsigned. `expected` is used for both the wrong kind and the wrong range.
template <class Unsigned>
Status read_unsigned(Unsigned& out, const Item& value, std::string_view expected, std::int64_t minimum) {
    if (value.kind() != Kind::integer) return invalid_type(value, expected);
    const std::int64_t n = value.as_integer();
    // The lower bound has to be tested first: -1 converted to 64 bits unsigned is
    // 18446744073709551615, which would pass the upper test for a u64. For a u16, 70000 passes the
    // first test and fails the second, as it exceeds 65535.
    if (n < minimum || static_cast<std::uint64_t>(n) > std::numeric_limits<Unsigned>::max()) {
        return invalid_value(value, expected);
    }
    out = static_cast<Unsigned>(n);
    return {};
}

// Single precision, rounded to nearest; a magnitude past the single range becomes an
// infinity of the same sign (converting such a double directly is undefined).
float to_f32(double x) {
    // Halfway between the largest float and 2^128: from here on, rounding gives infinity.
    constexpr double kOverflow = 0x1.ffffffp127;
    // NaN compares false with both limits below, so it gets its own branch, which yields the plain
    // quiet NaN whatever sign or payload came in.
    if (std::isnan(x)) return std::numeric_limits<float>::quiet_NaN();
    if (x >= kOverflow) return std::numeric_limits<float>::infinity();
    if (x <= -kOverflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(x);
}

Status read_f32(float& out, const Item& value) {
    if (value.kind() == Kind::integer) {
        // A whole number is accepted where a float is wanted, so `3` reads as 3.0. Each 64-bit
        // integer lies within float range, so no overflow test is needed, but those beyond 2^24
        // may be rounded: 16777217 becomes 16777216.
        out = static_cast<float>(value.as_integer());
        return {};
    }
    if (value.kind() != Kind::floating) return invalid_type(value, "f32");
    out = to_f32(value.as_float());
    return {};
}

Status read_ip_address(boost::asio::ip::address& out, const Item& value) {
    if (value.kind() != Kind::string) return invalid_type(value, "IP address");
    auto address = validate::parse_ip_address(value.as_string());
    // A string that does not parse gets its own syntax message; the "invalid type" wording is kept
    // for values that are not strings.
    if (!address) return fail_at(value.span(), "invalid IP address syntax");
    out = *address;
    return {};
}

// A table of free names to texts, entries in document order.
Status read_string_map(raw::StringMap& out, const Item& value) {
    if (value.kind() != Kind::table) return invalid_type(value, "a map");
    out.reserve(value.size());
    for (const Item& entry : value.children()) {
        if (entry.kind() != Kind::string) {
            auto error = invalid_type(entry, "a string");
            // Starts the path with the innermost key; the enclosing record readers then insert
            // their own keys in front. A bad entry `a` under the key `m` ends up as `m.a`.
            error.error().key_path.push_back(entry.key());
            return error;
        }
        out.emplace_back(entry.key(), entry.as_string());
    }
    return {};
}

// ---- enumerations ---------------------------------------------------------------------

template <class Enum>
std::optional<Enum> match_enum_value(std::string_view name) {
    // The position in `names` is cast straight to the enumerator, so the list must follow the
    // enumerators' values counted from zero. "every-hour" is at index 1 and yields the enumerator
    // with value 1; reordering one side alone would bind wrong values without any error.
    constexpr auto& names = EnumNames<Enum>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

template <class Enum>
std::string unknown_variant(std::string_view name) {
    return fmt::format("unknown variant `{}`, expected {}", name, raw::expected_names_text(EnumNames<Enum>::names));
}

// A value name as a string, or as the key of a one-entry table whose value is an empty table.
template <class Enum>
Status read_enum(Enum& out, const Item& value) {
    if (value.kind() == Kind::string) {
        const auto matched = match_enum_value<Enum>(value.as_string());
        if (!matched) return fail_at(value.span(), unknown_variant<Enum>(value.as_string()));
        out = *matched;
        return {};
    }
    if (value.kind() != Kind::table) return fail_at(value.span(), "wanted string or table");
    // Both size checks come before the first child is dereferenced, which needs exactly one entry
    // to exist.
    if (value.empty()) return fail_at(value.span(), "wanted exactly 1 element, found 0 elements");
    if (value.size() > 1) return fail_at(value.span(), "wanted exactly 1 element, more than 1 element");
    const Item& entry = *value.children().begin();
    // The name is checked before the shape of its value, so `{ bogus = 1 }` is reported as an
    // unknown variant at the key rather than as a wrong type at the value.
    const auto matched = match_enum_value<Enum>(entry.key());
    if (!matched) return fail_at(entry.key_span(), unknown_variant<Enum>(entry.key()));
    if (entry.kind() != Kind::table) {
        return fail_at(entry.span(), fmt::format("expected table, found {}", toml::kind_name(entry)));
    }
    // The inner table may hold nothing, so `{ Bbr = {} }` means the same as "Bbr", and any key
    // inside it is refused.
    if (!entry.empty()) return fail_at(entry.span(), "expected empty table");
    out = *matched;
    return {};
}

// ---- records --------------------------------------------------------------------------

template <RawRecord Record>
Status read_record(Record& out, const Item& value);

// Declared ahead because the readers are mutually recursive: a list reads its elements through
// read_value, and read_value goes back to lists and records.
template <ValueKind K, class T>
Status read_value(T& out, const Item& value);

template <ValueKind Element, class T>
Status read_list(std::vector<T>& out, const Item& value) {
    if (value.kind() != Kind::array) return invalid_type(value, "a sequence");
    out.reserve(value.size());
    for (const Item& element : value.children()) {
        // Each element is built from a fresh default value and moved into the list only after it
        // has been read in full. The first element that fails ends the list.
        T item{};
        if (auto status = read_value<Element>(item, element); !status) {
            // Fills in a position only where the inner reader had none, so the most precise one is
            // kept. No element index goes into the key path, which therefore names the list's key
            // only.
            if (!status.error().span) status.error().span = element.span();
            return status;
        }
        out.push_back(std::move(item));
    }
    return {};
}

// Chooses the reader at compile time from the kind in the descriptor. The static_asserts tie that
// kind to the member's C++ type, so a table entry that disagrees with its record does not compile.
template <ValueKind K, class T>
Status read_value(T& out, const Item& value) {
    if constexpr (IsOptional<T>::value) {
        // A present key always yields a value; only absence is none.
        auto& present = out.emplace();
        // Reads again with the same kind into the contained type. The optional is already engaged
        // at this point and stays so if the read fails; deserialize then returns the error and not
        // the record.
        return read_value<K>(present, value);
    } else if constexpr (K == ValueKind::String) {
        static_assert(std::is_same_v<T, std::string>);
        return read_string(out, value);
    } else if constexpr (K == ValueKind::Boolean) {
        static_assert(std::is_same_v<T, bool>);
        return read_boolean(out, value);
    } else if constexpr (K == ValueKind::U16) {
        static_assert(std::is_same_v<T, std::uint16_t>);
        return read_unsigned(out, value, "u16", 0);
    } else if constexpr (K == ValueKind::U32) {
        static_assert(std::is_same_v<T, std::uint32_t>);
        return read_unsigned(out, value, "u32", 0);
    } else if constexpr (K == ValueKind::NonZeroU32) {
        static_assert(std::is_same_v<T, std::uint32_t>);
        // Stored as an ordinary uint32_t; the minimum of 1 is what keeps zero out, reported as an
        // invalid value rather than an invalid type.
        return read_unsigned(out, value, "a nonzero u32", 1);
    } else if constexpr (K == ValueKind::U64) {
        static_assert(std::is_same_v<T, std::uint64_t>);
        return read_unsigned(out, value, "u64", 0);
    } else if constexpr (K == ValueKind::F32) {
        static_assert(std::is_same_v<T, float>);
        return read_f32(out, value);
    } else if constexpr (K == ValueKind::IpAddress) {
        static_assert(std::is_same_v<T, boost::asio::ip::address>);
        return read_ip_address(out, value);
    } else if constexpr (K == ValueKind::StringTable) {
        static_assert(std::is_same_v<T, raw::StringMap>);
        return read_string_map(out, value);
    } else if constexpr (K == ValueKind::Enum) {
        static_assert(std::is_enum_v<T>);
        return read_enum(out, value);
    } else if constexpr (K == ValueKind::Record) {
        static_assert(RawRecord<T>);
        return read_record(out, value);
    } else if constexpr (K == ValueKind::StringArray) {
        static_assert(std::is_same_v<T, raw::StringList>);
        return read_list<ValueKind::String>(out, value);
    } else if constexpr (K == ValueKind::EnumList) {
        static_assert(IsVector<T>::value && std::is_enum_v<typename T::value_type>);
        return read_list<ValueKind::Enum>(out, value);
    } else {
        // The last branch asserts its kind, so a new ValueKind used in a table without a branch of
        // its own stops the build here instead of being read as a list of records.
        static_assert(K == ValueKind::RecordList && IsVector<T>::value && RawRecord<typename T::value_type>);
        return read_list<ValueKind::Record>(out, value);
    }
}

// One signature for the fields of a record whatever their member types, which lets their readers
// sit in a single array.
template <class Record>
using FieldReader = Status (*)(Record&, const Item&);

// The descriptor entry is a compile-time constant, so its kind can serve as a template argument
// while its member pointer selects where the value is written.
template <class Record, std::size_t I>
Status read_field(Record& record, const Item& value) {
    constexpr auto field = std::get<I>(raw::RecordDescriptor<Record>::fields);
    return read_value<field.kind>(record.*(field.member), value);
}

template <class Record, std::size_t... I>
constexpr std::array<FieldReader<Record>, sizeof...(I)> make_field_readers(std::index_sequence<I...>) {
    return {&read_field<Record, I>...};
}

template <class Record, std::size_t... I>
constexpr std::array<bool, sizeof...(I)> make_required(std::index_sequence<I...>) {
    return {std::get<I>(raw::RecordDescriptor<Record>::fields).required...};
}

// The three arrays are parallel: index i in each refers to field i of the descriptor. The index
// from match_record_key is valid for all of them, except when it equals kCount.
template <class Record>
struct RecordTables {
    static constexpr std::size_t kCount = raw::kKeyCount<Record>;
    static constexpr auto keys = raw::record_keys<Record>();
    static constexpr auto readers = make_field_readers<Record>(std::make_index_sequence<kCount>{});
    static constexpr auto required = make_required<Record>(std::make_index_sequence<kCount>{});
};

// The key's index in the record's declaration order (exact, case-sensitive), or the
// key count when the record has no such key.
template <class Record>
std::size_t match_record_key(std::string_view key) {
    using Tables = RecordTables<Record>;
    for (std::size_t i = 0; i < Tables::kCount; ++i) {
        if (Tables::keys[i] == key) return i;
    }
    return Tables::kCount;
}

template <class Record>
std::string unknown_field(std::string_view key) {
    return fmt::format("unknown field `{}`, expected {}", key, raw::record_key_list_text<Record>());
}

// Entries in document order, then the required keys in declaration order. `table_span`
// places a missing key: the table's own span, or none for a table the file made only
// implicitly.
template <class Record>
Status read_record_from_table(Record& record, const Item& table, std::optional<Span> table_span) {
    using Tables = RecordTables<Record>;
    // One bit per declared key, serving both the duplicate test and the search for missing keys
    // after the loop.
    std::bitset<Tables::kCount> seen;
    for (const Item& entry : table.children()) {
        const std::size_t index = match_record_key<Record>(entry.key());
        // This must return before the index is used, since kCount lies one past the end of the
        // readers and the bitset.
        if (index == Tables::kCount) return fail_at(entry.key_span(), unknown_field<Record>(entry.key()));
        if (seen.test(index)) return fail_at(entry.key_span(), fmt::format("duplicate field `{}`", entry.key()));
        seen.set(index);
        if (auto status = Tables::readers[index](record, entry); !status) {
            ReaderError& error = status.error();
            if (!error.span) error.span = entry.span();
            // Each level puts its key in front while the failure unwinds. For a bad `b` inside
            // `a`, the inner call inserts "b" and the outer one "a", giving `a.b`.
            error.key_path.insert(error.key_path.begin(), entry.key());
            return status;
        }
    }
    // Runs only after every entry has been read, so an unknown key or a bad value is reported
    // ahead of a missing one.
    for (std::size_t i = 0; i < Tables::kCount; ++i) {
        if (Tables::required[i] && !seen.test(i)) {
            // The missing key appears in the message but not in the path: when `a` lacks `b`, the
            // message names `b` and the path is just `a`.
            return fail_at(table_span, fmt::format("missing field `{}`", Tables::keys[i]));
        }
    }
    return {};
}

// Element k is the value of key k; every key needs its element, extra ones are ignored.
template <class Record>
Status read_record_from_array(Record& record, const Item& array) {
    using Tables = RecordTables<Record>;
    std::size_t index = 0;
    for (const Item& element : array.children()) {
        // Stops before the index runs past the reader table, which is how surplus elements come to
        // be ignored without being looked at.
        if (index == Tables::kCount) break;
        if (auto status = Tables::readers[index](record, element); !status) {
            ReaderError& error = status.error();
            if (!error.span) error.span = element.span();
            // The path uses the key's name, not the element's number, so a failure reads the same
            // as in the keyed form.
            error.key_path.insert(error.key_path.begin(), std::string(Tables::keys[index]));
            return status;
        }
        ++index;
    }
    // Reached with too few elements. The `required` flags are not consulted, so even an optional
    // key needs its element here: two elements for a record of three keys fail with "invalid
    // length 2".
    if (index < Tables::kCount) {
        return fail_at(array.span(),
                       fmt::format("invalid length {}, expected {}", array.size(), raw::record_arity_text<Record>()));
    }
    return {};
}

template <RawRecord Record>
Status read_record(Record& out, const Item& value) {
    // The span is passed on as it stands, so a table without one reports a missing key without a
    // position, unless an enclosing reader can supply it.
    if (value.kind() == Kind::table) return read_record_from_table(out, value, value.span());
    if (value.kind() == Kind::array) return read_record_from_array(out, value);
    // A date-time stands for a table holding one key that no record has.
    if (value.is_date_time()) return fail_at(value.span(), unknown_field<Record>("$__toml_private_datetime"));
    return invalid_type(value, raw::record_description<Record>());
}

}  // namespace

}  // namespace kestrune::common::config::reader

namespace kestrune::common::config::raw {

std::expected<ConfigRaw, reader::ReaderError> ConfigRaw::deserialize(const toml::Document& document) {
    ConfigRaw raw;
    // The root's missing keys point at the start of the text.
    auto status = reader::read_record_from_table(raw, document.root(), toml::Span{0, 0});
    if (!status) {
        reader::ReaderError error = std::move(status.error());
        // Copies the text into the error, so display() can still quote the source after the
        // document is gone. This is done once, at the root, for whichever failure came up.
        error.source.assign(document.text());
        return std::unexpected(std::move(error));
    }
    return raw;
}

}  // namespace kestrune::common::config::raw

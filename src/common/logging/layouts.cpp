#include "common/logging/layouts.hpp"

#include <array>
#include <ctime>
#include <string>
#include <vector>

#include "common/logging/json_writer.hpp"
#include "common/logging/text_escape.hpp"

namespace kestrune::common::logging {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Calendar fields of a UTC time, computed without gmtime_r (which takes the time-zone
// lock of the C library on every call).
struct UtcTime {
    int year, month, day, hour, minute, second, milliseconds;  // month 1..12
};

UtcTime utc(LogClock::time_point time) {
    using namespace std::chrono;
    const auto millis_since_epoch = floor<milliseconds>(time);
    const auto day_start = floor<days>(millis_since_epoch);
    const year_month_day date(day_start);
    const hh_mm_ss<milliseconds> clock_time(millis_since_epoch - day_start);
    return UtcTime{static_cast<int>(date.year()),
                   static_cast<int>(static_cast<unsigned>(date.month())),
                   static_cast<int>(static_cast<unsigned>(date.day())),
                   static_cast<int>(clock_time.hours().count()),
                   static_cast<int>(clock_time.minutes().count()),
                   static_cast<int>(clock_time.seconds().count()),
                   static_cast<int>(clock_time.subseconds().count())};
}

void append_digits(fmt::memory_buffer& out, int value, int width) {
    char digits[8];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits, digits + width);
}

// "HH:MM:SS.mmm"
void append_clock(fmt::memory_buffer& out, const UtcTime& t) {
    append_digits(out, t.hour, 2);
    out.push_back(':');
    append_digits(out, t.minute, 2);
    out.push_back(':');
    append_digits(out, t.second, 2);
    out.push_back('.');
    append_digits(out, t.milliseconds, 3);
}

void append_text(fmt::memory_buffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

// The open spans that this log shows, outermost first. Spans nest only a few deep;
// deeper ones than the array holds keep their innermost part.
struct VisibleSpans {
    static constexpr std::size_t kCapacity = 32;
    std::array<const SpanData*, kCapacity> items{};
    std::size_t count = 0;

    VisibleSpans(const SpanData* innermost, SpanVisibility bit) {
        std::array<const SpanData*, kCapacity> reversed{};
        for (const SpanData* span = innermost; span != nullptr && count < kCapacity; span = span->parent.get()) {
            if ((span->visibility & bit) != 0) reversed[count++] = span;
        }
        for (std::size_t i = 0; i < count; ++i) items[i] = reversed[count - 1 - i];
    }
    [[nodiscard]] bool empty() const { return count == 0; }
    [[nodiscard]] const SpanData* back() const { return items[count - 1]; }
    [[nodiscard]] const SpanData* const* begin() const { return items.data(); }
    [[nodiscard]] const SpanData* const* end() const { return items.data() + count; }
};

// A field value in its debug form; `Value` is the owned or the borrowed variant.
template <class Value>
void append_debug_value(fmt::memory_buffer& out, const Value& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, double>) {
                append_debug_float(out, v);
            } else if constexpr (std::is_same_v<T, bool>) {
                append_text(out, v ? "true" : "false");
            } else if constexpr (std::is_integral_v<T>) {
                const fmt::format_int text(v);
                out.append(text.data(), text.data() + text.size());
            } else {
                append_debug_string(out, v);
            }
        },
        value);
}

template <class Value>
void write_json_value(JsonWriter& json, const Value& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                json.boolean(v);
            } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                                 std::is_same_v<T, double>) {
                json.number(v);
            } else {
                json.string(v);
            }
        },
        value);
}

void write_json_span(JsonWriter& json, const SpanData& span) {
    json.begin_object();
    span.for_each_recorded([&](std::string_view name, const OwnedFieldValue& value) {
        json.key(name);
        write_json_value(json, value);
    });
    json.key("name");
    json.string(span.name);
    json.end_object();
}

}  // namespace

void format_text_line(fmt::memory_buffer& out, LogClock::time_point time, const Event& event,
                      bool include_event_source) {
    const UtcTime t = utc(time);
    append_text(out, kMonths[t.month - 1]);
    out.push_back(' ');
    append_digits(out, t.day, 2);
    out.push_back(' ');
    append_clock(out, t);
    out.push_back(' ');
    const std::string_view level = level_name(event.level);
    for (std::size_t pad = level.size(); pad < 5; ++pad) out.push_back(' ');
    append_text(out, level);
    out.push_back(' ');

    const VisibleSpans spans(event.span, kTextLogBit);
    for (const SpanData* span : spans) {
        out.append(span->name.data(), span->name.data() + span->name.size());
        bool first = true;
        span->for_each_recorded([&](std::string_view name, const OwnedFieldValue& value) {
            out.push_back(first ? '{' : ' ');
            first = false;
            out.append(name.data(), name.data() + name.size());
            out.push_back('=');
            append_debug_value(out, value);
        });
        if (!first) out.push_back('}');
        out.push_back(':');
    }
    if (!spans.empty()) out.push_back(' ');

    if (include_event_source) {
        out.append(event.target.data(), event.target.data() + event.target.size());
        out.append(std::string_view(": "));
    }

    bool first = true;
    if (event.message) {
        append_escaped_message(out, *event.message);
        first = false;
    }
    for (const auto& field : event.fields) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(field.name.data(), field.name.data() + field.name.size());
        out.push_back('=');
        append_debug_value(out, field.value.storage());
    }
    out.push_back('\n');
}

void format_json_line(fmt::memory_buffer& out, LogClock::time_point time, const Event& event) {
    const UtcTime t = utc(time);
    JsonWriter json(out);
    json.begin_object();
    json.key("timestamp");
    fmt::memory_buffer stamp;
    append_text(stamp, kMonths[t.month - 1]);
    stamp.push_back('-');
    append_digits(stamp, t.day, 2);
    stamp.push_back('-');
    append_digits(stamp, t.year, 4);
    stamp.push_back(' ');
    append_clock(stamp, t);
    json.string(std::string_view(stamp.data(), stamp.size()));
    json.key("level");
    json.string(level_name(event.level));
    if (event.message) {
        json.key("message");
        json.string(*event.message);
    }
    for (const auto& field : event.fields) {
        json.key(field.name);
        write_json_value(json, field.value.storage());
    }
    json.key("target");
    json.string(event.target);
    const VisibleSpans spans(event.span, kJsonLogBit);
    if (!spans.empty()) {
        json.key("span");
        write_json_span(json, *spans.back());
        json.key("spans");
        json.begin_array();
        for (const SpanData* span : spans) write_json_span(json, *span);
        json.end_array();
    }
    json.end_object();
    out.push_back('\n');
}

}  // namespace kestrune::common::logging

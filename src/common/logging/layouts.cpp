#include "common/logging/layouts.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/logging/json_writer.hpp"
#include "common/logging/text_escape.hpp"

namespace kestrune::common::logging {

namespace {

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Calendar fields of a UTC time, computed without gmtime_r (which takes the time-zone
// lock of the C library on every call).
struct UtcTime {
    int year, month, day, hour, minute, second, milliseconds;  // month 1..12
};

UtcTime utc(LogClock::time_point time) {
    using namespace std::chrono;
    const auto millis_since_epoch = floor<milliseconds>(time);
    const auto day_start = floor<days>(millis_since_epoch);
    // Lines of one thread mostly share their day: its calendar date is worked out once.
    thread_local sys_days cached_day{};
    thread_local year_month_day cached_date{cached_day};
    if (day_start != cached_day) {
        cached_date = year_month_day(day_start);
        cached_day = day_start;
    }
    const year_month_day date = cached_date;
    const hh_mm_ss<milliseconds> clock_time(millis_since_epoch - day_start);
    return UtcTime{static_cast<int>(date.year()),
                   static_cast<int>(static_cast<unsigned>(date.month())),
                   static_cast<int>(static_cast<unsigned>(date.day())),
                   static_cast<int>(clock_time.hours().count()),
                   static_cast<int>(clock_time.minutes().count()),
                   static_cast<int>(clock_time.seconds().count()),
                   static_cast<int>(clock_time.subseconds().count())};
}

// The stamps are written into a small array and appended at once: many appends of a byte
// or two cost more than the digits themselves.
char* put_digits(char* at, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + width;
}

char* put_text(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

// "HH:MM:SS.mmm"
char* put_clock(char* at, const UtcTime& t) {
    at = put_digits(at, t.hour, 2);
    *at++ = ':';
    at = put_digits(at, t.minute, 2);
    *at++ = ':';
    at = put_digits(at, t.second, 2);
    *at++ = '.';
    return put_digits(at, t.milliseconds, 3);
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

namespace {

// Escapes in place the message just appended to `out` from `start`: nearly every message
// is printable ASCII and stays as it is; any other byte sends the whole message through
// the escaping copy.
void escape_message_from(fmt::memory_buffer& out, std::size_t start) {
    const char* at = out.data() + start;
    const char* const end = out.data() + out.size();
    while (end - at >= 8 && detail::plain_ascii_word(at)) at += 8;
    const bool plain = std::all_of(at, end, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7F;
    });
    if (plain) return;
    const char* const begin = out.data() + start;
    const std::string raw(begin, end);
    out.resize(start);
    append_escaped_message(out, raw);
}

template <class AppendMessage>
void format_text_line_with(fmt::memory_buffer& out, LogClock::time_point time, const Event& event,
                           bool include_event_source, AppendMessage&& append_message) {
    const UtcTime t = utc(time);
    // "Sep 05 14:03:27.123  INFO ": the level right-aligned in five columns.
    char prefix[32];
    char* at = put_text(prefix, kMonths[t.month - 1]);
    *at++ = ' ';
    at = put_digits(at, t.day, 2);
    *at++ = ' ';
    at = put_clock(at, t);
    *at++ = ' ';
    const std::string_view level = level_name(event.level);
    for (std::size_t pad = level.size(); pad < 5; ++pad) *at++ = ' ';
    at = put_text(at, level);
    *at++ = ' ';
    out.append(prefix, at);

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

    bool first = !append_message(out);
    for (const auto& field : event.fields) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(field.name.data(), field.name.data() + field.name.size());
        out.push_back('=');
        append_debug_value(out, field.value.storage());
    }
    out.push_back('\n');
}

}  // namespace

void format_text_line(fmt::memory_buffer& out, LogClock::time_point time, const Event& event,
                      bool include_event_source) {
    format_text_line_with(out, time, event, include_event_source, [&](fmt::memory_buffer& line) {
        if (!event.message) return false;
        append_escaped_message(line, *event.message);
        return true;
    });
}

void format_text_line(fmt::memory_buffer& out, LogClock::time_point time, const Event& event, bool include_event_source,
                      const MessageFormat& message) {
    format_text_line_with(out, time, event, include_event_source, [&](fmt::memory_buffer& line) {
        const std::size_t start = line.size();
        message.append(line, message.context);
        escape_message_from(line, start);
        return true;
    });
}

void format_json_line(fmt::memory_buffer& out, LogClock::time_point time, const Event& event) {
    const UtcTime t = utc(time);
    JsonWriter json(out);
    json.begin_object();
    json.key("timestamp");
    char stamp[32];
    char* at = put_text(stamp, kMonths[t.month - 1]);
    *at++ = '-';
    at = put_digits(at, t.day, 2);
    *at++ = '-';
    at = put_digits(at, t.year, 4);
    *at++ = ' ';
    at = put_clock(at, t);
    json.string(std::string_view(stamp, static_cast<std::size_t>(at - stamp)));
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

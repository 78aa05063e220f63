#include "common/logging/layouts.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/logging/json_writer.hpp"
#include "common/logging/text_escape.hpp"

namespace kestrune::common::logging {

namespace {

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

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

// The calendar part of the stamps of one second, "Sep 05 14:03:27." and
// "Sep-05-2025 14:03:27.", worked out once per second and thread: the lines of a thread
// mostly share their second, and each then only writes its milliseconds. No gmtime_r,
// which takes the time-zone lock of the C library on every call.
struct SecondStamps {
    static constexpr std::size_t kTextSize = 16;
    static constexpr std::size_t kJsonSize = 21;
    std::chrono::sys_seconds second = std::chrono::sys_seconds::min();
    std::array<char, kTextSize> text{};
    std::array<char, kJsonSize> json{};
};

const SecondStamps& stamps_of(std::chrono::sys_seconds second) {
    using namespace std::chrono;
    thread_local SecondStamps stamps;
    if (stamps.second == second) return stamps;
    const auto day_start = floor<days>(second);
    const year_month_day date(day_start);
    const hh_mm_ss<seconds> clock_time(second - day_start);
    const auto month = static_cast<unsigned>(date.month());
    const auto day = static_cast<int>(static_cast<unsigned>(date.day()));
    char clock[9];
    char* at = put_digits(clock, static_cast<int>(clock_time.hours().count()), 2);
    *at++ = ':';
    at = put_digits(at, static_cast<int>(clock_time.minutes().count()), 2);
    *at++ = ':';
    at = put_digits(at, static_cast<int>(clock_time.seconds().count()), 2);
    *at++ = '.';
    const std::string_view clock_text(clock, static_cast<std::size_t>(at - clock));

    at = put_text(stamps.text.data(), kMonths[month - 1]);
    *at++ = ' ';
    at = put_digits(at, day, 2);
    *at++ = ' ';
    put_text(at, clock_text);

    at = put_text(stamps.json.data(), kMonths[month - 1]);
    *at++ = '-';
    at = put_digits(at, day, 2);
    *at++ = '-';
    at = put_digits(at, static_cast<int>(date.year()), 4);
    *at++ = ' ';
    put_text(at, clock_text);
    stamps.second = second;
    return stamps;
}

// A line's time: its second's stamps and its milliseconds.
struct LineTime {
    const SecondStamps& stamps;
    int milliseconds;
};

LineTime line_time(LogClock::time_point time) {
    using namespace std::chrono;
    const auto millis = floor<milliseconds>(time);
    const auto second = floor<seconds>(millis);
    return {stamps_of(sys_seconds(second.time_since_epoch())), static_cast<int>((millis - second).count())};
}

// The level column of the text log after the time: a blank, the level right-aligned in
// five columns, a blank.
std::string_view level_column(Level level) {
    switch (level) {
        case Level::Error: return " ERROR ";
        case Level::Warn: return "  WARN ";
        case Level::Info: return "  INFO ";
        case Level::Debug: return " DEBUG ";
        case Level::Trace: return " TRACE ";
    }
    return " TRACE ";
}

// The open spans that this log shows, outermost first. Spans nest only a few deep;
// deeper ones than the array holds keep their innermost part. The array is left
// uninitialised: only the `count` last entries are ever read.
struct VisibleSpans {
    static constexpr std::size_t kCapacity = 32;
    std::array<const SpanData*, kCapacity> items;
    std::size_t first = kCapacity;

    VisibleSpans(const SpanData* innermost, SpanVisibility bit) {
        for (const SpanData* span = innermost; span != nullptr && first > 0; span = span->parent.data()) {
            if ((span->visibility & bit) != 0) items[--first] = span;
        }
    }
    [[nodiscard]] bool empty() const { return first == kCapacity; }
    [[nodiscard]] const SpanData* back() const { return items[kCapacity - 1]; }
    [[nodiscard]] const SpanData* const* begin() const { return items.data() + first; }
    [[nodiscard]] const SpanData* const* end() const { return items.data() + kCapacity; }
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
                append_bytes(out, v ? "true" : "false");
            } else if constexpr (std::is_integral_v<T>) {
                const fmt::format_int text(v);
                append_bytes(out, std::string_view(text.data(), text.size()));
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
    span.for_each_recorded([&](std::string_view name, const FieldValue::Storage& value) {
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
    const char* const end = out.data() + out.size();
    const char* const at = out.data() + start + detail::plain_ascii_run(out.data() + start, out.size() - start);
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
    const LineTime t = line_time(time);
    // "Sep 05 14:03:27.123  INFO ": the level right-aligned in five columns.
    char prefix[SecondStamps::kTextSize + 3 + 7];
    char* at = put_text(prefix, std::string_view(t.stamps.text.data(), t.stamps.text.size()));
    at = put_digits(at, t.milliseconds, 3);
    at = put_text(at, level_column(event.level));
    append_bytes(out, std::string_view(prefix, static_cast<std::size_t>(at - prefix)));

    const VisibleSpans spans(event.span, kTextLogBit);
    for (const SpanData* span : spans) {
        append_bytes(out, span->name);
        bool first = true;
        span->for_each_recorded([&](std::string_view name, const FieldValue::Storage& value) {
            out.push_back(first ? '{' : ' ');
            first = false;
            append_bytes(out, name);
            out.push_back('=');
            append_debug_value(out, value);
        });
        if (!first) out.push_back('}');
        out.push_back(':');
    }
    if (!spans.empty()) out.push_back(' ');

    if (include_event_source) {
        append_bytes(out, event.target);
        append_bytes(out, ": ");
    }

    bool first = !append_message(out);
    for (const auto& field : event.fields) {
        if (!first) out.push_back(' ');
        first = false;
        append_bytes(out, field.name);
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
    const LineTime t = line_time(time);
    JsonWriter json(out);
    json.begin_object();
    json.key("timestamp");
    char stamp[SecondStamps::kJsonSize + 3];
    char* at = put_text(stamp, std::string_view(t.stamps.json.data(), t.stamps.json.size()));
    at = put_digits(at, t.milliseconds, 3);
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

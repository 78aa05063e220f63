#include "common/logging/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/logging/text_escape.hpp"

namespace kestrune::common::logging {

namespace {

// How long a fatal error waits for the logs to reach the disk before it aborts.
constexpr std::chrono::milliseconds kFatalFlushDeadline{1000};

// Before the gateway installs its logs, lines go to stderr at info and above.
class StderrSink final : public LogSink {
public:
    bool enabled(Level level, std::string_view) const override { return level <= Level::Info; }
    void write(const Event& event) override {
        fmt::memory_buffer line;
        fmt::format_to(std::back_inserter(line), "{:>5} {}: ", level_name(event.level), event.target);
        append_escaped_message(line, event.message.value_or(""));
        for (const auto& field : event.fields) {
            fmt::format_to(std::back_inserter(line), " {}=", field.name);
            std::visit(
                [&](const auto& v) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) {
                        append_debug_string(line, v);
                    } else {
                        fmt::format_to(std::back_inserter(line), "{}", v);
                    }
                },
                field.value.storage());
        }
        line.push_back('\n');
        const std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

private:
    std::mutex mutex_;
};

std::shared_ptr<LogSink> default_sink() {
    static const auto sink = std::make_shared<StderrSink>();
    return sink;
}

std::atomic<std::shared_ptr<LogSink>>& sink_slot() {
    static std::atomic<std::shared_ptr<LogSink>> slot{default_sink()};
    return slot;
}

// Every call site that has decided once. A change of sink or filter bumps the
// generation and clears them all; a site deciding meanwhile sees the new generation
// and leaves itself undecided.
struct CallSiteRegistry {
    std::mutex mutex;
    CallSite* head = nullptr;
    std::atomic<std::uint64_t> generation{0};
};

CallSiteRegistry& call_sites() {
    static auto* registry = new CallSiteRegistry();  // never destroyed: sites outlive statics
    return *registry;
}

// The root span; read only when the slots' generation moved.
struct RootSlot {
    std::mutex mutex;
    Span span;

    Span load() {
        const std::lock_guard lock(mutex);
        return span;
    }
    void store(Span replacement) {
        const std::lock_guard lock(mutex);
        std::swap(span, replacement);
    }
};

RootSlot& root_slot() {
    static RootSlot slot;
    return slot;
}

// Bumped after every change of the sink or the root span.
std::atomic<std::uint64_t>& slots_generation() {
    static std::atomic<std::uint64_t> generation{1};
    return generation;
}

// What a thread writes through: its own references to the sink and the root span, read
// from the shared slots when their generation moved. Lifetime rule: a replaced sink or
// root span lives until every thread that wrote through it has written again (and so
// read the new ones) or ended, so a line in flight always writes through live objects,
// and a line costs one load of the generation instead of two shared-pointer loads.
struct ThreadSlots {
    std::uint64_t generation = 0;
    std::shared_ptr<LogSink> sink;
    Span root;
    int writing = 0;  // lines of this thread inside a sink's write: their sink stays
};

// Trivially destructible, so still readable while the thread's other objects are destroyed.
thread_local bool thread_slots_gone = false;

struct ThreadSlotsHolder {
    ThreadSlots slots;
    ~ThreadSlotsHolder() { thread_slots_gone = true; }
};

// The calling thread's references, current unless a line of this thread is being written
// (a sink that logs keeps the sink it runs in); null once the thread's objects are gone.
ThreadSlots* thread_slots() {
    if (thread_slots_gone) return nullptr;
    thread_local ThreadSlotsHolder holder;
    ThreadSlots& slots = holder.slots;
    const std::uint64_t current = slots_generation().load(std::memory_order_acquire);
    if (current != slots.generation && slots.writing == 0) {
        // The slots are read after the generation: a change made meanwhile bumps it again,
        // so the next line reads them once more.
        slots.sink = sink_slot().load();
        slots.root = root_slot().load();
        slots.generation = current;
    }
    return &slots;
}

void bump_slots_generation() {
    slots_generation().fetch_add(1, std::memory_order_acq_rel);
    // The caller's own references go at once: whoever replaces the sink and then expects
    // the old one gone must not find it kept alive by its own thread.
    (void)thread_slots();
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

OwnedFieldValue to_owned(const FieldValue& value) {
    return std::visit(
        [](const auto& v) -> OwnedFieldValue {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) {
                return std::string(v);
            } else {
                return v;
            }
        },
        value.storage());
}

namespace {

// The bytes a value given at creation keeps in the span's allocation.
std::size_t text_size(const FieldValue& value) {
    const auto* text = std::get_if<std::string_view>(&value.storage());
    return text != nullptr ? text->size() : 0;
}

}  // namespace

Span Span::create(Level level, std::string_view target, std::string_view name, std::initializer_list<FieldDecl> fields,
                  const Span& parent) {
    using RecordedField = SpanData::RecordedField;
    static_assert(sizeof(SpanData) % alignof(RecordedField) == 0);
    std::size_t text_bytes = name.size() + target.size();
    for (const auto& decl : fields) text_bytes += decl.name.size() + (decl.value ? text_size(*decl.value) : 0);
    // The span, then its fields, then every text they show.
    void* const block = ::operator new(sizeof(SpanData) + fields.size() * sizeof(RecordedField) + text_bytes);
    auto* const data = ::new (block) SpanData();
    auto* const field_storage = reinterpret_cast<RecordedField*>(static_cast<std::byte*>(block) + sizeof(SpanData));
    char* text = reinterpret_cast<char*>(field_storage + fields.size());
    const auto keep = [&text](std::string_view value) {
        if (!value.empty()) std::memcpy(text, value.data(), value.size());
        const std::string_view kept(text, value.size());
        text += value.size();
        return kept;
    };
    data->name = keep(name);
    data->target = keep(target);
    data->level = level;
    data->parent = parent;
    const ThreadSlots* slots = thread_slots();
    data->visibility = (slots != nullptr ? slots->sink : sink_slot().load())->span_visibility(level, target);
    RecordedField* field = field_storage;
    for (const auto& decl : fields) {
        ::new (field) RecordedField();
        field->name = keep(decl.name);
        if (decl.value) {
            field->value = std::visit(
                [&](const auto& v) -> FieldValue::Storage {
                    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) {
                        return keep(v);
                    } else {
                        return v;
                    }
                },
                decl.value->storage());
        }
        field->late = !decl.value.has_value();
        ++field;
    }
    data->fields_ = field_storage;
    data->field_count_ = fields.size();
    Span span;
    span.data_ = data;
    return span;
}

void Span::destroy(const SpanData* data) noexcept {
    auto* const owned = const_cast<SpanData*>(data);
    for (const auto& field : owned->fields()) field.~RecordedField();
    owned->~SpanData();
    ::operator delete(static_cast<void*>(owned));
}

void Span::record(std::string_view name, const FieldValue& value) const {
    if (data_ == nullptr || data_->visibility == 0) return;
    // A record changes only a late field's published value and the list that keeps every
    // recorded value alive; lines read the span meanwhile without a lock.
    const SpanData& data = *data_;
    for (const auto& field : data.fields()) {
        if (field.late && field.name == name) {
            const std::lock_guard lock(data.record_mutex_);
            auto& kept = data.recorded_values_.emplace_front();
            kept.value = std::visit(
                [&](const auto& v) -> FieldValue::Storage {
                    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) {
                        kept.text = std::string(v);
                        return std::string_view(kept.text);
                    } else {
                        return v;
                    }
                },
                value.storage());
            field.recorded.store(&kept.value, std::memory_order_release);
            return;
        }
    }
}

std::vector<std::pair<std::string, OwnedFieldValue>> SpanData::recorded_fields() const {
    std::vector<std::pair<std::string, OwnedFieldValue>> out;
    for_each_recorded([&](std::string_view field_name, const FieldValue::Storage& value) {
        out.emplace_back(field_name, std::visit([](const auto& v) { return to_owned(FieldValue(v)); }, value));
    });
    return out;
}

void set_sink(std::shared_ptr<LogSink> sink) {
    sink_slot().store(sink ? std::move(sink) : default_sink());
    bump_slots_generation();
    invalidate_call_sites();
}

std::shared_ptr<LogSink> current_sink() { return sink_slot().load(); }

void invalidate_call_sites() {
    CallSiteRegistry& registry = call_sites();
    registry.generation.fetch_add(1);
    const std::lock_guard lock(registry.mutex);
    for (CallSite* site = registry.head; site != nullptr; site = site->next_) site->state_.store(CallSite::kUndecided);
}

void set_root_span(Span span) {
    root_slot().store(std::move(span));
    bump_slots_generation();
}

Span root_span() { return root_slot().load(); }

bool CallSite::refresh() {
    CallSiteRegistry& registry = call_sites();
    const std::uint64_t generation = registry.generation.load();
    {
        const std::lock_guard lock(registry.mutex);
        if (!registered_) {
            registered_ = true;
            next_ = registry.head;
            registry.head = this;
        }
    }
    // The logs that would show the site's events, whose bits then ride along with each
    // event: a sink's span visibility has a bit per log open to that level and target, and
    // none when it writes nothing of them (by default it asks `enabled` once).
    const SpanVisibility logs = sink_slot().load()->span_visibility(level_, target_);
    const bool on = logs != 0;
    state_.store(kDecided | logs);
    // Decided against a sink or filter that changed meanwhile: decide again next time.
    if (registry.generation.load() != generation) state_.store(kUndecided);
    return on;
}

void fatal(std::string_view target, std::string_view message) {
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "ERROR {}: ", target);
    append_escaped_message(line, message);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    const auto sink = sink_slot().load();
    if (sink != default_sink()) {
        detail::dispatch(Level::Error, target, message, std::span<const Field>(), nullptr);
        sink->flush_and_stop(kFatalFlushDeadline);
    }
    std::abort();
}

bool enabled(Level level, std::string_view target) { return sink_slot().load()->enabled(level, target); }

void LogSink::write_formatting(const Event& event, const MessageFormat& message) {
    fmt::memory_buffer text;
    message.append(text, message.context);
    Event formatted = event;
    formatted.message = std::string_view(text.data(), text.size());
    write(formatted);
}

namespace detail {

namespace {
// Hands the event to the sink with the caller's span, else the root span. The caller's
// span outlives the call; the thread's own references keep the root span and the sink
// alive for it.
template <class Write>
void write_event(Event event, const Span* span, Write&& write) {
    const bool own_span = span != nullptr && !span->is_none();
    ThreadSlots* slots = thread_slots();
    if (slots == nullptr) {
        // A line from a thread's last destructors: references of its own for this line.
        const Span root = own_span ? Span() : root_slot().load();
        event.span = own_span ? span->data() : root.data();
        write(*sink_slot().load(), event);
        return;
    }
    event.span = own_span ? span->data() : slots->root.data();
    ++slots->writing;
    struct Done {
        ThreadSlots* slots;
        ~Done() { --slots->writing; }
    } const done{slots};
    write(*slots->sink, event);
}
}  // namespace

void dispatch(Level level, std::string_view target, std::optional<std::string_view> message,
              std::span<const Field> fields, const Span* span, SpanVisibility logs) {
    write_event(Event{level, target, message, fields, nullptr, logs}, span,
                [](LogSink& sink, const Event& event) { sink.write(event); });
}

void dispatch_formatting(Level level, std::string_view target, const MessageFormat& message,
                         std::span<const Field> fields, const Span* span, SpanVisibility logs) {
    write_event(Event{level, target, std::nullopt, fields, nullptr, logs}, span,
                [&](LogSink& sink, const Event& event) { sink.write_formatting(event, message); });
}

namespace {

// One argument of a "{}" field, written as fmt writes it without a format spec; false for
// the kinds left to fmt (floating point, pointers, 128-bit integers).
struct PlainArgWriter {
    fmt::memory_buffer& out;
    const fmt::format_args& args;

    bool operator()(fmt::basic_string_view<char> text) const {
        append_bytes(out, std::string_view(text.data(), text.size()));
        return true;
    }
    bool operator()(const char* text) const {
        if (text == nullptr) return false;  // fmt's own error
        append_bytes(out, text);
        return true;
    }
    bool operator()(bool value) const {
        append_bytes(out, value ? "true" : "false");
        return true;
    }
    bool operator()(char value) const {
        out.push_back(value);
        return true;
    }
    template <class T>
        requires(std::is_same_v<T, int> || std::is_same_v<T, unsigned> || std::is_same_v<T, long long> ||
                 std::is_same_v<T, unsigned long long>)
    bool operator()(T value) const {
        const fmt::format_int text(value);
        append_bytes(out, std::string_view(text.data(), text.size()));
        return true;
    }
    // A type with a formatter of its own, formatted as fmt formats it: an empty spec.
    bool operator()(fmt::basic_format_arg<fmt::format_context>::handle custom) const {
        fmt::format_parse_context parse({});
        fmt::format_context context(fmt::appender(out), args);
        custom.format(parse, context);
        return true;
    }
    template <class T>
    bool operator()(T) const {
        return false;
    }
};

// The first '{' or '}' in [at, end), or end: sixteen bytes at a time where the processor
// allows, for the text between fields is most of a message.
const char* find_brace(const char* at, const char* const end) {
#if defined(__SSE2__)
    const __m128i open = _mm_set1_epi8('{');
    const __m128i close = _mm_set1_epi8('}');
    for (; end - at >= 16; at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, open), _mm_cmpeq_epi8(bytes, close)));
        if (hits != 0) return at + __builtin_ctz(static_cast<unsigned>(hits));
    }
#endif
    while (at != end && *at != '{' && *at != '}') ++at;
    return at;
}

// The messages of the log are nearly all text with "{}" fields: written here in one pass,
// without fmt's general parser. Anything else (a spec, an argument index, a kind this does
// not write) leaves the buffer as it found it and answers false, for fmt to do it all.
bool append_plain_format(fmt::memory_buffer& out, std::string_view format, const fmt::format_args& args) {
    const std::size_t start = out.size();
    const char* at = format.data();
    const char* const end = at + format.size();
    int next = 0;
    while (at != end) {
        const char* const brace = find_brace(at, end);
        append_bytes(out, std::string_view(at, static_cast<std::size_t>(brace - at)));
        if (brace == end) break;
        // "{{" and "}}" stand for one brace; the format was checked when it was compiled.
        if (brace + 1 != end && brace[1] == *brace) {
            out.push_back(*brace);
            at = brace + 2;
            continue;
        }
        if (*brace == '}' || brace + 1 == end || brace[1] != '}' ||
            !fmt::visit_format_arg(PlainArgWriter{out, args}, args.get(next++))) {
            out.resize(start);
            return false;
        }
        at = brace + 2;
    }
    return true;
}

}  // namespace

void append_format_args(fmt::memory_buffer& out, const void* context) {
    const auto& formatted = *static_cast<const FormatArgs*>(context);
    const std::string_view format(formatted.format.data(), formatted.format.size());
    if (append_plain_format(out, format, formatted.args)) return;
    // fmt::appender writes into the buffer itself; a back_inserter would stage each piece
    // in a buffer of its own first.
    fmt::vformat_to(fmt::appender(out), formatted.format, formatted.args);
}

}  // namespace detail

}  // namespace kestrune::common::logging

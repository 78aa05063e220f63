#pragma once

// The log front every module writes through. A call names a level, the module's
// target (the `kLogTarget` constant in scope, e.g. "kestrune_lib::common::task_registry")
// and a fmt message; optionally a span first and named fields before the message:
//
//     constexpr std::string_view kLogTarget = "kestrune_lib::common::task_registry";
//     KLOG_WARN("Task Registry: drop with running tasks!");
//     KLOG_INFO(span, "New incoming connection from {}", peer);
//     KLOG_INFO(span, {{"attempt", 2}}, "Connecting to {}", host);
//     KLOG_EVENT(Level::Info, span, {{"transport_protocol", "QUIC"}, {"observability_event", "GatewayRetry"}});
//     KLOG_FATAL("init metrics has been called before");   // a broken invariant: never returns
//
// A source whose namespace other sources share while it logs under a target of its own
// names that target at each line, in a constant of a name of its own (a unity batch puts
// such sources into one unit, where two file-local `kLogTarget`s would collide):
//
//     KLOG_AT(Level::Trace, kFrameWriterLogTarget, "PING");
//     KLOG_FATAL_AT(kFrameWriterLogTarget, "an ACK frame without ranges");
//
// Spans are explicit values carried by the task that owns the connection: coroutines
// hop threads, so there is no thread-local current span. A call without a span uses
// the root span installed by start-up (none before that).
//
// Each call site caches whether its level and target are enabled; the cache is
// cleared when the sink or its filter changes, so a disabled call costs one relaxed
// load.
//
// The sink behind the front is replaceable: stderr at info and above by default, a
// capturing sink in tests, the rolling text and JSON logs in the running gateway.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <forward_list>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace kestrune::common::logging {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
std::string_view level_name(Level level);

// A field value as an emitter passes it; text is borrowed for the duration of the call.
class FieldValue {
public:
    using Storage = std::variant<bool, std::int64_t, std::uint64_t, double, std::string_view>;

    FieldValue(bool value) : value_(value) {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
    FieldValue(T value) : value_(static_cast<std::int64_t>(value)) {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
    FieldValue(T value) : value_(static_cast<std::uint64_t>(value)) {}
    FieldValue(double value) : value_(value) {}
    FieldValue(float value) : value_(static_cast<double>(value)) {}
    FieldValue(std::string_view value) : value_(value) {}
    FieldValue(const char* value) : value_(std::string_view(value)) {}
    FieldValue(const std::string& value) : value_(std::string_view(value)) {}

    [[nodiscard]] const Storage& storage() const { return value_; }

private:
    Storage value_;
};

// A field value with its text owned, for a copy of a span's fields that outlives the span.
using OwnedFieldValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;
OwnedFieldValue to_owned(const FieldValue& value);

struct Field {
    std::string_view name;
    FieldValue value;
};

// What a sink decides for a span when it is created: which of its logs show it.
using SpanVisibility = std::uint8_t;

struct SpanData;

// A cheap copyable handle to an open span: name, target, level, parent and declared
// fields. A field declared without a value can be recorded later; a field declared with
// a value keeps it, and a field that was not declared is ignored when recorded.
class Span {
public:
    struct FieldDecl {
        std::string_view name;
        std::optional<FieldValue> value;  // none: declared empty, recorded later
    };

    Span() noexcept : data_(nullptr) {}  // no span
    Span(const Span& other) noexcept;
    Span(Span&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
    Span& operator=(Span other) noexcept {
        std::swap(data_, other.data_);
        return *this;
    }
    ~Span();

    // One allocation holds the span with its declared fields and all their texts.
    static Span create(Level level, std::string_view target, std::string_view name,
                       std::initializer_list<FieldDecl> fields = {}, const Span& parent = Span());

    // Records a field declared empty (again, when it already holds a value); a field
    // declared with a value, an undeclared name or a disabled span changes nothing.
    void record(std::string_view name, const FieldValue& value) const;

    [[nodiscard]] bool is_none() const { return data_ == nullptr; }
    [[nodiscard]] const SpanData* data() const { return data_; }

private:
    static void destroy(const SpanData* data) noexcept;

    const SpanData* data_;
};

struct SpanData {
    // Texts kept in the span's own allocation.
    std::string_view name;
    std::string_view target;
    Level level = Level::Info;
    SpanVisibility visibility = 0;  // decided by the sink when the span was created
    Span parent;

    struct RecordedField {
        std::string_view name;
        std::optional<FieldValue::Storage> value;  // a value given at creation
        bool late = false;                         // declared empty: may be recorded after creation
        // A late field's latest recorded value, published whole: lines read it without a
        // lock while another thread records.
        mutable std::atomic<const FieldValue::Storage*> recorded{nullptr};

        [[nodiscard]] const FieldValue::Storage* current() const {
            return late ? recorded.load(std::memory_order_acquire) : (value ? &*value : nullptr);
        }
    };

    // The declared fields.
    [[nodiscard]] std::span<const RecordedField> fields() const { return {fields_, field_count_}; }

    // A copy of the fields that hold a value, in declaration order.
    [[nodiscard]] std::vector<std::pair<std::string, OwnedFieldValue>> recorded_fields() const;
    // Calls visit(name, value) for each field that holds a value (a `FieldValue::Storage`
    // whose text lives as long as the span), in declaration order.
    template <class Visit>
    void for_each_recorded(Visit&& visit) const {
        for (const auto& field : fields()) {
            if (const FieldValue::Storage* value = field.current()) visit(field.name, *value);
        }
    }

private:
    friend class Span;
    // A recorded value with the text it shows.
    struct RecordedValue {
        std::string text;
        FieldValue::Storage value;
    };

    mutable std::atomic<std::uint32_t> references_{1};
    const RecordedField* fields_ = nullptr;
    std::size_t field_count_ = 0;
    // Every value ever recorded, kept for the span's life: a line may still read a value
    // that a later record replaced. Fields are recorded a few times in a span's life (an
    // identity learnt on the way), so this stays small.
    mutable std::mutex record_mutex_;
    mutable std::forward_list<RecordedValue> recorded_values_;
};

inline Span::Span(const Span& other) noexcept : data_(other.data_) {
    if (data_ != nullptr) data_->references_.fetch_add(1, std::memory_order_relaxed);
}

inline Span::~Span() {
    if (data_ != nullptr && data_->references_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(data_);
}

// Every log: a call site that did not decide leaves the choice of logs to the sink.
inline constexpr SpanVisibility kAllLogs = 0xFF;

// One event as the sink receives it; everything is borrowed for the call.
struct Event {
    Level level;
    std::string_view target;
    std::optional<std::string_view> message;  // structured events have none
    std::span<const Field> fields;
    const SpanData* span;  // innermost open span, or null
    // The logs the call site found open to this event (the sink's span_visibility bits),
    // so that the sink need not match its filters again; kAllLogs: the sink decides.
    SpanVisibility logs = kAllLogs;
};

// A message still to be formatted: `append` writes its text at the end of a buffer, so a
// sink can format it straight into the line it builds. Valid for the call only.
struct MessageFormat {
    void (*append)(fmt::memory_buffer& out, const void* context);
    const void* context;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const = 0;
    // Which logs show a span of this level and target; decided once, at its creation.
    [[nodiscard]] virtual SpanVisibility span_visibility(Level level, std::string_view target) const {
        return enabled(level, target) ? 0xFF : 0;
    }
    virtual void write(const Event& event) = 0;
    // The same with the message still to be formatted (`event.message` is none): by
    // default formatted first, then written.
    virtual void write_formatting(const Event& event, const MessageFormat& message);
    // Drains what the sink has queued, waiting at most `deadline`, and stops taking lines.
    virtual void flush_and_stop(std::chrono::milliseconds /*deadline*/) {}
};

// Installs the process-wide sink; nullptr restores the default stderr sink. Every
// call-site cache is rebuilt on its next use.
void set_sink(std::shared_ptr<LogSink> sink);
[[nodiscard]] std::shared_ptr<LogSink> current_sink();
// Tells the call sites that the sink's filter changed (a reloaded level).
void invalidate_call_sites();

// The span that calls without a span of their own log under (none until start-up sets it).
void set_root_span(Span span);
[[nodiscard]] Span root_span();

// The cached enablement of one call site. Call sites have static storage (the macros
// below make them so): the first use registers the site, and a changed sink or filter
// clears every registered site, so a decided call costs one relaxed load.
class CallSite {
public:
    constexpr CallSite(Level level, std::string_view target) : level_(level), target_(target) {}
    [[nodiscard]] bool enabled() {
        const std::uint16_t state = state_.load(std::memory_order_relaxed);
        if ((state & kDecided) != 0) return (state & kAllLogs) != 0;
        return refresh();
    }
    [[nodiscard]] Level level() const { return level_; }
    [[nodiscard]] std::string_view target() const { return target_; }
    // The logs open to this site's events as last decided; kAllLogs when undecided.
    [[nodiscard]] SpanVisibility logs() const {
        const std::uint16_t state = state_.load(std::memory_order_relaxed);
        return (state & kDecided) != 0 ? static_cast<SpanVisibility>(state & kAllLogs) : kAllLogs;
    }

private:
    friend void invalidate_call_sites();
    static constexpr std::uint16_t kUndecided = 0;
    static constexpr std::uint16_t kDecided = 0x100;  // with the open logs in the low byte

    bool refresh();

    Level level_;
    std::string_view target_;
    std::atomic<std::uint16_t> state_{kUndecided};
    bool registered_ = false;   // guarded by the registry's lock
    CallSite* next_ = nullptr;  // the registry's list, guarded by its lock
};

namespace detail {
void dispatch(Level level, std::string_view target, std::optional<std::string_view> message,
              std::span<const Field> fields, const Span* span, SpanVisibility logs = kAllLogs);
// The same with the message formatted by the sink, into the line it builds.
void dispatch_formatting(Level level, std::string_view target, const MessageFormat& message,
                         std::span<const Field> fields, const Span* span, SpanVisibility logs);

// A format string and its arguments, type-erased for MessageFormat.
struct FormatArgs {
    fmt::string_view format;
    fmt::format_args args;
};
void append_format_args(fmt::memory_buffer& out, const void* context);

// Whether a format string without arguments reads as itself (holds no brace to unescape).
[[nodiscard]] constexpr bool is_plain_text(std::string_view format) {
    return format.find_first_of("{}") == std::string_view::npos;
}
}  // namespace detail

using Fields = std::initializer_list<Field>;

// Fields built at run time, where optional ones are left out.
template <class... Args>
void emit_fields(const CallSite& site, const Span* span, std::span<const Field> fields,
                 fmt::format_string<Args...> format, Args&&... args) {
    const fmt::string_view format_text = format;
    const std::string_view text(format_text.data(), format_text.size());
    if constexpr (sizeof...(Args) == 0) {
        // A message without arguments is its own text: no formatting at all.
        if (detail::is_plain_text(text)) {
            detail::dispatch(site.level(), site.target(), text, fields, span, site.logs());
            return;
        }
    }
    const auto stored = fmt::make_format_args(args...);
    const detail::FormatArgs formatted{format_text, stored};
    detail::dispatch_formatting(site.level(), site.target(), MessageFormat{&detail::append_format_args, &formatted},
                                fields, span, site.logs());
}

template <class... Args>
void emit(const CallSite& site, const Span* span, Fields fields, fmt::format_string<Args...> format, Args&&... args) {
    emit_fields(site, span, std::span<const Field>(fields.begin(), fields.size()), format, std::forward<Args>(args)...);
}

template <class... Args>
void emit(const CallSite& site, fmt::format_string<Args...> format, Args&&... args) {
    emit(site, nullptr, {}, format, std::forward<Args>(args)...);
}
template <class... Args>
void emit(const CallSite& site, const Span& span, fmt::format_string<Args...> format, Args&&... args) {
    emit(site, &span, {}, format, std::forward<Args>(args)...);
}
template <class... Args>
void emit(const CallSite& site, const Span& span, Fields fields, fmt::format_string<Args...> format, Args&&... args) {
    emit(site, &span, fields, format, std::forward<Args>(args)...);
}
template <class... Args>
void emit(const CallSite& site, Fields fields, fmt::format_string<Args...> format, Args&&... args) {
    emit(site, nullptr, fields, format, std::forward<Args>(args)...);
}
// A structured event: named fields and no message.
inline void emit_event(const CallSite& site, const Span& span, std::span<const Field> fields) {
    detail::dispatch(site.level(), site.target(), std::nullopt, fields, &span, site.logs());
}
inline void emit_event(const CallSite& site, const Span& span, Fields fields) {
    emit_event(site, span, std::span<const Field>(fields.begin(), fields.size()));
}

// A broken internal invariant: writes the line to stderr and to the logs, gives the logs
// a bounded time to reach the disk, then aborts.
[[noreturn]] void fatal(std::string_view target, std::string_view message);

// Whether an event of this level and target would be written somewhere (no caching).
[[nodiscard]] bool enabled(Level level, std::string_view target);

}  // namespace kestrune::common::logging

#define KLOG_AT(level, target, ...)                                                         \
    do {                                                                                    \
        static ::kestrune::common::logging::CallSite kestrune_log_site_{(level), (target)}; \
        if (kestrune_log_site_.enabled()) {                                                 \
            ::kestrune::common::logging::emit(kestrune_log_site_, __VA_ARGS__);             \
        }                                                                                   \
    } while (false)
#define KLOG(level, ...) KLOG_AT((level), kLogTarget, __VA_ARGS__)
#define KLOG_FATAL_AT(target, ...) ::kestrune::common::logging::fatal((target), ::fmt::format(__VA_ARGS__))
#define KLOG_FATAL(...) KLOG_FATAL_AT(kLogTarget, __VA_ARGS__)
#define KLOG_ERROR(...) KLOG(::kestrune::common::logging::Level::Error, __VA_ARGS__)
#define KLOG_WARN(...) KLOG(::kestrune::common::logging::Level::Warn, __VA_ARGS__)
#define KLOG_INFO(...) KLOG(::kestrune::common::logging::Level::Info, __VA_ARGS__)
#define KLOG_DEBUG(...) KLOG(::kestrune::common::logging::Level::Debug, __VA_ARGS__)
#define KLOG_TRACE(...) KLOG(::kestrune::common::logging::Level::Trace, __VA_ARGS__)
// A structured event of the JSON log: target "json", fields only.
#define KLOG_EVENT(level, span, ...)                                                          \
    do {                                                                                      \
        static ::kestrune::common::logging::CallSite kestrune_log_site_{(level), "json"};     \
        if (kestrune_log_site_.enabled()) {                                                   \
            ::kestrune::common::logging::emit_event(kestrune_log_site_, (span), __VA_ARGS__); \
        }                                                                                     \
    } while (false)

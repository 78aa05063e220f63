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

// A recorded span field owns its value: the span outlives the call that recorded it.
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

    Span() = default;  // no span

    static Span create(Level level, std::string_view target, std::string_view name,
                       std::initializer_list<FieldDecl> fields = {}, const Span& parent = Span());

    // Records a field declared empty (again, when it already holds a value); a field
    // declared with a value, an undeclared name or a disabled span changes nothing.
    void record(std::string_view name, const FieldValue& value) const;

    [[nodiscard]] bool is_none() const { return data_ == nullptr; }
    [[nodiscard]] const std::shared_ptr<const SpanData>& data() const { return data_; }

    // Wraps span data kept by the logging core (the root span slot).
    explicit Span(std::shared_ptr<const SpanData> data) : data_(std::move(data)) {}

private:
    std::shared_ptr<const SpanData> data_;
};

struct SpanData {
    std::string name;
    std::string target;
    Level level;
    std::shared_ptr<const SpanData> parent;
    SpanVisibility visibility;  // decided by the sink when the span was created

    struct RecordedField {
        std::string name;
        std::optional<OwnedFieldValue> value;
        bool late = false;  // declared empty: may be recorded after creation
    };
    // Whether any field was declared empty. Only such spans change after creation, so
    // only they take the lock when read.
    bool has_late_fields = false;
    mutable std::mutex mutex;  // guards the values of late fields
    mutable std::vector<RecordedField> fields;

    // A copy of the fields that hold a value, in declaration order.
    [[nodiscard]] std::vector<std::pair<std::string, OwnedFieldValue>> recorded_fields() const;
    // Calls visit(name, value) for each field that holds a value, in declaration order.
    template <class Visit>
    void for_each_recorded(Visit&& visit) const {
        std::unique_lock lock(mutex, std::defer_lock);
        if (has_late_fields) lock.lock();
        for (const auto& field : fields) {
            if (field.value) visit(std::string_view(field.name), *field.value);
        }
    }
};

// One event as the sink receives it; everything is borrowed for the call.
struct Event {
    Level level;
    std::string_view target;
    std::optional<std::string_view> message;  // structured events have none
    std::span<const Field> fields;
    const SpanData* span;  // innermost open span, or null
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
        const std::uint8_t state = state_.load(std::memory_order_relaxed);
        if (state != kUndecided) return state == kOn;
        return refresh();
    }
    [[nodiscard]] Level level() const { return level_; }
    [[nodiscard]] std::string_view target() const { return target_; }

private:
    friend void invalidate_call_sites();
    static constexpr std::uint8_t kUndecided = 0;
    static constexpr std::uint8_t kOff = 1;
    static constexpr std::uint8_t kOn = 2;

    bool refresh();

    Level level_;
    std::string_view target_;
    std::atomic<std::uint8_t> state_{kUndecided};
    bool registered_ = false;   // guarded by the registry's lock
    CallSite* next_ = nullptr;  // the registry's list, guarded by its lock
};

namespace detail {
void dispatch(Level level, std::string_view target, std::optional<std::string_view> message,
              std::span<const Field> fields, const Span* span);
}  // namespace detail

using Fields = std::initializer_list<Field>;

// Fields built at run time, where optional ones are left out.
template <class... Args>
void emit_fields(const CallSite& site, const Span* span, std::span<const Field> fields,
                 fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer buffer;
    // fmt::appender writes into the buffer itself; a back_inserter would stage each
    // piece in a buffer of its own first.
    fmt::format_to(fmt::appender(buffer), format, std::forward<Args>(args)...);
    detail::dispatch(site.level(), site.target(), std::string_view(buffer.data(), buffer.size()), fields, span);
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
    detail::dispatch(site.level(), site.target(), std::nullopt, fields, &span);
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
#define KLOG_FATAL(...) ::kestrune::common::logging::fatal(kLogTarget, ::fmt::format(__VA_ARGS__))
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

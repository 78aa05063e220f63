#pragma once

// The log front every module writes through. A call names a level, the module's
// target (the `kLogTarget` constant in scope, e.g. "kestrune_lib::common::task_registry")
// and a fmt message:
//
//     constexpr std::string_view kLogTarget = "kestrune_lib::common::task_registry";
//     KLOG_WARN("Task Registry: drop with running tasks!");
//
// The sink behind it is replaceable: stderr at info and above by default, a capturing
// sink in tests, the rolling writers of the observability set-up in the gateway.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kestrune::common::logging {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct LogRecord {
    Level level;
    std::string_view target;
    std::string_view message;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(const LogRecord& record) = 0;
};

// Installs the process-wide sink; nullptr restores the default stderr sink.
void set_sink(std::shared_ptr<LogSink> sink);
[[nodiscard]] std::shared_ptr<LogSink> current_sink();

namespace detail {
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
}  // namespace detail

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!detail::enabled(level, target)) return;
    fmt::memory_buffer buffer;
    fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
    detail::write(level, target, std::string_view(buffer.data(), buffer.size()));
}

}  // namespace kestrune::common::logging

#define KLOG(level, ...) ::kestrune::common::logging::log((level), kLogTarget, __VA_ARGS__)
#define KLOG_ERROR(...) KLOG(::kestrune::common::logging::Level::Error, __VA_ARGS__)
#define KLOG_WARN(...) KLOG(::kestrune::common::logging::Level::Warn, __VA_ARGS__)
#define KLOG_INFO(...) KLOG(::kestrune::common::logging::Level::Info, __VA_ARGS__)
#define KLOG_DEBUG(...) KLOG(::kestrune::common::logging::Level::Debug, __VA_ARGS__)
#define KLOG_TRACE(...) KLOG(::kestrune::common::logging::Level::Trace, __VA_ARGS__)

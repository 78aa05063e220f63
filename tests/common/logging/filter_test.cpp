#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <thread>

#include "common/logging/filter.hpp"
#include "common/observability/log_setup/setup.hpp"
#include "support/memory_log_file_system.hpp"

namespace kestrune::common::logging {
namespace {

BuiltLogs build_memory_logs(const std::shared_ptr<testing::MemoryLogFileSystem>& fs, Level level, bool json) {
    LogSettings settings;
    settings.directory = "/logs";
    settings.level = level;
    settings.enable_json_log = json;
    auto logs = build_logs(settings, fs, LogClockSeam{});
    EXPECT_TRUE(logs.has_value());
    return std::move(*logs);
}

struct FilterCase {
    const char* environment;  // null: unset
    Level level;
    const char* target;
    bool text;  // admitted to the text log
    bool json;  // admitted to the JSON log (configured level INFO, every target)
};

TEST(LogFilters, MatrixOfEnvironmentLevelAndTargetForEachLog) {
    const FilterCase cases[] = {
        // Unset: the program's own modules at the configured level, others at ERROR.
        {nullptr, Level::Info, "kestrune_lib::x", true, true},
        {nullptr, Level::Debug, "kestrune_lib::x", false, false},
        {nullptr, Level::Info, "kestrune", true, true},
        {nullptr, Level::Info, "json", false, true},
        {nullptr, Level::Error, "json", true, true},
        {nullptr, Level::Warn, "other", false, true},
        // A bare level covers every target; the JSON log keeps its own level.
        {"trace", Level::Trace, "other", true, false},
        {"trace", Level::Trace, "json", true, false},
        {"TRACE", Level::Info, "kestrune", true, true},
        // A target directive alone: nothing else is admitted, not even errors.
        {"kestrune_lib=debug", Level::Debug, "kestrune_lib::x", true, false},
        {"kestrune_lib=debug", Level::Error, "kestrune", false, true},
        {"kestrune_lib=debug", Level::Error, "other", false, true},
        // An invalid directive falls back to the configured level, silently.
        {"foo=verbose", Level::Info, "kestrune_lib::x", true, true},
        {"foo=verbose", Level::Debug, "kestrune_lib::x", false, false},
        {"foo=verbose", Level::Info, "other", false, true},
        {"kestrune[span]=debug", Level::Debug, "kestrune_lib::x", false, false},
        // An empty value is a list of no directives: ERROR for every target.
        {"", Level::Error, "other", true, true},
        {"", Level::Warn, "kestrune_lib::x", false, true},
        {"", Level::Info, "json", false, true},
        // The longest matching target wins; "off" silences it.
        {"info,kestrune_lib::common=OFF", Level::Error, "kestrune_lib::common::x", false, true},
        {"info,kestrune_lib::common=OFF", Level::Info, "kestrune_lib::http", true, true},
    };
    auto fs = std::make_shared<testing::MemoryLogFileSystem>();
    for (const auto& c : cases) {
        if (c.environment == nullptr) {
            unsetenv("KESTRUNE_LOG_LEVEL");
        } else {
            setenv("KESTRUNE_LOG_LEVEL", c.environment, 1);
        }
        const BuiltLogs logs = build_memory_logs(fs, Level::Info, true);
        unsetenv("KESTRUNE_LOG_LEVEL");
        const SpanVisibility admitted = logs.sink->span_visibility(c.level, c.target);
        EXPECT_EQ((admitted & kTextLogBit) != 0, c.text)
            << "text log, env=" << (c.environment ? c.environment : "<unset>") << " level=" << level_name(c.level)
            << " target=" << c.target;
        EXPECT_EQ((admitted & kJsonLogBit) != 0, c.json)
            << "JSON log, env=" << (c.environment ? c.environment : "<unset>") << " level=" << level_name(c.level)
            << " target=" << c.target;
    }
}

constexpr std::string_view kLogTarget = "kestrune_lib::common::logging::test";

TEST(LogFilters, EachLogShowsTheSpansItsFilterAdmittedAtTheirCreation) {
    unsetenv("KESTRUNE_LOG_LEVEL");
    auto fs = std::make_shared<testing::MemoryLogFileSystem>();
    // Text log: the program's modules at INFO; JSON log: everything at DEBUG.
    BuiltLogs logs = build_memory_logs(fs, Level::Debug, true);
    config::LogConfig info;
    info.level = Level::Info;
    ASSERT_TRUE(LogFilterHandle(logs.sink).replace(tracing_filter_from_config(info)).has_value());
    set_sink(logs.sink);
    const Span outer = Span::create(Level::Info, kLogTarget, "Outer", {{"id", 1}});
    const Span inner = Span::create(Level::Debug, kLogTarget, "Inner", {{"step", "b"}}, outer);
    KLOG_INFO(inner, "under both spans");
    logs.sink->flush_and_stop(std::chrono::seconds(60));
    set_sink(nullptr);

    const std::string text = fs->content("gateway.log");
    EXPECT_TRUE(text.ends_with("  INFO Outer{id=1}: under both spans\n")) << text;
    const std::string json = fs->content("gateway-json.log");
    EXPECT_NE(
        json.find(
            R"("span":{"step":"b","name":"Inner"},"spans":[{"id":1,"name":"Outer"},{"step":"b","name":"Inner"}]})"),
        std::string::npos)
        << json;
}

// One call site shared by every thread: its cached decision must follow the reload.
void log_debug_line(int thread) { KLOG_DEBUG("debug line of thread {}", thread); }

TEST(LogFilters, AReplacedFilterReachesTheNextEventOnEveryThreadAndFailsOnceTheLogsAreGone) {
    unsetenv("KESTRUNE_LOG_LEVEL");
    auto fs = std::make_shared<testing::MemoryLogFileSystem>();
    BuiltLogs logs = build_memory_logs(fs, Level::Info, false);
    set_sink(logs.sink);
    const LogFilterHandle handle(logs.sink);

    constexpr int kThreads = 4;
    std::barrier sync(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            log_debug_line(t);  // below INFO: the call site caches "off"
            sync.arrive_and_wait();
            sync.arrive_and_wait();  // the filter was replaced in between
            log_debug_line(t);
        });
    }
    sync.arrive_and_wait();
    config::LogConfig reloaded;
    reloaded.level = Level::Debug;
    EXPECT_TRUE(handle.replace(tracing_filter_from_config(reloaded)).has_value());
    sync.arrive_and_wait();
    for (auto& thread : threads) thread.join();

    logs.sink->flush_and_stop(std::chrono::seconds(60));
    std::string content = fs->content("gateway.log");
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), kThreads) << content;

    set_sink(nullptr);
    logs = BuiltLogs{};
    const auto failed = handle.replace(tracing_filter_from_config(reloaded));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "the logging facility no longer exists");
}

}  // namespace
}  // namespace kestrune::common::logging

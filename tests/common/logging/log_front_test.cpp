#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>

#include "common/logging/log.hpp"
#include "support/log_capture.hpp"

namespace log_front_test {
struct Point {
    int x;
    int y;
};
}  // namespace log_front_test

template <>
struct fmt::formatter<log_front_test::Point> {
    constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }
    auto format(const log_front_test::Point& point, fmt::format_context& context) const {
        return fmt::format_to(context.out(), "({}, {})", point.x, point.y);
    }
};

namespace kestrune::common::logging {
namespace {

using log_front_test::Point;

constexpr std::string_view kLogTarget = "kestrune_lib::common::logging::test";

class CountingSink final : public LogSink {
public:
    explicit CountingSink(Level max) : max_(max) {}
    bool enabled(Level level, std::string_view) const override {
        ++decisions;
        return level <= max_;
    }
    void write(const Event&) override { ++written; }
    Level max_;
    mutable int decisions = 0;
    int written = 0;
};

void log_debug_line() { KLOG_DEBUG("debug {}", 1); }

TEST(LogFront, CallSiteCachesItsDecisionUntilTheSinkChanges) {
    auto quiet = std::make_shared<CountingSink>(Level::Info);
    set_sink(quiet);
    for (int i = 0; i < 5; ++i) log_debug_line();
    EXPECT_EQ(quiet->decisions, 1);
    EXPECT_EQ(quiet->written, 0);

    auto verbose = std::make_shared<CountingSink>(Level::Trace);
    set_sink(verbose);
    log_debug_line();
    log_debug_line();
    EXPECT_EQ(verbose->written, 2);
    EXPECT_EQ(verbose->decisions, 1);
    set_sink(nullptr);
}

// A message without arguments skips formatting only when formatting would not change it:
// its doubled braces still read as single ones.
TEST(LogFront, AMessageWithoutArgumentsReadsAsFormatted) {
    testing::LogCapture capture;
    KLOG_INFO("plain words");
    KLOG_INFO("literal {{braces}} stay {{}}");
    KLOG_INFO("with an argument {}", "here");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0].message, "plain words");
    EXPECT_EQ(lines[1].message, "literal {braces} stay {}");
    EXPECT_EQ(lines[2].message, "with an argument here");
}

// The message text a sink gets, written after earlier bytes of its line.
template <class... Args>
std::string formatted_by_the_log(fmt::format_string<Args...> format, Args&&... args) {
    const auto stored = fmt::make_format_args(args...);
    const detail::FormatArgs formatted{format, stored};
    fmt::memory_buffer out;
    out.append(std::string_view("<earlier>"));
    detail::append_format_args(out, &formatted);
    return fmt::to_string(out);
}

// Messages read as fmt writes them, whether the log writes their fields itself ("{}" with
// text, integers, booleans, characters, types with a formatter) or hands the whole message
// to fmt (a spec, an index, a floating-point number), and when the two kinds mix.
TEST(LogFront, MessagesReadAsFmtWritesThem) {
#define EXPECT_AS_FMT(...) EXPECT_EQ(formatted_by_the_log(__VA_ARGS__), "<earlier>" + fmt::format(__VA_ARGS__))
    const std::string text = "a string";
    const char* c_text = "c text";
    EXPECT_AS_FMT("plain");
    EXPECT_AS_FMT("{}", "");
    EXPECT_AS_FMT("{} and {}", text, std::string_view("a view"));
    EXPECT_AS_FMT("{}{}{}", c_text, 'x', true);
    EXPECT_AS_FMT("ints {} {} {} {} {}", -1, 0U, std::int64_t{-9223372036854775807 - 1},
                  std::uint64_t{18446744073709551615U}, static_cast<short>(-7));
    EXPECT_AS_FMT("{{}} {} }} {{", 5);
    EXPECT_AS_FMT("{}: {}", std::chrono::milliseconds(3), Point{1, 2});
    EXPECT_AS_FMT("{:x} then {}", 255, "text");
    EXPECT_AS_FMT("{} then {:>6}", "text", 42);
    EXPECT_AS_FMT("{1} {0}", "a", "b");
    EXPECT_AS_FMT("{} {} {}", 1.5, "after a float", 2);
    EXPECT_AS_FMT("{}", static_cast<const void*>(nullptr));
#undef EXPECT_AS_FMT
}

TEST(LogFront, CarriesSpanFieldsAndTheRootSpanForCallsWithoutOne) {
    testing::LogCapture capture;
    const Span root = Span::create(Level::Info, "kestrune_lib", "", {{"tags", "r1"}});
    set_root_span(root);
    const Span connection = Span::create(Level::Info, kLogTarget, "Connection",
                                         {{"id", 7}, {"session_id", std::nullopt}}, root);
    connection.record("session_id", "s-1");
    connection.record("undeclared", 5);

    KLOG_INFO("plain");
    KLOG_INFO(connection, {{"attempt", 2}}, "Connecting to {}", "host");
    KLOG_EVENT(Level::Info, connection, {{"transport_protocol", "QUIC"}, {"observability_event", "GatewayRetry"}});
    set_root_span(Span());

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0].span, "");  // the root span has an empty name
    EXPECT_EQ(lines[1].span, ":Connection");
    EXPECT_EQ(lines[1].message, "Connecting to host");
    ASSERT_EQ(lines[1].fields.size(), 1U);
    EXPECT_EQ(lines[1].fields[0], (std::pair<std::string, std::string>{"attempt", "2"}));
    EXPECT_EQ(lines[2].target, "json");
    EXPECT_EQ(lines[2].message, "");

    const auto recorded = connection.data()->recorded_fields();
    ASSERT_EQ(recorded.size(), 2U);
    EXPECT_EQ(recorded[1].first, "session_id");
    EXPECT_EQ(std::get<std::string>(recorded[1].second), "s-1");
}

// The first line it is given waits inside the sink until released, and then writes one
// line of its own from there.
class HoldingSink final : public LogSink {
public:
    bool enabled(Level, std::string_view) const override { return true; }
    explicit HoldingSink(std::vector<std::string>& written) : messages(written) {}
    void write(const Event& event) override {
        messages.emplace_back(event.message.value_or(""));
        if (messages.size() != 1) return;
        entered.set_value();
        if (release.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return;
        KLOG_INFO("from inside the sink");
    }
    std::vector<std::string>& messages;  // outlives the sink
    std::promise<void> entered;
    std::shared_future<void> release;
};

class RecordingSink final : public LogSink {
public:
    bool enabled(Level, std::string_view) const override { return true; }
    void write(const Event& event) override { messages.emplace_back(event.message.value_or("")); }
    std::vector<std::string> messages;
};

// A sink replaced while another thread is inside it finishes that line, a line written from
// within it included, before it goes; the thread's next line reaches the new sink.
TEST(LogFront, AReplacedSinkLivesUntilTheLinesInsideItAreWritten) {
    std::vector<std::string> held_messages;
    auto holding = std::make_shared<HoldingSink>(held_messages);
    std::promise<void> release;
    holding->release = release.get_future().share();
    auto entered = holding->entered.get_future();
    const std::weak_ptr<HoldingSink> held = holding;
    set_sink(holding);
    auto fresh = std::make_shared<RecordingSink>();

    std::thread writer([] {
        KLOG_INFO("first");
        KLOG_INFO("second");
    });
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    set_sink(fresh);
    holding.reset();
    EXPECT_FALSE(held.expired());
    release.set_value();
    writer.join();

    EXPECT_TRUE(held.expired());
    EXPECT_EQ(held_messages, (std::vector<std::string>{"first", "from inside the sink"}));
    EXPECT_EQ(fresh->messages, std::vector<std::string>{"second"});
    set_sink(nullptr);
}

}  // namespace
}  // namespace kestrune::common::logging

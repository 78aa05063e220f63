#include <gtest/gtest.h>

#include <thread>

#include "common/logging/log.hpp"
#include "support/log_capture.hpp"

namespace kestrune::common::logging {
namespace {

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

}  // namespace
}  // namespace kestrune::common::logging

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/logging/log.hpp"
#include "support/log_capture.hpp"

namespace kestrune::common::logging {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "kestrune_lib::common::logging::test";
constexpr int kLines = 1000;

std::uint64_t thread_number() { return std::hash<std::thread::id>{}(std::this_thread::get_id()); }

// Logs kLines lines under its own span, moving to another thread of the pool before
// each one; the line carries the connection id and the thread it was written on.
asio::awaitable<void> connection(int id, std::atomic<bool>& stuck) {
    const Span span = Span::create(Level::Info, kLogTarget, "Connection", {{"id", id}});
    std::uint64_t previous = thread_number();
    for (int i = 0; i < kLines; ++i) {
        for (int tries = 0; thread_number() == previous; ++tries) {
            if (tries == 100000) {
                stuck = true;
                co_return;
            }
            co_await asio::post(asio::use_awaitable);
        }
        previous = thread_number();
        KLOG_INFO(span, {{"connection", id}, {"thread", previous}}, "line {}", i);
    }
}

TEST(Spans, EachCoroutineLogsUnderItsOwnSpanAcrossThreadHops) {
    testing::LogCapture capture;
    asio::io_context io(4);
    std::atomic<bool> stuck{false};
    asio::co_spawn(io, connection(1, stuck), asio::detached);
    asio::co_spawn(io, connection(2, stuck), asio::detached);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& thread : threads) thread.join();
    ASSERT_FALSE(stuck) << "a coroutine never left its thread";

    std::map<int, int> lines_of;
    std::map<int, std::set<std::uint64_t>> threads_of;
    for (const auto& line : capture.lines()) {
        const auto json = nlohmann::json::parse(line.json);
        const int id = json["connection"];
        EXPECT_EQ(json["span"]["id"], id) << line.json;
        ASSERT_EQ(json["spans"].size(), 1U);
        ++lines_of[id];
        threads_of[id].insert(json["thread"].get<std::uint64_t>());
    }
    EXPECT_EQ(lines_of, (std::map<int, int>{{1, kLines}, {2, kLines}}));
    EXPECT_GE(threads_of[1].size(), 2U);
    EXPECT_GE(threads_of[2].size(), 2U);
}

// Lines read a span's late field without a lock while another thread records it again and
// again: each line shows one whole recorded value, never a torn or freed one.
TEST(Spans, ALateFieldRecordedWhileLinesReadItShowsWholeValues) {
    testing::LogCapture capture;
    const Span span = Span::create(Level::Info, kLogTarget, "WebResources", {{"id", 1}, {"session_id", std::nullopt}});
    constexpr int kRecords = 2000;
    std::thread recorder([&] {
        for (int i = 0; i < kRecords; ++i) span.record("session_id", fmt::format("session-{:0>40}", i));
    });
    for (int i = 0; i < kRecords; ++i) KLOG_INFO(span, "line {}", i);
    recorder.join();
    KLOG_INFO(span, "last");

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRecords + 1));
    for (const auto& line : lines) {
        const auto json = nlohmann::json::parse(line.json);
        if (!json["span"].contains("session_id")) continue;  // before the first record
        const std::string value = json["span"]["session_id"];
        ASSERT_TRUE(value.size() == 48 && value.starts_with("session-")) << value;
    }
    EXPECT_EQ(nlohmann::json::parse(lines.back().json)["span"]["session_id"],
              fmt::format("session-{:0>40}", kRecords - 1));
}

// A span keeps its own copy of every text it was given and keeps its parent alive: the
// caller's strings and span handles may be gone by the time a line is written.
TEST(Spans, ASpanOwnsItsTextsAndItsParent) {
    testing::LogCapture capture;
    Span child;
    {
        std::string name = "Connection";
        std::string target(kLogTarget);
        std::string field = "peer";
        std::string value = "203.0.113.9:443, longer than a string keeps inline";
        const Span parent = Span::create(Level::Info, target, name, {{field, value}, {"id", 7}, {"ok", true}});
        child = Span::create(Level::Info, target, "Request", {{"path", std::string("/x")}, {"n", std::nullopt}},
                             parent);
        for (std::string* text : {&name, &target, &field, &value}) text->assign(text->size(), '#');
    }
    const Span copy = child;
    child = Span();
    copy.record("n", std::string(40, 'v'));
    KLOG_INFO(copy, "line");

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].span, "Connection:Request");
    const auto spans = nlohmann::json::parse(lines[0].json)["spans"];
    ASSERT_EQ(spans.size(), 2U);
    EXPECT_EQ(spans[0],
              nlohmann::json::parse(R"({"peer":"203.0.113.9:443, longer than a string keeps inline","id":7,"ok":true,)"
                                    R"("name":"Connection"})"));
    EXPECT_EQ(spans[1],
              nlohmann::json::parse(R"({"path":"/x","n":")" + std::string(40, 'v') + R"(","name":"Request"})"));
}

}  // namespace
}  // namespace kestrune::common::logging

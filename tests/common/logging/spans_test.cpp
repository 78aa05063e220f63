#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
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

}  // namespace
}  // namespace kestrune::common::logging

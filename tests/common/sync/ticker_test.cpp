#include "common/sync/ticker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "support/manual_timer.hpp"

namespace kestrune::common::sync {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

struct LimitedWaitCase {
    const char* name;
    std::optional<Duration> limit;  // from the start, the first tick having been taken at once
    Duration ends_after;            // when the wait ends
    bool tick_due;                  // what due() then says
};

class TickerLimitedWait : public ::testing::TestWithParam<LimitedWaitCase> {};

// One timer serves a period and a deadline of the caller's: the wait ends at whichever
// comes first, not a moment before, and due() tells which one it was.
TEST_P(TickerLimitedWait, EndsAtTheEarlierOfTickAndLimitAndTellsWhichItWas) {
    const auto& param = GetParam();
    ManualClock::reset();
    boost::asio::io_context io;
    const Instant start = ManualClock::now();
    CatchingUpTicker ticker(io.get_executor(), testing::manual_clock(), 10s);
    ASSERT_TRUE(ticker.due());
    ticker.taken();

    std::optional<boost::system::error_code> ended;
    const Instant limit = param.limit ? start + *param.limit : Instant::max();
    ticker.wait_no_later_than(limit)([&](boost::system::error_code ec) { ended = ec; });
    // A poll that finds nothing to run stops the context: each one starts it anew.
    ManualClock::advance(param.ends_after - 1ms);
    io.restart();
    io.poll();
    EXPECT_FALSE(ended) << param.name;
    ManualClock::advance(1ms);
    io.restart();
    io.poll();
    ASSERT_TRUE(ended) << param.name;
    EXPECT_FALSE(*ended) << param.name;
    EXPECT_EQ(ticker.due(), param.tick_due) << param.name;
}

INSTANTIATE_TEST_SUITE_P(Limits, TickerLimitedWait,
                         ::testing::Values(LimitedWaitCase{"LimitBeforeTheTick", 3s, 3s, false},
                                           LimitedWaitCase{"LimitAfterTheTick", 15s, 10s, true},
                                           LimitedWaitCase{"LimitAtTheTick", 10s, 10s, true},
                                           LimitedWaitCase{"NoLimit", std::nullopt, 10s, true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kestrune::common::sync

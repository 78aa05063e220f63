#include "common/sync/first_of.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include <gtest/gtest.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "common/sync/notify.hpp"
#include "support/run_async.hpp"

namespace kestrune::common::sync {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using kestrune::testing::run_ready;

// An operation that completes inside its own initiation with `value`, before the operations
// after it in a group have started.
auto completed_at_once(int value) {
    return asio::async_initiate<const asio::deferred_t&, void(int)>(
        [](auto handler, int given) { std::move(handler)(given); }, asio::deferred, value);
}

using Waits = FirstValues<decltype(std::declval<Notify&>().async_wait(asio::deferred)),
                          decltype(std::declval<Notify&>().async_wait(asio::deferred))>;

// How a group of two waits on `a` and `b` ended, if it did.
struct Ended {
    bool caller_cancelled = false;
    std::size_t winner = 0;
    std::optional<error_code> winner_code;
    bool on_strand = false;
};

// The winner's error code, which is what a Notify's wait gives.
std::optional<error_code> code_of(const Waits& values, std::size_t winner) {
    if (winner == 0 && values.index() == 1) return std::get<0>(std::get<1>(values));
    if (winner == 1 && values.index() == 2) return std::get<0>(std::get<2>(values));
    return std::nullopt;
}

// The winner is the first to complete, whatever its place; the loser is cancelled before the
// caller hears of the group, which it does on its own executor (a strand here), once.
TEST(FirstOf, TheFirstToCompleteWinsAndTheCallerHearsOnceTheLoserHasEnded) {
    for (const std::size_t raised : {0U, 1U}) {
        SCOPED_TRACE(raised == 0 ? "the first raised" : "the second raised");
        asio::io_context io;
        const auto strand = asio::make_strand(io);
        Notify a(io.get_executor());
        Notify b(io.get_executor());
        std::optional<Ended> ended;
        int calls = 0;
        first_of(asio::bind_executor(
                     strand,
                     [&](bool cancelled, std::size_t winner, Waits values) {
                         ++calls;
                         ended = Ended{cancelled, winner, code_of(values, winner), strand.running_in_this_thread()};
                     }),
                 a.async_wait(asio::deferred), b.async_wait(asio::deferred));
        run_ready(io);
        ASSERT_FALSE(ended) << "completed with neither raised";
        (raised == 0 ? a : b).notify();
        run_ready(io);
        ASSERT_TRUE(ended);
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(ended->caller_cancelled);
        EXPECT_EQ(ended->winner, raised);
        EXPECT_EQ(ended->winner_code, error_code{});
        EXPECT_TRUE(ended->on_strand);
        // The loser's wait was withdrawn, taking nothing: a raise of its Notify now is kept
        // for the next wait.
        Notify& loser = raised == 0 ? b : a;
        loser.notify();
        bool woken = false;
        loser.async_wait(asio::bind_executor(io, [&](error_code code) { woken = !code; }));
        run_ready(io);
        EXPECT_TRUE(woken);
    }
}

// An operation that completes while the group is still starting the others cancels them all
// the same: the group ends instead of waiting for ever on a wait started after the winner.
TEST(FirstOf, AnOperationDoneAtOnceCancelsTheOnesStartedAfterIt) {
    asio::io_context io;
    Notify never(io.get_executor());
    std::optional<std::size_t> winner;
    std::optional<int> value;
    first_of(asio::bind_executor(io,
                                 [&](bool /*cancelled*/, std::size_t won, auto values) {
                                     winner = won;
                                     if (values.index() == 1) value = std::get<0>(std::get<1>(values));
                                 }),
             completed_at_once(7), never.async_wait(asio::deferred), never.async_wait(asio::deferred));
    run_ready(io);
    ASSERT_TRUE(winner) << "the group still waits";
    EXPECT_EQ(*winner, 0U);
    EXPECT_EQ(value, 7);
}

// The caller's cancellation, of each kind, reaches every operation; the caller is told that it
// was cancelled, and hears of the group only once every operation has ended.
TEST(FirstOf, TheCallersCancellationOfAnyKindEndsEveryOperation) {
    for (const auto type :
         {asio::cancellation_type::terminal, asio::cancellation_type::partial, asio::cancellation_type::total}) {
        SCOPED_TRACE(static_cast<int>(type));
        asio::io_context io;
        Notify a(io.get_executor());
        Notify b(io.get_executor());
        asio::cancellation_signal cancel;
        std::optional<Ended> ended;
        first_of(
            asio::bind_cancellation_slot(
                cancel.slot(), asio::bind_executor(io,
                                                   [&](bool cancelled, std::size_t winner, Waits values) {
                                                       ended = Ended{cancelled, winner, code_of(values, winner), false};
                                                   })),
            a.async_wait(asio::deferred), b.async_wait(asio::deferred));
        run_ready(io);
        ASSERT_FALSE(ended);
        cancel.emit(type);
        run_ready(io);
        ASSERT_TRUE(ended) << "an operation outlived the caller's cancellation";
        EXPECT_TRUE(ended->caller_cancelled);
        EXPECT_EQ(ended->winner_code, error_code(asio::error::operation_aborted));
        // Nothing of the group waits any more: each Notify keeps its next raise.
        a.notify();
        b.notify();
        int woken = 0;
        for (Notify* notify : {&a, &b}) {
            notify->async_wait(asio::bind_executor(io, [&](error_code code) { woken += code ? 0 : 1; }));
        }
        run_ready(io);
        EXPECT_EQ(woken, 2);
    }
}

}  // namespace
}  // namespace kestrune::common::sync

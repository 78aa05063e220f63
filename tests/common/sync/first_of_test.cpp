#include "common/sync/first_of.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/sync/cancellation.hpp"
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

// Every kind of cancellation a caller may emit.
constexpr std::array kCancellationKinds{asio::cancellation_type::terminal, asio::cancellation_type::partial,
                                        asio::cancellation_type::total};

// Two waits that end only when raised or cancelled, and the caller's cancellation.
struct TwoWaits {
    asio::io_context io;
    Notify a{io.get_executor()};
    Notify b{io.get_executor()};
    asio::cancellation_signal cancel;
};

// The caller's cancellation, of each kind, reaches every operation; the caller is told that it
// was cancelled, and hears of the group only once every operation has ended.
TEST(FirstOf, TheCallersCancellationOfAnyKindEndsEveryOperation) {
    for (const auto type : kCancellationKinds) {
        SCOPED_TRACE(static_cast<int>(type));
        TwoWaits waits;
        auto& [io, a, b, cancel] = waits;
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

// Gives its place once `turns` trips through its executor's queue have passed or, given no
// turns, waits until cancelled; notes in `ended` when its body has ended, either way.
asio::awaitable<std::size_t> take_part(std::size_t place, int turns, std::shared_ptr<std::vector<bool>> ended) {
    // Its end comes when the frame lets it go, also when the body ends by a throw.
    const std::shared_ptr<void> note_end(nullptr, [ended, place](void* /*unused*/) { (*ended)[place] = true; });
    const auto executor = co_await asio::this_coro::executor;
    if (turns == 0) co_await wait_until_cancelled();
    for (int turn = 0; turn < turns; ++turn) co_await asio::post(executor, asio::use_awaitable);
    co_return place;
}

using Part = decltype(asio::co_spawn(std::declval<asio::io_context&>(),
                                     take_part(0, 0, std::shared_ptr<std::vector<bool>>()), asio::deferred));

// A part for each place, taking that place's turns, each marking its end in `ended`.
std::vector<Part> make_parts(asio::io_context& io, const std::vector<int>& turns,
                             const std::shared_ptr<std::vector<bool>>& ended) {
    std::vector<Part> parts;
    for (std::size_t place = 0; place < turns.size(); ++place) {
        parts.push_back(asio::co_spawn(io, take_part(place, turns[place], ended), asio::deferred));
    }
    return parts;
}

// Whichever place the first completion comes from wins, and a completion that comes with it
// in the same turn loses to it; every other operation has ended before the caller hears of
// the group, which it does once, on its own strand.
TEST(FirstOfRange, TheFirstToCompleteWinsAtAnyPlaceAndTheCallerHearsOnceAllHaveEnded) {
    struct Case {
        std::vector<int> turns;  // per place; none: until cancelled
        std::size_t winner;
    };
    for (const Case& c : {Case{{1}, 0}, Case{{1, 0, 0}, 0}, Case{{0, 1, 0}, 1}, Case{{0, 0, 1}, 2}, Case{{0, 3, 1}, 2},
                          Case{{0, 2, 2}, 1}}) {
        SCOPED_TRACE(::testing::PrintToString(c.turns));
        asio::io_context io;
        const auto strand = asio::make_strand(io);
        auto ended = std::make_shared<std::vector<bool>>(c.turns.size(), false);
        std::vector<Part> parts = make_parts(io, c.turns, ended);
        int calls = 0;
        std::optional<Ended> heard;
        std::optional<std::size_t> value;
        bool all_ended = false;
        first_of(
            asio::bind_executor(strand,
                                [&](bool cancelled, std::size_t winner, FirstValuesInRange<Part> values) {
                                    ++calls;
                                    heard = Ended{cancelled, winner, std::nullopt, strand.running_in_this_thread()};
                                    if (values && !std::get<0>(*values)) value = std::get<1>(*values);
                                    all_ended = std::ranges::all_of(*ended, std::identity{});
                                }),
            std::move(parts));
        run_ready(io);
        ASSERT_TRUE(heard) << "the group still waits";
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(heard->caller_cancelled);
        EXPECT_EQ(heard->winner, c.winner);
        EXPECT_EQ(value, c.winner) << "not the winner's values";
        EXPECT_TRUE(heard->on_strand);
        EXPECT_TRUE(all_ended) << "the caller heard before every operation had ended";
    }
}

// A wait on `notify` or, when `at_once`, an operation that completes inside its own start,
// before the operations after it in a range have started.
auto wait_or_done_at_once(Notify& notify, bool at_once) {
    return asio::async_initiate<const asio::deferred_t&, void(error_code)>(
        [](auto handler, Notify* waited, bool done) {
            if (done) {
                std::move(handler)(error_code{});
            } else {
                waited->async_wait(std::move(handler));
            }
        },
        asio::deferred, &notify, at_once);
}

// The operations of a range that lose to one done while they were still starting are cancelled
// all the same; of several done so, the first wins. The caller's cancellation, of any kind,
// ends every operation of a range, and the caller is told it was cancelled.
TEST(FirstOfRange, TheLosersToAnOperationDoneAtOnceAndToTheCallersCancellationEnd) {
    using Op = decltype(wait_or_done_at_once(std::declval<Notify&>(), false));
    struct Case {
        std::vector<bool> at_once;
        std::optional<asio::cancellation_type> cancel;
        std::size_t winner;  // when not cancelled
        error_code winner_code;
    };
    const error_code aborted = asio::error::operation_aborted;
    for (const Case& c :
         {Case{{false, true, false}, std::nullopt, 1, {}}, Case{{false, true, true}, std::nullopt, 1, {}},
          Case{{false, false, false}, asio::cancellation_type::terminal, 0, aborted},
          Case{{false, false}, asio::cancellation_type::partial, 0, aborted},
          Case{{false}, asio::cancellation_type::total, 0, aborted}}) {
        SCOPED_TRACE(::testing::PrintToString(c.at_once));
        SCOPED_TRACE(static_cast<int>(c.cancel.value_or(asio::cancellation_type::none)));
        asio::io_context io;
        std::vector<std::unique_ptr<Notify>> notifies;
        std::vector<Op> ops;
        for (const bool at_once : c.at_once) {
            notifies.push_back(std::make_unique<Notify>(io.get_executor()));
            ops.push_back(wait_or_done_at_once(*notifies.back(), at_once));
        }
        asio::cancellation_signal cancel;
        std::optional<Ended> ended;
        first_of(asio::bind_cancellation_slot(
                     cancel.slot(),
                     asio::bind_executor(io,
                                         [&](bool cancelled, std::size_t winner, FirstValuesInRange<Op> values) {
                                             ended = Ended{cancelled, winner, std::nullopt, false};
                                             if (values) ended->winner_code = std::get<0>(*values);
                                         })),
                 std::move(ops));
        run_ready(io);
        if (c.cancel) {
            ASSERT_FALSE(ended) << "ended before the caller's cancellation";
            cancel.emit(*c.cancel);
            run_ready(io);
        }
        ASSERT_TRUE(ended) << "an operation outlived the winner or the caller's cancellation";
        EXPECT_EQ(ended->caller_cancelled, c.cancel.has_value());
        if (!c.cancel) {
            EXPECT_EQ(ended->winner, c.winner);
        }
        EXPECT_EQ(ended->winner_code, c.winner_code);
        // Nothing of the group waits any more: each Notify keeps its next raise.
        int woken = 0;
        for (const auto& notify : notifies) {
            notify->notify();
            notify->async_wait(asio::bind_executor(io, [&](error_code code) { woken += code ? 0 : 1; }));
        }
        run_ready(io);
        EXPECT_EQ(woken, static_cast<int>(notifies.size()));
    }
}

// With nothing to wait for there is no winner: the caller hears at once, with no values.
TEST(FirstOfRange, AnEmptyRangeEndsAtOnceWithNoValues) {
    asio::io_context io;
    using Op = decltype(std::declval<Notify&>().async_wait(asio::deferred));
    std::optional<bool> had_values;
    first_of(asio::bind_executor(io, [&](bool /*cancelled*/, std::size_t /*winner*/,
                                         FirstValuesInRange<Op> values) { had_values = values.has_value(); }),
             std::vector<Op>{});
    run_ready(io);
    EXPECT_EQ(had_values, false);
}

// An all-of group's operations each run to their own end, unless a completion that the stop
// condition holds for comes, which cancels the rest (a later one it holds for changes nothing);
// the caller hears once, on its strand, after all have ended, with every one's values, the
// first to end and the one that stopped the group.
TEST(AllOfRange, EveryOneRunsToItsEndUnlessAStopCancelsTheRest) {
    struct Case {
        std::vector<int> turns;             // per place; none: until cancelled
        std::vector<std::size_t> stopping;  // the places whose values stop the group
        std::size_t first;
        std::optional<std::size_t> stopped_by;
        std::vector<bool> cancelled;  // per place
    };
    for (const Case& c :
         {Case{{2, 1, 3}, {}, 1, std::nullopt, {false, false, false}}, Case{{2, 1, 0}, {0}, 1, 0, {false, false, true}},
          Case{{0, 1, 0}, {1}, 1, 1, {true, false, true}}, Case{{1, 1, 0}, {0, 1}, 0, 0, {false, false, true}}}) {
        SCOPED_TRACE(::testing::PrintToString(c.turns));
        asio::io_context io;
        const auto strand = asio::make_strand(io);
        auto ended = std::make_shared<std::vector<bool>>(c.turns.size(), false);
        std::vector<Part> parts = make_parts(io, c.turns, ended);
        const auto stops = [&](const std::exception_ptr& failure, std::size_t place) {
            return !failure && std::ranges::find(c.stopping, place) != c.stopping.end();
        };
        int calls = 0;
        std::optional<Ended> heard;
        std::optional<std::size_t> stopped_by;
        AllValuesInRange<Part> values;
        bool all_ended = false;
        all_of(asio::bind_executor(strand,
                                   [&](bool cancelled, std::size_t first, std::optional<std::size_t> stopper,
                                       AllValuesInRange<Part> all) {
                                       ++calls;
                                       heard = Ended{cancelled, first, std::nullopt, strand.running_in_this_thread()};
                                       stopped_by = stopper;
                                       values = std::move(all);
                                       all_ended = std::ranges::all_of(*ended, std::identity{});
                                   }),
               stops, std::move(parts));
        run_ready(io);
        ASSERT_TRUE(heard) << "the group still waits";
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(heard->caller_cancelled);
        EXPECT_EQ(heard->winner, c.first);
        EXPECT_EQ(stopped_by, c.stopped_by);
        EXPECT_TRUE(heard->on_strand);
        EXPECT_TRUE(all_ended) << "the caller heard before every operation had ended";
        ASSERT_EQ(values.size(), c.turns.size());
        for (std::size_t place = 0; place < values.size(); ++place) {
            SCOPED_TRACE(place);
            ASSERT_TRUE(values[place]) << "no values";
            const auto& [failure, given] = *values[place];
            EXPECT_EQ(static_cast<bool>(failure), c.cancelled[place]);
            if (!failure) {
                EXPECT_EQ(given, place);
            }
        }
    }
}

// A few operations of any types: each one's values arrive at its place; one done while the
// others were still starting, when the condition holds for it, cancels those started after it.
TEST(AllOf, EachOnesValuesArriveAndAStopDoneAtOnceCancelsTheOnesStartedAfterIt) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "not stopped");
        asio::io_context io;
        Notify later(io.get_executor());
        using Values = AllValues<decltype(completed_at_once(0)), decltype(later.async_wait(asio::deferred))>;
        const auto stops = [&](const auto&... values) {
            if constexpr (std::is_same_v<std::tuple<std::decay_t<decltype(values)>...>, std::tuple<int>>) {
                return stop && (... && (values == 7));
            } else {
                return false;
            }
        };
        std::optional<std::optional<std::size_t>> stopped_by;
        Values values;
        all_of(asio::bind_executor(
                   io,
                   [&](bool /*cancelled*/, std::size_t /*first*/, std::optional<std::size_t> stopper, Values all) {
                       stopped_by = stopper;
                       values = std::move(all);
                   }),
               stops, completed_at_once(7), later.async_wait(asio::deferred));
        run_ready(io);
        if (!stop) {
            ASSERT_FALSE(stopped_by) << "ended before the last operation did";
            later.notify();
            run_ready(io);
        }
        ASSERT_TRUE(stopped_by) << "the group still waits";
        EXPECT_EQ(*stopped_by, stop ? std::optional<std::size_t>(0) : std::nullopt);
        ASSERT_TRUE(std::get<0>(values) && std::get<1>(values));
        EXPECT_EQ(std::get<0>(*std::get<0>(values)), 7);
        EXPECT_EQ(std::get<0>(*std::get<1>(values)), stop ? error_code(asio::error::operation_aborted) : error_code{});
    }
}

// The caller's cancellation, of each kind, reaches every operation of an all-of group, also one
// that no stop condition would cancel; the caller is told that it was cancelled, once all have
// ended.
TEST(AllOf, TheCallersCancellationOfAnyKindEndsEveryOperation) {
    for (const auto type : kCancellationKinds) {
        SCOPED_TRACE(static_cast<int>(type));
        TwoWaits waits;
        auto& [io, a, b, cancel] = waits;
        using Op = decltype(a.async_wait(asio::deferred));
        std::vector<Op> ops;
        ops.push_back(a.async_wait(asio::deferred));
        ops.push_back(b.async_wait(asio::deferred));
        int calls = 0;
        std::optional<bool> caller_cancelled;
        std::optional<std::size_t> stopped_by;
        std::vector<error_code> codes;
        all_of(asio::bind_cancellation_slot(
                   cancel.slot(),
                   asio::bind_executor(io,
                                       [&](bool cancelled, std::size_t /*first*/, std::optional<std::size_t> stopper,
                                           AllValuesInRange<Op> values) {
                                           ++calls;
                                           caller_cancelled = cancelled;
                                           stopped_by = stopper;
                                           for (const auto& value : values) {
                                               if (value) codes.push_back(std::get<0>(*value));
                                           }
                                       })),
               NoStop{}, std::move(ops));
        run_ready(io);
        ASSERT_FALSE(caller_cancelled) << "ended before the caller's cancellation";
        cancel.emit(type);
        run_ready(io);
        ASSERT_TRUE(caller_cancelled) << "an operation outlived the caller's cancellation";
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(*caller_cancelled);
        EXPECT_FALSE(stopped_by);
        const error_code aborted = asio::error::operation_aborted;
        EXPECT_EQ(codes, (std::vector<error_code>{aborted, aborted}));
    }
}

}  // namespace
}  // namespace kestrune::common::sync

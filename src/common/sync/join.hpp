#pragma once

// Running several things together until all have ended, written once over the all-of group
// of first_of.hpp (see operand.hpp for what an operation is and what it gives).
//
// The operations start together on the caller's executor. The first completion that stops
// the join (a result that `stop_when` judges a failure, or anything thrown) cancels the
// others; the join returns once every operation has ended, its coroutine frame and buffers
// gone. What the operation that stopped the join threw is rethrown; what another one threw
// once it was cancelled is dropped, and that operation has no result. A caller whose own task
// was cancelled gets boost::system::system_error(operation_aborted) instead of the results
// (unless it turned that off with `this_coro::throw_if_cancelled(false)`).

#include <cstddef>
#include <exception>
#include <optional>
#include <ranges>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/sync/cancellation.hpp"
#include "common/sync/first_of.hpp"
#include "common/sync/operand.hpp"

namespace kestrune::common::sync {

// How two operations run together ended.
template <class RA, class RB>
struct Joined {
    // Each one's result; none for one that threw once the join was stopped.
    std::optional<RA> a;
    std::optional<RB> b;
    // 0 when `a` ended first, 1 when `b` did.
    std::size_t first_to_end = 0;
    // The one whose result stopped the join; none when both ran to their own ends.
    std::optional<std::size_t> stopped_by;
};

// How a range of operations run together ended.
template <class R>
struct JoinedAll {
    // Each one's result, in the order of the range; none for one that threw once the join
    // was stopped.
    std::vector<std::optional<R>> results;
    // The place in the range of the one that ended first.
    std::size_t first_to_end = 0;
    // The place of the one whose result stopped the join; none when all ran to their own ends.
    std::optional<std::size_t> stopped_by;
};

namespace detail {

// The result of an operation from its completion values: none when it threw, and what it
// threw rethrown when it is the one that stopped the join.
template <class Op, class Values>
std::optional<result_of_t<Op>> joined_result(Values& values, bool stopped_the_join) {
    if (failed_at<Op, 0>(values) && !stopped_the_join) return std::nullopt;
    return take_at<Op, 0>(values);
}

template <class A, class B, class StopWhen>
boost::asio::awaitable<Joined<result_of_t<A>, result_of_t<B>>> join(A a, B b, StopWhen stop_when) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto completion = co_await all_of(boost::asio::use_awaitable, StopCondition<StopWhen>{std::move(stop_when)},
                                      Operand<A>::launch(std::move(a), executor),
                                      Operand<B>::launch(std::move(b), executor));
    co_await throw_if_task_cancelled();
    auto& values = std::get<3>(completion);
    Joined<result_of_t<A>, result_of_t<B>> joined;
    joined.first_to_end = std::get<1>(completion);
    joined.stopped_by = std::get<2>(completion);
    joined.a = joined_result<A>(*std::get<0>(values), joined.stopped_by == 0U);
    joined.b = joined_result<B>(*std::get<1>(values), joined.stopped_by == 1U);
    co_return joined;
}

template <class Range, class StopWhen>
boost::asio::awaitable<JoinedAll<result_of_t<std::ranges::range_value_t<Range>>>> join_all(Range ops,
                                                                                           StopWhen stop_when) {
    using Op = std::ranges::range_value_t<Range>;
    JoinedAll<result_of_t<Op>> joined;
    if (std::ranges::empty(ops)) co_return joined;
    const auto executor = co_await boost::asio::this_coro::executor;
    std::vector<Launched<Op>> launched;
    for (auto& op : ops) launched.push_back(Operand<Op>::launch(std::move(op), executor));
    auto completion = co_await all_of(boost::asio::use_awaitable, StopCondition<StopWhen>{std::move(stop_when)},
                                      std::move(launched));
    co_await throw_if_task_cancelled();
    auto& values = std::get<3>(completion);
    joined.first_to_end = std::get<1>(completion);
    joined.stopped_by = std::get<2>(completion);
    joined.results.reserve(values.size());
    for (std::size_t index = 0; index < values.size(); ++index) {
        joined.results.push_back(joined_result<Op>(*values[index], joined.stopped_by == index));
    }
    co_return joined;
}

}  // namespace detail

// Runs `a` and `b` together until both have ended; the first result that `stop_when` (called
// with either one's result) judges a failure, or anything either throws, cancels the other.
template <class A, class B, class StopWhen>
boost::asio::awaitable<Joined<result_of_t<A>, result_of_t<B>>> join(A a, B b, StopWhen stop_when) {
    return detail::join(std::move(a), std::move(b), std::move(stop_when));
}

// Runs `a` and `b` together until both have ended; only an exception cancels the other.
template <class A, class B>
boost::asio::awaitable<Joined<result_of_t<A>, result_of_t<B>>> join(A a, B b) {
    return detail::join(std::move(a), std::move(b), NoStop{});
}

// Runs a range of operations of one type together until all have ended; the first result
// that `stop_when` judges a failure, or anything one throws, cancels the others. An empty
// range ends at once.
template <std::ranges::input_range Range, class StopWhen>
boost::asio::awaitable<JoinedAll<result_of_t<std::ranges::range_value_t<Range>>>> join_all(Range ops,
                                                                                           StopWhen stop_when) {
    return detail::join_all(std::move(ops), std::move(stop_when));
}

}  // namespace kestrune::common::sync

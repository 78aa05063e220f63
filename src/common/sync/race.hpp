#pragma once

// Waiting for the first of several things, or of a range of operations of one type, written
// once over the group of first_of.hpp (see operand.hpp for what an operation is and what it
// gives).
//
// An operation that loses is cancelled, and has completed, its coroutine frame and
// buffers gone, before the wait returns. A loser that had completed already when the
// winner did (both were ready together) has its result dropped: an operation whose
// result must never be lost keeps it itself (as signals::ControlWatch::wait does). A caller
// whose wait was cancelled gets boost::system::system_error(operation_aborted) instead of a
// result, so it never mistakes the cancelled operations' results for events.
//
// `race` is a plain asynchronous operation awaited as a coroutine: the wait holds the
// group's state and the room for the winner's result, and no coroutine frame or composed
// operation of its own beside them, which a session that idles in a race for its whole life
// would otherwise pay for.

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <ranges>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "common/errors/error.hpp"
#include "common/sync/cancellation.hpp"
#include "common/sync/clock.hpp"
#include "common/sync/first_of.hpp"
#include "common/sync/operand.hpp"

namespace kestrune::common::sync {

// The operation of a range that completed first, and its result.
template <class R>
struct Winner {
    std::size_t index = 0;
    R result;
};

namespace detail {

template <class... Ops>
using RaceResult = std::variant<typename Operand<Ops>::result_type...>;

// The winner's result from the group's values: the operation at `winner` gave alternative
// winner + 1; what a coroutine threw is rethrown.
template <class... Ops, class Values, std::size_t... I>
RaceResult<Ops...> winner_of(Values& values, std::size_t winner, std::index_sequence<I...> /*unused*/) {
    using Operands = std::tuple<Ops...>;
    std::optional<RaceResult<Ops...>> result;
    const auto take_if_won = [&]<std::size_t Index>(std::integral_constant<std::size_t, Index> /*unused*/) {
        using Op = std::tuple_element_t<Index, Operands>;
        if (winner == Index) result.emplace(std::in_place_index<Index>, take_at<Op, 0>(std::get<Index + 1>(values)));
    };
    (take_if_won(std::integral_constant<std::size_t, I>{}), ...);
    return std::move(*result);
}

// The end of `race`: the winner's result, or operation_aborted when the caller's cancellation
// reached the group. It answers for the caller's handler, whose executor and cancellation
// slot the group uses.
template <class Handler, class... Ops>
struct RaceCompletion {
    Handler handler;

    using executor_type = boost::asio::associated_executor_t<Handler>;
    using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;
    [[nodiscard]] executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(handler); }
    [[nodiscard]] cancellation_slot_type get_cancellation_slot() const noexcept {
        return boost::asio::get_associated_cancellation_slot(handler);
    }

    template <class Values>
    void operator()(bool caller_cancelled, std::size_t winner, Values values) {
        std::exception_ptr failure;
        std::optional<RaceResult<Ops...>> result;
        if (caller_cancelled) {
            failure = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
        } else {
            try {
                result.emplace(winner_of<Ops...>(values, winner, std::index_sequence_for<Ops...>{}));
            } catch (...) {
                failure = std::current_exception();
            }
        }
        // A failure carries an empty result beside it, which no caller sees.
        if (!result) result.emplace();
        std::move(handler)(std::move(failure), std::move(*result));
    }
};

// Starts the group on the caller's executor. Every kind of the caller's cancellation reaches
// the operations, as it reaches a coroutine's waits.
template <class... Ops>
struct RaceInitiation {
    template <class Handler>
    void operator()(Handler handler, Ops... ops) const {
        const boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
        first_of(RaceCompletion<Handler, Ops...>{std::move(handler)},
                 Operand<Ops>::launch(std::move(ops), executor)...);
    }
};

template <class... Ops>
boost::asio::awaitable<RaceResult<Ops...>> race(Ops... ops) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(std::exception_ptr, RaceResult<Ops...>)>(
        RaceInitiation<Ops...>{}, boost::asio::use_awaitable, std::move(ops)...);
}

template <class Range>
using RangeOperand = std::ranges::range_value_t<Range>;

template <class Range>
boost::asio::awaitable<Winner<typename Operand<RangeOperand<Range>>::result_type>> race_all(Range ops) {
    using Op = RangeOperand<Range>;
    // The first of none never comes.
    if (std::ranges::empty(ops)) co_await wait_until_cancelled();
    const auto executor = co_await boost::asio::this_coro::executor;
    std::vector<Launched<Op>> launched;
    for (auto& op : ops) launched.push_back(Operand<Op>::launch(std::move(op), executor));
    auto completion = co_await first_of(boost::asio::use_awaitable, std::move(launched));
    co_await throw_if_task_cancelled();
    const std::size_t index = std::get<1>(completion);
    co_return Winner<typename Operand<Op>::result_type>{index, take_at<Op, 0>(*std::get<2>(completion))};
}

template <class Op>
boost::asio::awaitable<typename Operand<Op>::result_type> await_operation(Op op) {
    auto result = co_await Operand<Op>::await(std::move(op));
    co_await throw_if_task_cancelled();
    co_return result;
}

// The result of `with_timeout`: an operation's own Result stays one level deep; a void
// or monostate result becomes Result<void>.
template <class R>
struct TimeoutShape {
    using type = errors::Result<R>;
    static type from(R value) { return type(std::move(value)); }
};
template <>
struct TimeoutShape<std::monostate> {
    using type = errors::Result<void>;
    static type from(std::monostate /*unused*/) { return {}; }
};
template <class T>
struct TimeoutShape<std::expected<T, errors::Error>> {
    using type = errors::Result<T>;
    static type from(type value) { return value; }
};

template <class Op>
using TimeoutResult = typename TimeoutShape<typename Operand<Op>::result_type>::type;

inline std::error_code timed_out_code() {
    const boost::system::error_code code = boost::asio::error::timed_out;
    return code;
}

template <class Op>
boost::asio::awaitable<TimeoutResult<Op>> with_timeout(Op op, Duration timeout, Clock clock) {
    // The deadline takes part as a wait on a timer of this frame, not as a task of its own.
    Timer deadline(co_await boost::asio::this_coro::executor, clock);
    deadline.expires_after(timeout);
    auto raced = co_await race(std::move(op), deadline.async_wait(boost::asio::deferred));
    if (raced.index() == 1) co_return std::unexpected(errors::Error(timed_out_code()));
    co_return TimeoutShape<typename Operand<Op>::result_type>::from(std::move(std::get<0>(raced)));
}

}  // namespace detail

// The first of the operations to complete, the others cancelled: index i of the result
// holds the i-th operation's result. When several are ready together, the one whose
// completion came first wins. The first result must have a default value (the one a
// failed race carries beside its failure, which no caller sees).
template <class... Ops>
    requires(sizeof...(Ops) >= 2 && std::is_default_constructible_v<std::variant<result_of_t<Ops>...>>)
boost::asio::awaitable<std::variant<result_of_t<Ops>...>> race(Ops... ops) {
    return detail::race(std::move(ops)...);
}

// The first of a range of operations of one type to complete, with its place in the range;
// the others are cancelled. An empty range waits until the caller is cancelled.
template <std::ranges::input_range Range>
boost::asio::awaitable<Winner<result_of_t<std::ranges::range_value_t<Range>>>> race_all(Range ops) {
    return detail::race_all(std::move(ops));
}

// One operation alone, with the result it would have in a race.
template <class Op>
boost::asio::awaitable<result_of_t<Op>> await_operation(Op op) {
    return detail::await_operation(std::move(op));
}

// The operation's result, or, once `timeout` has passed on `clock`, the error `timed_out`
// (see is_timeout) with the operation cancelled; never cancelled before. An operation whose
// result is itself a Result gives that Result (its own error or the time-out); a void one
// gives Result<void>.
template <class Op>
boost::asio::awaitable<detail::TimeoutResult<Op>> with_timeout(Op op, Duration timeout, Clock clock) {
    return detail::with_timeout(std::move(op), timeout, clock);
}

// The same on the steady clock.
template <class Op>
boost::asio::awaitable<detail::TimeoutResult<Op>> with_timeout(Op op, Duration timeout) {
    return detail::with_timeout(std::move(op), timeout, Clock{});
}

// True for the error with_timeout gives when the time ran out.
[[nodiscard]] inline bool is_timeout(const errors::Error& error) {
    return error.find_code() == detail::timed_out_code();
}

}  // namespace kestrune::common::sync

#pragma once

// Waiting on two things at once, written once over Asio's parallel group.
//
// An operation is either a coroutine (`asio::awaitable<T>`, started on the caller's
// executor) or a deferred asynchronous operation (`timer.async_wait(asio::deferred)`).
// Its result, as these helpers give it:
// - a coroutine: its value (std::monostate for void); what it threw is rethrown;
// - a deferred operation: its completion values as they are (an error code is a value
//   here, never thrown): none gives std::monostate, one gives that value, more give a
//   std::tuple of them.
//
// An operation that loses is cancelled, and has completed, its coroutine frame and
// buffers gone, before the wait returns. A loser that had completed already when the
// winner did (both were ready together) has its result dropped: an operation whose
// result must never be lost keeps it itself (as signals::ControlWatch::wait does). A caller whose own task was
// cancelled gets boost::system::system_error(operation_aborted) instead of a result (unless it turned that off with
// `this_coro::throw_if_cancelled(false)`), so it never mistakes the cancelled operations' results for events.
//
// Only the caller's own executor runs the operations' completions (a deferred operation
// runs inside a coroutine spawned there); a coroutine takes
// its arguments as named values (moved in), for g++ 12 destroys a prvalue argument of a
// coroutine twice: the public functions here are plain functions that move theirs on.

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/errors/error.hpp"
#include "common/sync/cancellation.hpp"
#include "common/sync/sleep.hpp"

namespace kestrune::common::sync {

namespace detail {

template <class... Args>
struct CompletionValues {
    using type = std::tuple<std::decay_t<Args>...>;
};
template <>
struct CompletionValues<> {
    using type = std::monostate;
};
template <class Arg>
struct CompletionValues<Arg> {
    using type = std::decay_t<Arg>;
};

template <class Signature>
struct SignatureShape;
template <class R, class... Args>
struct SignatureShape<R(Args...)> {
    static constexpr std::size_t arity = sizeof...(Args);
    using values = typename CompletionValues<Args...>::type;
};

// How a deferred operation takes part in a wait: wrapped in a coroutine spawned on the
// caller's executor, so that its completion, and the cancellation the group then emits
// to the other operation, run there too (a bare I/O object's completion would run on any
// thread of the pool, beside the other operation's coroutine). Its completion values are
// its result.
template <class Op>
struct Operand {
    using Shape = SignatureShape<boost::asio::completion_signature_of_t<Op>>;
    using result_type = typename Shape::values;
    // In the group's completion: what the wrapping coroutine threw, then its value.
    static constexpr std::size_t arity = 2;

    static auto launch(Op op, const boost::asio::any_io_executor& executor) {
        return boost::asio::co_spawn(executor, await(std::move(op)), boost::asio::deferred);
    }

    template <std::size_t First, class Values>
    static result_type take(Values& values) {
        if (const std::exception_ptr& failure = std::get<First>(values)) std::rethrow_exception(failure);
        return std::move(std::get<First + 1>(values));
    }

    // The operation alone, with the same result.
    static boost::asio::awaitable<result_type> await(Op op) {
        auto values = co_await std::move(op)(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return take_values(values, std::make_index_sequence<Shape::arity>{});
    }

private:
    template <class Values, std::size_t... I>
    static result_type take_values(Values& values, std::index_sequence<I...> /*unused*/) {
        if constexpr (Shape::arity == 0) {
            return std::monostate{};
        } else if constexpr (Shape::arity == 1) {
            return std::move(std::get<0>(values));
        } else {
            return result_type(std::move(std::get<I>(values))...);
        }
    }
};

// A coroutine: spawned on the caller's executor (where it runs at once, up to its first
// wait); its value is its result and what it threw is rethrown.
template <class T>
struct Operand<boost::asio::awaitable<T>> {
    static constexpr std::size_t arity = std::is_void_v<T> ? 1 : 2;
    using result_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    static auto launch(boost::asio::awaitable<T> op, const boost::asio::any_io_executor& executor) {
        return boost::asio::co_spawn(executor, std::move(op), boost::asio::deferred);
    }

    template <std::size_t First, class Values>
    static result_type take(Values& values) {
        if (const std::exception_ptr& failure = std::get<First>(values)) std::rethrow_exception(failure);
        if constexpr (std::is_void_v<T>) {
            return std::monostate{};
        } else {
            return std::move(std::get<First + 1>(values));
        }
    }

    static boost::asio::awaitable<result_type> await(boost::asio::awaitable<T> op) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            co_return std::monostate{};
        } else {
            co_return co_await std::move(op);
        }
    }
};

template <class A, class B>
using RaceResult = std::variant<typename Operand<A>::result_type, typename Operand<B>::result_type>;

template <class A, class B>
boost::asio::awaitable<RaceResult<A, B>> race(A a, B b) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto completion = co_await boost::asio::experimental::make_parallel_group(
                          Operand<A>::launch(std::move(a), executor), Operand<B>::launch(std::move(b), executor))
                          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    co_await throw_if_task_cancelled();
    if (std::get<0>(completion)[0] == 0) {
        co_return RaceResult<A, B>(std::in_place_index<0>, Operand<A>::template take<1>(completion));
    }
    co_return RaceResult<A, B>(std::in_place_index<1>, Operand<B>::template take<1 + Operand<A>::arity>(completion));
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
boost::asio::awaitable<TimeoutResult<Op>> with_timeout(Op op, std::chrono::steady_clock::duration timeout,
                                                       Sleep sleep) {
    auto deadline = sleep_unless_cancelled(sleep, timeout);
    auto raced = co_await race(std::move(op), std::move(deadline));
    if (raced.index() == 1) co_return std::unexpected(errors::Error(timed_out_code()));
    co_return TimeoutShape<typename Operand<Op>::result_type>::from(std::move(std::get<0>(raced)));
}

}  // namespace detail

// What an operation gives as a result here (see the top of this file).
template <class Op>
using result_of_t = typename detail::Operand<Op>::result_type;

// The first of `a` and `b` to complete, the other one cancelled: index 0 of the result
// holds a's result, index 1 b's. When both are ready together, the one whose completion
// came first wins.
template <class A, class B>
boost::asio::awaitable<std::variant<result_of_t<A>, result_of_t<B>>> race(A a, B b) {
    return detail::race(std::move(a), std::move(b));
}

// One operation alone, with the result it would have in a race.
template <class Op>
boost::asio::awaitable<result_of_t<Op>> await_operation(Op op) {
    return detail::await_operation(std::move(op));
}

// The operation's result, or, once `timeout` has passed on `sleep`'s clock, the error
// `timed_out` (see is_timeout) with the operation cancelled; never cancelled before. An
// operation whose result is itself a Result gives that Result (its own error or the
// time-out); a void one gives Result<void>.
template <class Op>
boost::asio::awaitable<detail::TimeoutResult<Op>> with_timeout(Op op, std::chrono::steady_clock::duration timeout,
                                                               Sleep sleep) {
    return detail::with_timeout(std::move(op), timeout, std::move(sleep));
}

// The same on the steady clock.
template <class Op>
boost::asio::awaitable<detail::TimeoutResult<Op>> with_timeout(Op op, std::chrono::steady_clock::duration timeout) {
    Sleep sleep = steady_sleep;
    return detail::with_timeout(std::move(op), timeout, std::move(sleep));
}

// True for the error with_timeout gives when the time ran out.
[[nodiscard]] inline bool is_timeout(const errors::Error& error) {
    return error.find_code() == detail::timed_out_code();
}

}  // namespace kestrune::common::sync

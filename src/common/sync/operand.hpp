#pragma once

// How an operation takes part in a wait of `race.hpp` or `join.hpp`, written once.
//
// An operation is either a coroutine (`asio::awaitable<T>`, started on the caller's
// executor) or a deferred asynchronous operation (`timer.async_wait(asio::deferred)`).
// Its result, as these helpers give it:
// - a coroutine: its value (std::monostate for void); what it threw is rethrown;
// - a deferred operation: its completion values as they are (an error code is a value
//   here, never thrown): none gives std::monostate, one gives that value, more give a
//   std::tuple of them.
//
// Every operation runs inside a coroutine spawned on the caller's executor, so that its
// completion, and the cancellation the group then emits to the others, run there too (a
// bare I/O object's completion would run on any thread of the pool, beside the other
// operations' coroutines). A coroutine takes its arguments as named values (moved in), for
// g++ 12 destroys a prvalue argument of a coroutine twice: the public functions of these
// headers are plain functions that move theirs on.

#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrune::common::sync::detail {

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

// A value without a default, held so that a parallel group can keep it: the group makes a
// place for each operation's result before the result exists.
template <class T>
struct Held {
    std::optional<T> value;
};

template <class T>
using Stored = std::conditional_t<std::is_default_constructible_v<T>, T, Held<T>>;

template <class T>
T& open(T& value) {
    return value;
}
template <class T>
T& open(Held<T>& held) {
    return *held.value;
}
template <class T>
const T& open(const Held<T>& held) {
    return *held.value;
}

template <class T>
boost::asio::awaitable<Held<T>> hold(boost::asio::awaitable<T> op) {
    // Named first: g++ 12 destroys the result of a co_await inside an initialiser twice.
    T value = co_await std::move(op);
    Held<T> held;
    held.value.emplace(std::move(value));
    co_return held;
}

// A coroutine as a deferred operation on `executor`, completing with what it threw and, but
// for a void one, its value as Stored<T>.
template <class T>
auto spawn(boost::asio::awaitable<T> op, const boost::asio::any_io_executor& executor) {
    if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
        return boost::asio::co_spawn(executor, std::move(op), boost::asio::deferred);
    } else {
        return boost::asio::co_spawn(executor, hold(std::move(op)), boost::asio::deferred);
    }
}

// A deferred operation: its completion values are its result.
template <class Op>
struct Operand {
    using Shape = SignatureShape<boost::asio::completion_signature_of_t<Op>>;
    using result_type = typename Shape::values;

    static auto launch(Op op, const boost::asio::any_io_executor& executor) {
        return spawn(await(std::move(op)), executor);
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
    using result_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    static auto launch(boost::asio::awaitable<T> op, const boost::asio::any_io_executor& executor) {
        return spawn(std::move(op), executor);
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

template <class Op>
using Launched = decltype(Operand<Op>::launch(std::declval<Op>(), std::declval<boost::asio::any_io_executor>()));

// How many values a launched operation completes with in a parallel group: what it threw,
// then its value unless it has none.
template <class Op>
inline constexpr std::size_t kArity = 2;
template <>
inline constexpr std::size_t kArity<boost::asio::awaitable<void>> = 1;

// The result of a launched operation from the values it completed with (`failure` and, for
// a value, `stored`); what it threw is rethrown.
template <class Op, class... Stored>
typename Operand<Op>::result_type take(const std::exception_ptr& failure, Stored&... stored) {
    if (failure) std::rethrow_exception(failure);
    if constexpr (sizeof...(Stored) == 0) {
        return std::monostate{};
    } else {
        return std::move(open(stored)...);
    }
}

// The result of the operation whose completion values begin at `First` in a two-operation
// group's completion.
template <class Op, std::size_t First, class Completion>
typename Operand<Op>::result_type take_at(Completion& completion) {
    if constexpr (kArity<Op> == 1) {
        return take<Op>(std::get<First>(completion));
    } else {
        return take<Op>(std::get<First>(completion), std::get<First + 1>(completion));
    }
}

// Whether a launched operation's completion stops a join: what it threw always does, a
// result when `stop_when` says so.
template <class StopWhen, class... Stored>
bool stops(const StopWhen& stop_when, const std::exception_ptr& failure, const Stored&... stored) {
    if (failure) return true;
    if constexpr (sizeof...(Stored) == 0) {
        return stop_when(std::monostate{});
    } else {
        return stop_when(open(stored)...);
    }
}

// The parallel group's condition for a join.
template <class StopWhen>
struct StopCondition {
    StopWhen stop_when;
    template <class... Stored>
    boost::asio::cancellation_type_t operator()(const std::exception_ptr& failure, const Stored&... stored) const {
        return stops(stop_when, failure, stored...) ? boost::asio::cancellation_type::terminal
                                                    : boost::asio::cancellation_type::none;
    }
};

}  // namespace kestrune::common::sync::detail

namespace kestrune::common::sync {

// What an operation gives as a result (see the top of this file).
template <class Op>
using result_of_t = typename detail::Operand<Op>::result_type;

}  // namespace kestrune::common::sync

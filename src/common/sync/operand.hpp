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
// A coroutine runs as a task of its own, spawned on the caller's executor. A deferred
// operation takes part as it is, bound to the caller's executor: its completion, and the
// cancellation the group then emits to the others, run there (a bare I/O object's
// completion would run on any thread of the pool, beside the other operations'
// coroutines), and it costs no task, frame or spawn state of its own. A coroutine takes
// its arguments as named values (moved in), for g++ 12 destroys a prvalue argument of a
// coroutine twice: the public functions of these headers are plain functions that move
// theirs on.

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
#include <boost/asio/bind_executor.hpp>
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

// What an operation completes with in a group (first_of.hpp) is what it gives: a coroutine's
// what it threw and, but for a void one, its value as Stored<T>; a deferred operation's its
// own completion values. A spawned coroutine's first value is what it threw, so a deferred
// operation that completes with an exception_ptr first is refused: pass the coroutine.
template <class... Values>
inline constexpr bool kReportsFailure = false;
template <class... Rest>
inline constexpr bool kReportsFailure<std::exception_ptr, Rest...> = true;

template <class Signature>
struct SignatureShape;
template <class R, class... Args>
struct SignatureShape<R(Args...)> {
    static constexpr std::size_t arity = sizeof...(Args);
    using values = typename CompletionValues<Args...>::type;
    static constexpr bool reports_failure = kReportsFailure<std::decay_t<Args>...>;
};

// A value without a default, held so that a spawned coroutine can give it: co_spawn makes a
// value of the result's type to complete with when the coroutine threw.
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
    static constexpr std::size_t kArity = Shape::arity;
    static_assert(!Shape::reports_failure, "a spawned coroutine takes part as the coroutine itself");

    static auto launch(Op op, const boost::asio::any_io_executor& executor) {
        return boost::asio::bind_executor(executor, std::move(op));
    }

    // The operation alone, with the same result.
    static boost::asio::awaitable<result_type> await(Op op) {
        auto values = co_await std::move(op)(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return std::apply([](auto&... value) { return take(value...); }, values);
    }

    template <class... Values>
    static result_type take(Values&... values) {
        if constexpr (sizeof...(Values) == 0) {
            return std::monostate{};
        } else if constexpr (sizeof...(Values) == 1) {
            return std::move(values...);
        } else {
            return result_type(std::move(values)...);
        }
    }

    template <class... Values>
    static bool failed(const Values&... /*unused*/) {
        return false;
    }
};

// A coroutine: spawned on the caller's executor (where it runs at once, up to its first
// wait); its value is its result and what it threw is rethrown.
template <class T>
struct Operand<boost::asio::awaitable<T>> {
    using result_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    static constexpr std::size_t kArity = std::is_void_v<T> ? 1 : 2;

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

    // Its result from the values it completed with; what it threw is rethrown.
    template <class... Stored>
    static result_type take(const std::exception_ptr& failure, Stored&... stored) {
        if (failure) std::rethrow_exception(failure);
        if constexpr (sizeof...(Stored) == 0) {
            return std::monostate{};
        } else {
            return std::move(open(stored)...);
        }
    }

    template <class... Stored>
    static bool failed(const std::exception_ptr& failure, const Stored&... /*unused*/) {
        return static_cast<bool>(failure);
    }
};

template <class Op>
inline constexpr std::size_t kArity = Operand<Op>::kArity;

template <class Op>
using Launched = decltype(Operand<Op>::launch(std::declval<Op>(), std::declval<boost::asio::any_io_executor>()));

template <class Op, std::size_t First, class Completion, std::size_t... I>
typename Operand<Op>::result_type take_values(Completion& completion, std::index_sequence<I...> /*unused*/) {
    return Operand<Op>::take(std::get<First + I>(completion)...);
}

// The result of the operation whose completion values begin at `First` in a tuple (a group
// gives each operation's values as a tuple of their own); what it threw is rethrown.
template <class Op, std::size_t First, class Completion>
typename Operand<Op>::result_type take_at(Completion& completion) {
    return take_values<Op, First>(completion, std::make_index_sequence<kArity<Op>>{});
}

template <class Op, std::size_t First, class Completion, std::size_t... I>
bool failed_values(const Completion& completion, std::index_sequence<I...> /*unused*/) {
    return Operand<Op>::failed(std::get<First + I>(completion)...);
}

// Whether the operation whose completion values begin at `First` threw.
template <class Op, std::size_t First, class Completion>
bool failed_at(const Completion& completion) {
    return failed_values<Op, First>(completion, std::make_index_sequence<kArity<Op>>{});
}

// Whether an operation's completion stops a join: what it threw always does, a result when
// `stop_when` says so. The values tell the kinds apart (see kReportsFailure).
template <class StopWhen, class... Values>
bool stops(const StopWhen& stop_when, const Values&... values) {
    if constexpr (kReportsFailure<Values...>) {
        return [&](const std::exception_ptr& failure, const auto&... stored) {
            if (failure) return true;
            if constexpr (sizeof...(stored) == 0) {
                return static_cast<bool>(stop_when(std::monostate{}));
            } else {
                return static_cast<bool>(stop_when(open(stored)...));
            }
        }(values...);
    } else if constexpr (sizeof...(Values) == 0) {
        return stop_when(std::monostate{});
    } else if constexpr (sizeof...(Values) == 1) {
        return stop_when(values...);
    } else {
        return stop_when(std::tuple<Values...>(values...));
    }
}

// The all-of group's stop condition for a join.
template <class StopWhen>
struct StopCondition {
    StopWhen stop_when;
    template <class... Values>
    bool operator()(const Values&... values) const {
        return stops(stop_when, values...);
    }
};

}  // namespace kestrune::common::sync::detail

namespace kestrune::common::sync {

// What an operation gives as a result (see the top of this file).
template <class Op>
using result_of_t = typename detail::Operand<Op>::result_type;

}  // namespace kestrune::common::sync

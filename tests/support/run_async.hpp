#pragma once

// Drives a coroutine to its end on a test's io_context, one handler at a time, and
// gives its result (or rethrows what it threw). Other work left on the context stays
// queued for the test to run afterwards. Fails the test instead of hanging when the
// context runs out of work before the coroutine ends.

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace kestrune::testing {

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> coroutine) {
    co_return co_await std::move(coroutine);
}
}  // namespace detail

template <class T>
T run_async(boost::asio::io_context& io, boost::asio::awaitable<T> coroutine) {
    // A future needs a default-constructible value: other results travel in an optional.
    if constexpr (!std::is_void_v<T> && !std::is_default_constructible_v<T>) {
        return std::move(*run_async(io, detail::as_optional(std::move(coroutine))));
    } else {
        auto future = boost::asio::co_spawn(io, std::move(coroutine), boost::asio::use_future);
        io.restart();
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (io.run_one() == 0) throw std::logic_error("run_async: the coroutine can never finish");
        }
        return future.get();
    }
}

// Races `operation` against an event that is ready at once, the way a wait over several
// events abandons the ones that lose. True when the operation was cancelled unfinished.
template <class T>
boost::asio::awaitable<bool> abandon(boost::asio::awaitable<T> operation) {
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    const auto outcome = co_await asio::experimental::make_parallel_group(
                             asio::co_spawn(executor, std::move(operation), asio::deferred),
                             asio::post(executor, asio::deferred))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return std::get<0>(outcome)[0] == 1 && std::get<1>(outcome) != nullptr;
}

// Runs handlers, waiting for I/O, until `done` holds; false when `limit` of real time (5 s
// unless given) passes first. For tests whose events come from real sockets, or whose work
// is long enough that a loaded machine needs more than the usual bound.
template <class Done>
bool run_until(boost::asio::io_context& io, Done done,
               std::chrono::steady_clock::duration limit = std::chrono::seconds(5)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        io.run_one_for(std::chrono::milliseconds(10));
        io.restart();
    }
    return true;
}

// Runs every handler that is ready now, without waiting for anything (a context that
// ran out of work earlier is restarted first).
inline void run_ready(boost::asio::io_context& io) {
    io.restart();
    io.poll();
}

}  // namespace kestrune::testing

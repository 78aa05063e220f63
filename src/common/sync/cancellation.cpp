/*
 * Parks a coroutine on a timer set to the end of time, so that in practice only cancellation
 * resumes it.
 */
#include "common/sync/cancellation.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrune::common::sync {

boost::asio::awaitable<void> wait_until_cancelled() {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    std::chrono::steady_clock::time_point::max());
    // use_awaitable turns the aborted wait's error code into an exception.
    co_await never.async_wait(boost::asio::use_awaitable);
}

}  // namespace kestrune::common::sync

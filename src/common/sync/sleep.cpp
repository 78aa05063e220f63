#include "common/sync/sleep.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrune::common::sync {

boost::asio::awaitable<void> steady_sleep(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<bool> sleep_unless_cancelled(Sleep sleep, std::chrono::steady_clock::duration duration) {
    using Function = boost::asio::awaitable<void> (*)(std::chrono::steady_clock::duration);
    const Function* target = sleep.target<Function>();
    if (target == nullptr || *target != &steady_sleep) {
        co_await sleep(duration);
        co_return true;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    const auto [code] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !code;
}

}  // namespace kestrune::common::sync

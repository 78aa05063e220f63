/*
 * Waits out a duration as a coroutine or with a callback, taking a shorter path on the steady
 * clock. Both call_after and sleep_unless_cancelled ask is_steady first: for steady_sleep itself
 * they wait on a timer directly, otherwise they run the given Sleep. The callback runs only when
 * the wait ended without an error.
 */
#include "common/sync/sleep.hpp"

#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/sync/call_after.hpp"

namespace kestrune::common::sync {

boost::asio::awaitable<void> steady_sleep(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace {

bool is_steady(const Sleep& sleep) {
    using Function = boost::asio::awaitable<void> (*)(std::chrono::steady_clock::duration);
    // target() gives null unless the stored callable has exactly this pointer type, so a lambda
    // that wraps steady_sleep takes the general path.
    const Function* target = sleep.target<Function>();
    return target != nullptr && *target == &steady_sleep;
}

}  // namespace

void call_after(const boost::asio::any_io_executor& executor, const Sleep& sleep,
                std::chrono::steady_clock::duration duration, boost::asio::cancellation_slot stop,
                std::function<void()> on_expiry) {
    if (is_steady(sleep)) {
        // The timer belongs to its own wait and goes with the wait's handler.
        auto timer = std::make_shared<boost::asio::steady_timer>(executor, duration);
        // Taken before the capture below empties `timer`; the timer object itself does not move.
        auto& waited = *timer;
        waited.async_wait(boost::asio::bind_cancellation_slot(
            stop, [timer = std::move(timer), stop,
                   on_expiry = std::move(on_expiry)](const boost::system::error_code& code) mutable {
                // The timer goes with this handler: nothing may reach it through the slot.
                stop.clear();
                if (!code) on_expiry();
            }));
        return;
    }
    // The wait may still use `sleep` after this returns, so the caller keeps it alive until then.
    boost::asio::co_spawn(executor, sleep(duration),
                          boost::asio::bind_cancellation_slot(stop, [stop, on_expiry = std::move(on_expiry)](
                                                                        const std::exception_ptr& failure) mutable {
                              stop.clear();
                              // Whatever the Sleep threw, its cancellation included, ends here
                              // unreported.
                              if (!failure) on_expiry();
                          }));
}

boost::asio::awaitable<bool> sleep_unless_cancelled(Sleep sleep, std::chrono::steady_clock::duration duration) {
    if (!is_steady(sleep)) {
        // `sleep` is held by value, so it outlives this wait.
        co_await sleep(duration);
        co_return true;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    const auto [code] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !code;
}

}  // namespace kestrune::common::sync

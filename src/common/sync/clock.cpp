/*
 * Puts one timer over two kinds of clock: waits_ is set only for a Clock with a source, and takes
 * each operation when present, leaving the steady timer the rest. Both sleeps wait once on a Timer
 * made on the calling coroutine's executor.
 */
#include "common/sync/clock.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrune::common::sync {

// steady_ is built even when waits_ is used, because get_executor answers from it.
Timer::Timer(const executor_type& executor, Clock clock)
    : clock_(clock), steady_(executor), waits_(clock.source_ == nullptr ? nullptr : clock.source_->timer(executor)) {}

Instant Timer::expiry() const { return waits_ ? waits_->expiry() : steady_.expiry(); }

std::size_t Timer::expires_at(Instant expiry) {
    return waits_ ? waits_->expires_at(expiry) : steady_.expires_at(expiry);
}

std::size_t Timer::expires_after(Duration after) {
    if (!waits_) return steady_.expires_after(after);
    // Saturating, as the steady timer's own: a wait "for ever" ends at the end of time.
    const Instant now = clock_.now();
    // Compares before adding, as the sum could overflow: with now 10 ticks short of the maximum,
    // 25 gives the maximum.
    const Instant expiry = after > Instant::max() - now ? Instant::max() : now + after;
    return waits_->expires_at(expiry);
}

std::size_t Timer::cancel() { return waits_ ? waits_->cancel() : steady_.cancel(); }

boost::asio::awaitable<void> sleep(Clock clock, Duration duration) {
    Timer timer(co_await boost::asio::this_coro::executor, clock);
    timer.expires_after(duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<bool> sleep_unless_cancelled(Clock clock, Duration duration) {
    if (!clock.is_steady()) {
        co_await sleep(clock, duration);
        co_return true;
    }
    Timer timer(co_await boost::asio::this_coro::executor, clock);
    timer.expires_after(duration);
    // as_tuple hands back the error code as a value, so cancellation of this wait gives false
    // instead of throwing.
    const auto [code] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !code;
}

}  // namespace kestrune::common::sync

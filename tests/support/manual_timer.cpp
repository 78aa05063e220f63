#include "support/manual_timer.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrune::testing {

namespace {

ManualClock::time_point g_now{};
std::vector<ManualTimer*>& timers() {
    static std::vector<ManualTimer*> all;
    return all;
}

}  // namespace

ManualClock::time_point ManualClock::now() noexcept { return g_now; }

void ManualClock::advance(duration by) {
    g_now += by;
    // A fired handler may create or destroy timers only when it runs, after this loop.
    for (ManualTimer* timer : std::vector<ManualTimer*>(timers())) {
        if (timer->pending_ && timer->expiry_ <= g_now) timer->fire({});
    }
}

void ManualClock::reset() noexcept { g_now = time_point{}; }

void ManualTimer::enroll() { timers().push_back(this); }

ManualTimer::~ManualTimer() {
    release_slot();
    auto& all = timers();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

std::size_t ManualTimer::expires_at(time_point expiry) {
    const std::size_t cancelled = cancel();
    expiry_ = expiry;
    return cancelled;
}

std::size_t ManualTimer::cancel() {
    if (!pending_) return 0;
    fire(boost::asio::error::operation_aborted);
    return 1;
}

void ManualTimer::start_wait(Handler handler) {
    if (pending_) fire(boost::asio::error::operation_aborted);  // one wait at a time here
    pending_.swap(handler);  // (this Asio's move assignment of the handler type recurses)
    if (expiry_ <= g_now) {
        complete({});
        return;
    }
    auto slot = boost::asio::get_associated_cancellation_slot(pending_);
    // The slot's owner clears it once the wait has completed; the handler must not.
    if (slot.is_connected()) {
        slot.assign([this](boost::asio::cancellation_type) {
            if (pending_) complete(boost::asio::error::operation_aborted);
        });
    }
}

void ManualTimer::release_slot() {
    if (!pending_) return;
    auto slot = boost::asio::get_associated_cancellation_slot(pending_);
    if (slot.is_connected()) slot.clear();
}

void ManualTimer::fire(boost::system::error_code ec) {
    release_slot();
    complete(ec);
}

void ManualTimer::complete(boost::system::error_code ec) {
    Handler handler = std::move(pending_);
    boost::asio::post(executor_, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

std::size_t ManualTimer::waits_pending() {
    return static_cast<std::size_t>(
        std::count_if(timers().begin(), timers().end(), [](const ManualTimer* t) { return t->waiting(); }));
}

boost::asio::awaitable<void> manual_sleep(std::chrono::steady_clock::duration duration) {
    ManualTimer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace kestrune::testing

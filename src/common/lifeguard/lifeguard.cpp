#include "common/lifeguard/lifeguard.hpp"

#include <functional>
#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/sync/notify.hpp"

namespace kestrune::common::lifeguard {

namespace asio = boost::asio;

namespace detail {

struct LifeSpan {
    std::mutex mutex;
    bool dead = false;
    // Each wakes one waiting task; called once, outside the lock, when the guard goes.
    std::list<std::function<void()>> waiters;
};

}  // namespace detail

// The one owner shared by every copy of a guard; its destruction ends the life span.
class LifeSpanGuard::Owner {
public:
    Owner() : life_span_(std::make_shared<detail::LifeSpan>()) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() {
        std::list<std::function<void()>> waiters;
        {
            const std::lock_guard lock(life_span_->mutex);
            life_span_->dead = true;
            waiters.swap(life_span_->waiters);
        }
        for (const auto& wake : waiters) wake();
    }
    [[nodiscard]] const std::shared_ptr<detail::LifeSpan>& life_span() const { return life_span_; }

private:
    std::shared_ptr<detail::LifeSpan> life_span_;
};

LifeSpanGuard::LifeSpanGuard() : owner_(std::make_shared<Owner>()) {}

LifeSpanGuard::~LifeSpanGuard() = default;

LifeSpanWatch LifeSpanGuard::watch() const { return LifeSpanWatch(owner_->life_span()); }

bool LifeSpanWatch::is_dead() const {
    const std::lock_guard lock(life_span_->mutex);
    return life_span_->dead;
}

namespace {

// Takes a waiter off the list when its wait ends for any reason (a cancelled wait
// included), unless the guard's end already emptied the list.
class Listing {
public:
    Listing(std::shared_ptr<detail::LifeSpan> life_span, std::list<std::function<void()>>::iterator position)
        : life_span_(std::move(life_span)), position_(position) {}
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing() {
        const std::lock_guard lock(life_span_->mutex);
        if (!life_span_->dead) life_span_->waiters.erase(position_);
    }

private:
    std::shared_ptr<detail::LifeSpan> life_span_;
    std::list<std::function<void()>>::iterator position_;
};

asio::awaitable<void> wait_dead(std::shared_ptr<detail::LifeSpan> life_span) {
    {
        const std::lock_guard lock(life_span->mutex);
        if (life_span->dead) co_return;
    }
    auto notify = std::make_shared<sync::Notify>(co_await asio::this_coro::executor);
    std::list<std::function<void()>>::iterator position;
    {
        const std::lock_guard lock(life_span->mutex);
        if (life_span->dead) co_return;
        position = life_span->waiters.insert(life_span->waiters.end(), [notify] { notify->notify(); });
    }
    const Listing listing(life_span, position);
    for (;;) {
        co_await notify->wait();
        const std::lock_guard lock(life_span->mutex);
        if (life_span->dead) co_return;
    }
}

}  // namespace

asio::awaitable<void> LifeSpanWatch::dead() const { return wait_dead(life_span_); }

// A channel that nobody sends on: closing it ends every receive, pending or later.
struct LifeSpanListener::State {
    explicit State(asio::any_io_executor executor) : channel(std::move(executor)) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    std::list<std::function<void()>>::iterator position;
};

LifeSpanListener::LifeSpanListener(const LifeSpanWatch& watch, asio::any_io_executor executor)
    : life_span_(watch.life_span_), state_(std::make_shared<State>(std::move(executor))) {
    const std::lock_guard lock(life_span_->mutex);
    if (life_span_->dead) {
        state_->channel.close();
        return;
    }
    state_->position = life_span_->waiters.insert(life_span_->waiters.end(),
                                                  [state = state_] { state->channel.close(); });
}

LifeSpanListener::~LifeSpanListener() {
    const std::lock_guard lock(life_span_->mutex);
    if (!life_span_->dead) life_span_->waiters.erase(state_->position);
}

void LifeSpanListener::start_wait(Handler handler) {
    // The channel needs a completion executor that can promise never to block, which the
    // type-erased handler cannot: it completes on the listener's executor, keeping the
    // handler's cancellation slot.
    const auto slot = asio::get_associated_cancellation_slot(handler);
    state_->channel.async_receive(asio::bind_cancellation_slot(
        slot, asio::bind_executor(state_->channel.get_executor(),
                                  [handler = std::move(handler)](boost::system::error_code code) mutable {
                                      // Said as the other waits of this program say it.
                                      if (code == asio::experimental::error::channel_closed) code = {};
                                      if (code == asio::experimental::error::channel_cancelled)
                                          code = asio::error::operation_aborted;
                                      std::move(handler)(code);
                                  })));
}

}  // namespace kestrune::common::lifeguard

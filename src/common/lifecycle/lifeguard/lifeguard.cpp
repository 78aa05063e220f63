#include "common/lifecycle/lifeguard/lifeguard.hpp"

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

// Each wakes one waiting task; called once, outside the lock, when what it waits for happens.
using Waiters = std::list<std::function<void()>>;

struct LifeSpan {
    std::mutex mutex;
    bool dead = false;
    // Waiting for the guard's end.
    Waiters waiters;
    std::size_t watches = 0;
    // Waiting for the guard's end and then its last watch's: no watch is made once the
    // guard is gone, so that end is final.
    Waiters gone_waiters;
};

// One watch (and its copies) counted among the life span's watches while it lives.
struct WatchPresence {
    explicit WatchPresence(std::shared_ptr<LifeSpan> span) : life_span(std::move(span)) {
        const std::lock_guard lock(life_span->mutex);
        ++life_span->watches;
    }
    WatchPresence(const WatchPresence&) = delete;
    WatchPresence& operator=(const WatchPresence&) = delete;
    ~WatchPresence() {
        Waiters waiters;
        {
            const std::lock_guard lock(life_span->mutex);
            if (--life_span->watches == 0 && life_span->dead) waiters.swap(life_span->gone_waiters);
        }
        for (const auto& wake : waiters) wake();
    }
    std::shared_ptr<LifeSpan> life_span;
};

}  // namespace detail

// The one owner shared by every copy of a guard; its destruction ends the life span.
class LifeSpanGuard::Owner {
public:
    Owner() : life_span_(std::make_shared<detail::LifeSpan>()) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() {
        detail::Waiters waiters;
        {
            const std::lock_guard lock(life_span_->mutex);
            life_span_->dead = true;
            waiters.swap(life_span_->waiters);
            if (life_span_->watches == 0) waiters.splice(waiters.end(), life_span_->gone_waiters);
        }
        for (const auto& wake : waiters) wake();
    }
    [[nodiscard]] const std::shared_ptr<detail::LifeSpan>& life_span() const { return life_span_; }

private:
    std::shared_ptr<detail::LifeSpan> life_span_;
};

LifeSpanGuard::LifeSpanGuard() : owner_(std::make_shared<Owner>()) {}

LifeSpanGuard::~LifeSpanGuard() = default;

LifeSpanWatch LifeSpanGuard::watch() const {
    return LifeSpanWatch(std::make_shared<detail::WatchPresence>(owner_->life_span()));
}

WatchesGone LifeSpanGuard::watches_gone() const { return WatchesGone(owner_->life_span()); }

bool LifeSpanWatch::is_dead() const {
    const auto& life_span = presence_->life_span;
    const std::lock_guard lock(life_span->mutex);
    return life_span->dead;
}

std::size_t WatchesGone::left() const {
    const std::lock_guard lock(life_span_->mutex);
    return life_span_->watches;
}

namespace {

// Takes a waiter off its list when its wait ends for any reason (a cancelled wait
// included), unless the awaited end already emptied the list.
class Listing {
public:
    Listing(std::shared_ptr<detail::LifeSpan> life_span, detail::Waiters& waiters, detail::Waiters::iterator position,
            bool (*ended)(const detail::LifeSpan&))
        : life_span_(std::move(life_span)), waiters_(&waiters), position_(position), ended_(ended) {}
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing() {
        const std::lock_guard lock(life_span_->mutex);
        if (!ended_(*life_span_)) waiters_->erase(position_);
    }

private:
    std::shared_ptr<detail::LifeSpan> life_span_;
    detail::Waiters* waiters_;
    detail::Waiters::iterator position_;
    bool (*ended_)(const detail::LifeSpan&);
};

// Waits on `waiters` until `ended` holds; the side that makes it hold empties the list and
// wakes every waiter.
asio::awaitable<void> wait_until(std::shared_ptr<detail::LifeSpan> life_span, detail::Waiters detail::LifeSpan::*list,
                                 bool (*ended)(const detail::LifeSpan&)) {
    {
        const std::lock_guard lock(life_span->mutex);
        if (ended(*life_span)) co_return;
    }
    auto notify = std::make_shared<sync::Notify>(co_await asio::this_coro::executor);
    detail::Waiters::iterator position;
    {
        const std::lock_guard lock(life_span->mutex);
        if (ended(*life_span)) co_return;
        position = ((*life_span).*list).insert(((*life_span).*list).end(), [notify] { notify->notify(); });
    }
    const Listing listing(life_span, (*life_span).*list, position, ended);
    for (;;) {
        co_await notify->wait();
        const std::lock_guard lock(life_span->mutex);
        if (ended(*life_span)) co_return;
    }
}

bool guard_gone(const detail::LifeSpan& life_span) { return life_span.dead; }
bool no_watch_left(const detail::LifeSpan& life_span) { return life_span.dead && life_span.watches == 0; }

}  // namespace

asio::awaitable<void> LifeSpanWatch::dead() const {
    return wait_until(presence_->life_span, &detail::LifeSpan::waiters, guard_gone);
}

asio::awaitable<void> WatchesGone::wait() const {
    return wait_until(life_span_, &detail::LifeSpan::gone_waiters, no_watch_left);
}

// A channel that nobody sends on: closing it ends every receive, pending or later.
struct LifeSpanListener::State {
    explicit State(asio::any_io_executor executor) : channel(std::move(executor)) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
    detail::Waiters::iterator position;
};

LifeSpanListener::LifeSpanListener(const LifeSpanWatch& watch, asio::any_io_executor executor)
    : life_span_(watch.presence_->life_span), state_(std::make_shared<State>(std::move(executor))) {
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

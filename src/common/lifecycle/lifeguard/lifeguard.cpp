#include "common/lifecycle/lifeguard/lifeguard.hpp"

#include <functional>
#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/sync/notify.hpp"

namespace kestrune::common::lifeguard {

namespace asio = boost::asio;

namespace detail {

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

LifeSpanListener::LifeSpanListener(const LifeSpanWatch& watch, asio::any_io_executor executor)
    : executor_(std::move(executor)),
      life_span_(watch.presence_->life_span),
      end_(std::make_shared<sync::Notify>(executor_)) {
    const std::lock_guard lock(life_span_->mutex);
    if (life_span_->dead) {
        end_->close();
        return;
    }
    position_ = life_span_->waiters.insert(life_span_->waiters.end(), [end = end_] { end->close(); });
}

LifeSpanListener::~LifeSpanListener() {
    const std::lock_guard lock(life_span_->mutex);
    if (!life_span_->dead) life_span_->waiters.erase(position_);
    // A wait still pending ends with operation_aborted as the Notify goes.
}

}  // namespace kestrune::common::lifeguard

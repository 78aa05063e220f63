#include "common/lifeguard/lifeguard.hpp"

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
    std::list<std::shared_ptr<sync::Notify>> waiters;
};

}  // namespace detail

// The one owner shared by every copy of a guard; its destruction ends the life span.
class LifeSpanGuard::Owner {
public:
    Owner() : life_span_(std::make_shared<detail::LifeSpan>()) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() {
        std::list<std::shared_ptr<sync::Notify>> waiters;
        {
            const std::lock_guard lock(life_span_->mutex);
            life_span_->dead = true;
            waiters.swap(life_span_->waiters);
        }
        for (const auto& waiter : waiters) waiter->notify();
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
    Listing(std::shared_ptr<detail::LifeSpan> life_span, std::list<std::shared_ptr<sync::Notify>>::iterator position)
        : life_span_(std::move(life_span)), position_(position) {}
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing() {
        const std::lock_guard lock(life_span_->mutex);
        if (!life_span_->dead) life_span_->waiters.erase(position_);
    }

private:
    std::shared_ptr<detail::LifeSpan> life_span_;
    std::list<std::shared_ptr<sync::Notify>>::iterator position_;
};

asio::awaitable<void> wait_dead(std::shared_ptr<detail::LifeSpan> life_span) {
    {
        const std::lock_guard lock(life_span->mutex);
        if (life_span->dead) co_return;
    }
    auto notify = std::make_shared<sync::Notify>(co_await asio::this_coro::executor);
    std::list<std::shared_ptr<sync::Notify>>::iterator position;
    {
        const std::lock_guard lock(life_span->mutex);
        if (life_span->dead) co_return;
        position = life_span->waiters.insert(life_span->waiters.end(), notify);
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

}  // namespace kestrune::common::lifeguard

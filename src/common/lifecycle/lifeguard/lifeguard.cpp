#include "common/lifecycle/lifeguard/lifeguard.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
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

// The listener's pending waits, shared with the guard's end, which may come on any thread,
// and with the waits' cancellation handlers. A wait is completed by a post to the listener's
// executor, never inside the call that ends it.
struct LifeSpanListener::State {
    explicit State(asio::any_io_executor executor_value) : executor(std::move(executor_value)) {}

    struct Waiting {
        std::uint64_t id;
        Handler handler;
        // The listener's executor, kept busy while the wait is pending, as for any other
        // operation of the context.
        asio::any_io_executor work;
    };

    // Ends `handler` with `code`; its cancellation slot is let go first, on the executor the
    // wait's owner emits on.
    void complete(Handler handler, boost::system::error_code code) const {
        asio::post(executor, [handler = std::move(handler), code]() mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            std::move(handler)(code);
        });
    }

    // Ends every pending wait with `code`; once the guard is gone (`guard_gone`), later
    // waits end at once.
    void end_all(boost::system::error_code code, bool guard_gone) {
        std::list<Waiting> ended;
        {
            const std::lock_guard lock(mutex);
            if (guard_gone) dead = true;
            ended.swap(waiting);
        }
        // Each wait's work is let go with `ended`, after its completion was posted.
        for (auto& wait : ended) complete(std::move(wait.handler), code);
    }

    asio::any_io_executor executor;
    std::mutex mutex;
    // Under `mutex`:
    bool dead = false;
    std::list<Waiting> waiting;
    std::uint64_t next_id = 0;
    // Where the guard's end finds this listener (under the life span's mutex).
    detail::Waiters::iterator position;
};

// A cancelled wait ends with operation_aborted, unless an end took it first.
struct LifeSpanListener::CancelWait {
    std::shared_ptr<State> state;
    std::uint64_t id;

    void operator()(asio::cancellation_type /*type*/) const {
        std::optional<Handler> taken;
        asio::any_io_executor work;  // released once the completion is posted
        {
            const std::lock_guard lock(state->mutex);
            const auto found = std::find_if(state->waiting.begin(), state->waiting.end(),
                                            [this](const State::Waiting& wait) { return wait.id == id; });
            if (found == state->waiting.end()) return;
            taken.emplace(std::move(found->handler));
            work = std::move(found->work);
            state->waiting.erase(found);
        }
        state->complete(std::move(*taken), asio::error::operation_aborted);
    }
};

LifeSpanListener::LifeSpanListener(const LifeSpanWatch& watch, asio::any_io_executor executor)
    : life_span_(watch.presence_->life_span), state_(std::make_shared<State>(std::move(executor))) {
    const std::lock_guard lock(life_span_->mutex);
    if (life_span_->dead) {
        state_->dead = true;
        return;
    }
    state_->position = life_span_->waiters.insert(life_span_->waiters.end(),
                                                  [state = state_] { state->end_all({}, true); });
}

LifeSpanListener::~LifeSpanListener() {
    {
        const std::lock_guard lock(life_span_->mutex);
        if (!life_span_->dead) life_span_->waiters.erase(state_->position);
    }
    // A wait still pending has lost what it waited on.
    state_->end_all(asio::error::operation_aborted, false);
}

void LifeSpanListener::start_wait(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(state_->mutex);
    if (state_->dead) {
        lock.unlock();
        state_->complete(std::move(handler), {});
        return;
    }
    const std::uint64_t id = state_->next_id++;
    // Before the wait is listed: from then on an end on another thread may complete it.
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{state_, id});
    state_->waiting.push_back(State::Waiting{
        id, std::move(handler), asio::prefer(state_->executor, asio::execution::outstanding_work.tracked)});
}

}  // namespace kestrune::common::lifeguard

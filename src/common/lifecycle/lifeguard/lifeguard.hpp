#pragma once

// Ties the life of connection tasks to the service that accepted them. The service
// keeps a `LifeSpanGuard`; each connection task gets a `LifeSpanWatch` and waits for
// `dead()` beside its own work. When the last copy of the guard is destroyed, every
// waiting watch wakes at once, and later waits complete at once. The other way round, the
// service learns from `WatchesGone` when every watch has been destroyed, that is when the
// tasks it woke have finished.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/system/error_code.hpp>

#include "common/sync/notify.hpp"

namespace kestrune::common::lifeguard {

namespace detail {
struct LifeSpan;
struct WatchPresence;
// Each wakes one waiting task; called once, outside the lock, when what it waits for happens.
using Waiters = std::list<std::function<void()>>;
}  // namespace detail

class LifeSpanWatch;
class WatchesGone;

class LifeSpanGuard {
public:
    LifeSpanGuard();
    // Copies count as one owner: the watches wake when the last copy goes.
    LifeSpanGuard(const LifeSpanGuard&) = default;
    LifeSpanGuard& operator=(const LifeSpanGuard&) = default;
    LifeSpanGuard(LifeSpanGuard&&) noexcept = default;
    LifeSpanGuard& operator=(LifeSpanGuard&&) noexcept = default;
    ~LifeSpanGuard();

    // A new watch on this guard; any number, from any thread.
    [[nodiscard]] LifeSpanWatch watch() const;

    // The end of this guard's watches; it outlives the guard.
    [[nodiscard]] WatchesGone watches_gone() const;

private:
    class Owner;
    std::shared_ptr<Owner> owner_;
};

class LifeSpanWatch {
public:
    // Completes once every copy of the guard has been destroyed (at once if that has
    // already happened). Cancelling the wait leaves the watch usable: `dead()` can be
    // awaited again. The wait keeps what it needs alive, so the watch itself may go
    // before the wait ends.
    [[nodiscard]] boost::asio::awaitable<void> dead() const;

    // True once the guard is gone.
    [[nodiscard]] bool is_dead() const;

private:
    friend class LifeSpanGuard;
    friend class LifeSpanListener;
    explicit LifeSpanWatch(std::shared_ptr<detail::WatchPresence> presence) : presence_(std::move(presence)) {}
    // Shared by copies of one watch: the watch counts as present while any copy lives.
    std::shared_ptr<detail::WatchPresence> presence_;
};

class WatchesGone {
public:
    // Completes once the guard is gone and none of its watches is left (at once if that
    // has already happened). Cancelling the wait leaves the handle usable.
    [[nodiscard]] boost::asio::awaitable<void> wait() const;

    // The watches alive now.
    [[nodiscard]] std::size_t left() const;

private:
    friend class LifeSpanGuard;
    explicit WatchesGone(std::shared_ptr<detail::LifeSpan> life_span) : life_span_(std::move(life_span)) {}
    std::shared_ptr<detail::LifeSpan> life_span_;
};

// A task's standing wait on the guard's end, for a task that waits for it beside each of
// many short operations (a connection beside each request): it registers once, and each
// wait is a plain asynchronous operation whose cancellation completes it with
// operation_aborted as a value, so abandoning a wait costs neither a registration nor an
// exception. Once the guard is gone every wait, pending or later, completes with no
// error. Waits may overlap; they complete on their handler's executor, the listener's when
// the handler has none. A wait still pending when the listener goes ends with
// operation_aborted.
class LifeSpanListener {
public:
    LifeSpanListener(const LifeSpanWatch& watch, boost::asio::any_io_executor executor);
    ~LifeSpanListener();
    LifeSpanListener(const LifeSpanListener&) = delete;
    LifeSpanListener& operator=(const LifeSpanListener&) = delete;

    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                auto executor = boost::asio::get_associated_executor(handler, executor_);
                end_->async_wait(boost::asio::bind_executor(std::move(executor), std::move(handler)));
            },
            token);
    }

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<detail::LifeSpan> life_span_;
    // Closed by the guard's end, which may come on any thread and holds it as long as it runs.
    std::shared_ptr<sync::Notify> end_;
    // Where the guard's end finds this listener (under the life span's mutex).
    detail::Waiters::iterator position_;
};

}  // namespace kestrune::common::lifeguard

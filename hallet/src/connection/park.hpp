#pragma once

// How the async layer's operations wait: each tries under its owner's lock (an endpoint's or
// a connection's) and either completes or parks in a `WaiterList` of that owner, still under
// the lock, so no wake-up between the try and the parking is lost. Whoever changes the state
// (mostly a driver) takes the parked operations out under the lock and resumes them after
// releasing it; a resumed operation posts itself to its caller's executor and tries again.
// Data is taken only by a try that completes the operation, so an operation abandoned while
// parked (its cancellation slot emitted) is simply unparked and loses nothing; one abandoned
// between a wake and its next try finds the cancellation under the lock and takes nothing.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>

#include "hallet/runtime/run_chain.hpp"

namespace hallet::connection {

class WaiterList;

// One parked operation, as its owner sees it (fields under the owner's lock).
class Parked {
public:
    virtual ~Parked() = default;
    // Called after the owner's lock was released: the operation tries again on its executor.
    virtual void resume() = 0;
    // Under the owner's lock: the next try completes the operation as cancelled (its object
    // is going away).
    virtual void cancel_locked() = 0;

private:
    friend class WaiterList;
    WaiterList* parked_on_ = nullptr;

protected:
    [[nodiscard]] bool is_parked() const noexcept { return parked_on_ != nullptr; }
    void unpark();
};

// Parked operations to resume once the owner's lock is released. A lock wakes one or two
// waiters at most almost always (the reader and the writer of a relayed stream), so they
// stay in the record itself rather than in storage allocated for every driver run.
using Wakeups = boost::container::small_vector<std::shared_ptr<Parked>, 2>;

// The operations waiting for one condition of an owner; used under the owner's lock.
class WaiterList {
public:
    WaiterList() = default;
    WaiterList(const WaiterList&) = delete;
    WaiterList& operator=(const WaiterList&) = delete;
    // A moved list takes its parked operations along: they unpark from where it is now.
    WaiterList(WaiterList&& other) noexcept;
    // The list's own waiters are forgotten, as when it is destroyed.
    WaiterList& operator=(WaiterList&& other) noexcept;
    ~WaiterList();

    void park(std::shared_ptr<Parked> waiter);
    // Moves every waiter into `out`.
    void wake_all(Wakeups& out);
    // The same, each marked cancelled: for waiters whose stream handle is released.
    void cancel_all(Wakeups& out);
    [[nodiscard]] bool empty() const noexcept { return waiters_.empty(); }

private:
    friend class Parked;
    void remove(const Parked* waiter) noexcept;
    std::vector<std::shared_ptr<Parked>> waiters_;
};

// What one try gives: the result, or the list to park on.
template <class R>
struct Attempt {
    std::optional<R> result;
    WaiterList* park_on = nullptr;

    static Attempt done(R value) { return Attempt{std::optional<R>(std::move(value)), nullptr}; }
    static Attempt wait(WaiterList& list) { return Attempt{std::nullopt, &list}; }
};

// The owner: a `mutex`, a `Deferred` record (with `wakeups`) of what is to be done once the
// lock is released, and `after_unlock(Deferred&&)`, which does it. The handler is kept as its
// own type, in the operation's one allocation (a type-erased one would take another).
template <class Owner, class R, class Try, class Handler>
class Operation final : public Parked, public std::enable_shared_from_this<Operation<Owner, R, Try, Handler>> {
public:
    Operation(std::shared_ptr<Owner> owner, Try attempt, Handler handler, boost::asio::any_io_executor executor)
        : owner_(std::move(owner)),
          try_(std::move(attempt)),
          handler_(std::move(handler)),
          executor_(std::move(executor)) {}

    void start() {
        auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
        if (slot.is_connected()) {
            slot.template emplace<CancelHandler>(this->weak_from_this());
        }
        run(true);
    }

    // Dispatched: woken by a driver (after its lock was released), the operation goes on at
    // once on the driver's thread. Deferring it until the driver's run is over let the loop
    // hand it to another thread, which costs a wake-up and a cache's worth of state on every
    // relayed chunk; posting it always did.
    void resume() override {
        boost::asio::dispatch(executor_, [self = this->shared_from_this()] { self->run(false); });
    }
    void cancel_locked() override { cancelled_ = true; }

private:
    struct CancelHandler {
        std::weak_ptr<Operation> op;
        void operator()(boost::asio::cancellation_type_t type) const {
            if (type == boost::asio::cancellation_type::none) return;
            if (auto self = op.lock()) self->cancel();
        }
    };

    void run(bool initiating) {
        std::optional<R> result;
        bool aborted = false;
        {
            typename Owner::Deferred deferred;
            {
                std::lock_guard lock(owner_->mutex);
                if (cancelled_) {
                    aborted = true;
                } else {
                    Attempt<R> attempt = try_(deferred);
                    if (attempt.result) {
                        result = std::move(attempt.result);
                    } else {
                        attempt.park_on->park(this->shared_from_this());
                    }
                }
            }
            owner_->after_unlock(std::move(deferred));
        }
        if (!aborted && !result) return;
        if (initiating) {
            // A handler is never called from inside its initiating function.
            boost::asio::post(executor_, [self = this->shared_from_this(), aborted, r = std::move(result)]() mutable {
                self->complete(aborted, std::move(r));
            });
        } else {
            complete(aborted, std::move(result));
        }
    }

    void cancel() {
        bool unparked = false;
        {
            std::lock_guard lock(owner_->mutex);
            if (is_parked()) {
                unpark();
                unparked = true;
            } else {
                cancelled_ = true;  // woken already: the next try completes it as cancelled
            }
        }
        if (unparked) {
            boost::asio::post(executor_, [self = this->shared_from_this()] { self->complete(true, std::nullopt); });
        }
    }

    void complete(bool aborted, std::optional<R> result) {
        if (!handler_) return;
        auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
        if (slot.is_connected()) slot.clear();
        Handler handler = std::move(*handler_);
        handler_.reset();
        if (aborted) {
            std::move(handler)(boost::asio::error::operation_aborted, std::nullopt);
        } else {
            std::move(handler)(boost::system::error_code{}, std::move(result));
        }
    }

    std::shared_ptr<Owner> owner_;
    Try try_;
    std::optional<Handler> handler_;  // none once called
    boost::asio::any_io_executor executor_;
    bool cancelled_ = false;  // under the owner's lock
};

// Starts an operation whose try is `attempt(Owner::Deferred&)` -> `Attempt<R>`, run under
// `owner->mutex`; completes with (error_code, optional<R>): operation_aborted and none when
// cancelled, else no error and the result.
template <class R, class Owner, class Try, class Token>
auto async_attempt(std::shared_ptr<Owner> owner, boost::asio::any_io_executor fallback, Try attempt, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<R>)>(
        [](auto handler, std::shared_ptr<Owner> op_owner, boost::asio::any_io_executor op_fallback, Try op_try) {
            boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler, op_fallback);
            using Op = Operation<Owner, R, Try, std::decay_t<decltype(handler)>>;
            // A relay parks a read or a write on almost every chunk: the operation takes its
            // block from those the thread's event loop recycles rather than from the heap.
            auto op = std::allocate_shared<Op>(boost::asio::recycling_allocator<Op>(), std::move(op_owner),
                                               std::move(op_try), std::move(handler), std::move(executor));
            op->start();
        },
        token, std::move(owner), std::move(fallback), std::move(attempt));
}

// One try of an operation, without waiting: its result, or none when it would park (a try
// that would park takes nothing). The non-waiting form of an operation, and the first step
// of its waiting forms.
template <class R, class Owner, class Try>
std::optional<R> try_now(Owner& owner, Try& attempt) {
    std::optional<R> ready;
    typename Owner::Deferred deferred;
    {
        std::lock_guard lock(owner.mutex);
        Attempt<R> now = attempt(deferred);
        if (now.result) ready = std::move(now.result);
    }
    owner.after_unlock(std::move(deferred));
    return ready;
}

// The awaitable form for operations that take what is there or hand over what fits (reads,
// writes, accepts, waits for a state): a try that completes at once returns without a round
// trip through the executor, so a task handling a burst of ready data (a relay reading a
// window of chunks from one connection and writing them to another, an echo sending
// datagrams back) runs through it before the driver it kicks builds full packets, in
// batches, for all of it; a round trip per write would let the driver send each chunk
// alone, in a datagram or two of its own. A writer with more than the window parks once
// the stream takes nothing, which lets the driver run. Only a try that would park starts the
// operation above, which tries again; a try that waits takes nothing, so the extra try
// changes nothing.
template <class R, class Owner, class Try>
boost::asio::awaitable<R> take_or_park(std::shared_ptr<Owner> owner, Try attempt) {
    std::optional<R> ready = try_now<R>(*owner, attempt);
    if (ready) co_return std::move(*ready);
    auto executor = co_await boost::asio::this_coro::executor;
    auto result = co_await async_attempt<R>(std::move(owner), std::move(executor), std::move(attempt),
                                            boost::asio::use_awaitable);
    co_return std::move(*result);
}

// An awaitable that completes at once with `value`: what an operation written as a plain
// function returning `take_or_park`'s awaitable (so that its caller's wait holds one frame
// fewer) gives when it fails before trying.
template <class R>
boost::asio::awaitable<R> completed(R value) {
    co_return value;
}

// A driver's coalesced kick: any number of kicks before the driver runs make one run on the
// driver's strand. The owner holds it; a run keeps the owner alive. A kick from a handler of
// the loop that has a run chain open (runtime/run_chain.hpp: every driver run and socket
// wake-up opens one) runs on that thread right after the handler's work, so a relayed packet
// goes from the socket to the other leg's send on one thread; other kicks, those past the
// chain's bound, and a driver's kick of itself from its own run (it stopped at a limit, and
// yields to the loop) are queued to the strand.
class DriverKick {
public:
    explicit DriverKick(const boost::asio::any_io_executor& executor) : strand_(boost::asio::make_strand(executor)) {}

    // Runs `Run{}(owner)` soon unless a run is pending already; nothing when the owner is gone
    // or the kick was stopped. `Run` holds no state: a chained run is kept as a plain pointer.
    template <class Owner, class Run>
    void operator()(const std::weak_ptr<Owner>& weak, Run /*run*/) {
        static_assert(std::is_empty_v<Run> && std::is_default_constructible_v<Run>);
        if (stopped_.load(std::memory_order_acquire)) return;
        if (pending_.exchange(true, std::memory_order_acq_rel)) return;
        auto owner = weak.lock();
        if (!owner) return;
        if (running_here_ != this && runtime::RunChain::add(this, owner, &DriverKick::start<Owner, Run>)) return;
        start<Owner, Run>(this, std::move(owner), false);
    }

    // No run is posted any more: the executor's context is shutting down.
    void stop() { stopped_.store(true, std::memory_order_release); }

private:
    // `now`: dispatched, so that a strand no other thread holds runs the driver at once on
    // this thread. Else deferred: a kick from a thread of the loop runs on that thread once
    // its current handler is over. The strand's own calls, because the generic ones first ask
    // the type-erased executor whether it may block, an answer that costs an allocation per
    // kick.
    template <class Owner, class Run>
    static void start(void* target, std::shared_ptr<void> erased, bool now) {
        auto* self = static_cast<DriverKick*>(target);
        auto body = [self, owner = std::static_pointer_cast<Owner>(std::move(erased))] {
            self->pending_.store(false, std::memory_order_release);
            runtime::RunChain::Scope chain;
            {
                RunningHere here(self);
                Run{}(*owner);
            }
            chain.run();
        };
        if (now) {
            self->strand_.dispatch(std::move(body), std::allocator<void>());
        } else {
            self->strand_.defer(std::move(body), std::allocator<void>());
        }
    }

    // The kick whose driver runs on this thread now, if any.
    static inline thread_local const DriverKick* running_here_ = nullptr;

    // Marks a driver's run, so that its kicks of itself go to the loop. The outer mark comes
    // back even when the run throws: one left behind would send this driver's kicks from later
    // handlers on this thread to the loop as if they were its own.
    class RunningHere {
    public:
        explicit RunningHere(const DriverKick* kick) : outer_(std::exchange(running_here_, kick)) {}
        RunningHere(const RunningHere&) = delete;
        RunningHere& operator=(const RunningHere&) = delete;
        ~RunningHere() { running_here_ = outer_; }

    private:
        const DriverKick* outer_;
    };

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::atomic<bool> pending_{false};
    std::atomic<bool> stopped_{false};
};

// What wakes an owner's driver from elsewhere (a socket, a timer, a channel): its kick, as
// long as the owner lives.
template <class Owner>
auto kicker(std::weak_ptr<Owner> weak) {
    return [weak = std::move(weak)] {
        if (auto owner = weak.lock()) owner->kick();
    };
}

// Resumes what was woken under a lock, now that it is released.
inline void resume_all(Wakeups& wakeups) {
    for (auto& waiter : wakeups) waiter->resume();
    wakeups.clear();
}

// The owner's lock for an operation's body or a driver's step; what the body deferred
// (`deferred`) is done once the lock is released.
template <class Owner>
class Locked {
public:
    explicit Locked(Owner& owner) : owner_(owner), lock_(owner.mutex) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() {
        lock_.unlock();
        owner_.after_unlock(std::move(deferred));
    }

    typename Owner::Deferred deferred;

private:
    Owner& owner_;
    std::unique_lock<std::mutex> lock_;
};

}  // namespace hallet::connection

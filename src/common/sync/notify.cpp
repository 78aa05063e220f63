#include "common/sync/notify.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrune::common::sync {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The I/O context an executor runs its work on, seen through the strands this program makes:
// none for another kind of executor.
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
    if (const auto* plain = executor.target<asio::io_context::executor_type>()) return &plain->context();
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
        return &strand->get_inner_executor().context();
    }
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
        return io_context_of(strand->get_inner_executor());
    }
    return nullptr;
}

// A pending wait's handler executor, which keeps its context busy while the wait is pending,
// as any other operation of the context does. The handler's executor preferring tracked work
// would be a new executor, made on the heap for a strand's, for every pending wait: an I/O
// context's work is counted by a tracked executor of the context itself (a pair of words)
// beside a copy of the handler's executor, which shares its target.
class WaitExecutor {
public:
    explicit WaitExecutor(const asio::any_io_executor& executor) {
        if (asio::io_context* io = io_context_of(executor)) {
            executor_ = executor;
            io_work_.emplace(asio::prefer(io->get_executor(), asio::execution::outstanding_work.tracked));
        } else {
            executor_ = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        }
    }

    [[nodiscard]] const asio::any_io_executor& executor() const { return executor_; }

private:
    using IoWork = std::decay_t<decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                                      asio::execution::outstanding_work.tracked))>;
    asio::any_io_executor executor_;
    std::optional<IoWork> io_work_;
};

}  // namespace

// Lock order: the registry's mutex, then a Notify's.
struct Notify::Impl {
    struct Waiter {
        std::uint64_t id = 0;
        asio::any_completion_handler<void(error_code)> handler;
        WaitExecutor work;

        Waiter(std::uint64_t id_value, asio::any_completion_handler<void(error_code)> handler_value,
               WaitExecutor work_value)
            : id(id_value), handler(std::move(handler_value)), work(std::move(work_value)) {}
        Waiter(Waiter&&) noexcept = default;
        // Taking a waiter out of the middle of the list moves the ones behind it. This Asio's
        // move assignment of the handler type wraps its source again instead of taking it, so
        // the handler is moved by construction and a swap.
        Waiter& operator=(Waiter&& other) noexcept {
            id = other.id;
            asio::any_completion_handler<void(error_code)>(std::move(other.handler)).swap(handler);
            work = std::move(other.work);
            return *this;
        }
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;
        ~Waiter() = default;

        // Runs the handler on its own executor, never inline.
        void complete(error_code code) && {
            const WaitExecutor executor = std::move(work);
            asio::post(executor.executor(),
                       [handler = std::move(handler), code]() mutable { std::move(handler)(code); });
        }
    };

    // The Notify objects of one execution context that its shutdown has not detached yet;
    // shared with them, so that one destroyed after the context still finds it.
    struct Registry {
        std::mutex mutex;
        bool shut_down = false;
        std::list<Impl*> attached;
    };

    std::mutex mutex;
    bool pending = false;
    bool closed = false;
    // The context has shut down: nothing is posted to it any more. Written under both
    // mutexes.
    bool detached = false;
    std::uint64_t last_id = 0;
    // One task waits at a time, so this rarely holds two: a vector, which allocates nothing
    // before the first wait and room for one waiter then, where a deque takes its map and a
    // half-kilobyte block as it is made (an idle relayed session holds a dozen of these).
    std::vector<Waiter> waiters;
    std::shared_ptr<Registry> registry;
    std::list<Impl*>::iterator position;  // in the registry while attached

    // Detaches from the context. The waits still pending are handed back, to be destroyed
    // outside every lock: their tasks' frames may own other Notify objects.
    void detach(std::vector<Waiter>& abandoned) {
        const std::lock_guard lock(mutex);
        detached = true;
        std::ranges::move(waiters, std::back_inserter(abandoned));
        waiters.clear();
    }
};

namespace {

using Waiter = Notify::Impl::Waiter;
using Registry = Notify::Impl::Registry;

// One per execution context. Its shutdown, which comes before the context's scheduler
// goes, detaches every Notify made for the context, so that none posts to the context
// or touches it afterwards.
class NotifyService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit NotifyService(asio::execution_context& context)
        : asio::execution_context::service(context), registry_(std::make_shared<Registry>()) {}

    [[nodiscard]] const std::shared_ptr<Registry>& registry() const { return registry_; }

private:
    void shutdown() override {
        std::vector<Waiter> abandoned;
        {
            const std::lock_guard lock(registry_->mutex);
            registry_->shut_down = true;
            for (auto* impl : registry_->attached) impl->detach(abandoned);
            registry_->attached.clear();
        }
        abandoned.clear();
    }

    std::shared_ptr<Registry> registry_;
};

asio::execution_context::id NotifyService::id;

// Per-operation cancellation of one wait: completes it with operation_aborted unless a
// raise completed it first.
struct CancelWait {
    std::weak_ptr<Notify::Impl> notify;
    std::uint64_t id;

    void operator()(asio::cancellation_type_t type) const {
        constexpr auto kHonoured = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                                   asio::cancellation_type::total;
        if ((type & kHonoured) == asio::cancellation_type::none) return;
        const auto impl = notify.lock();
        if (!impl) return;
        const std::lock_guard lock(impl->mutex);
        const auto found = std::ranges::find(impl->waiters, id, &Waiter::id);
        if (found == impl->waiters.end()) return;
        Waiter waiter = std::move(*found);
        impl->waiters.erase(found);
        std::move(waiter).complete(asio::error::operation_aborted);
    }
};

}  // namespace

void Notify::start_wait(const std::shared_ptr<Impl>& impl, Handler handler, const asio::any_io_executor& executor,
                        asio::cancellation_slot slot) {
    const std::lock_guard lock(impl->mutex);
    // Only a context that still runs handlers starts a wait: after its shutdown the wait
    // is dropped, as the shutdown would have dropped it.
    if (impl->detached) return;
    Waiter waiter{++impl->last_id, std::move(handler), WaitExecutor(executor)};
    if (impl->pending || impl->closed) {
        impl->pending = false;
        std::move(waiter).complete({});
        return;
    }
    if (slot.is_connected()) slot.emplace<CancelWait>(std::weak_ptr<Impl>(impl), waiter.id);
    impl->waiters.push_back(std::move(waiter));
}

Notify::Notify(const asio::any_io_executor& executor) : impl_(std::make_shared<Impl>()) {
    auto& context = asio::query(executor, asio::execution::context_as<asio::execution_context&>);
    impl_->registry = asio::use_service<NotifyService>(context).registry();
    const std::lock_guard lock(impl_->registry->mutex);
    if (impl_->registry->shut_down) {
        impl_->detached = true;
        return;
    }
    impl_->position = impl_->registry->attached.insert(impl_->registry->attached.end(), impl_.get());
}

Notify::~Notify() {
    {
        const std::lock_guard lock(impl_->registry->mutex);
        if (!impl_->detached) impl_->registry->attached.erase(impl_->position);
    }
    // A wait can still be pending only while attached: it is told that it ended.
    const std::lock_guard lock(impl_->mutex);
    for (auto& waiter : impl_->waiters) std::move(waiter).complete(asio::error::operation_aborted);
    impl_->waiters.clear();
}

void Notify::notify() {
    const std::lock_guard lock(impl_->mutex);
    if (impl_->waiters.empty()) {
        impl_->pending = true;
        return;
    }
    Waiter waiter = std::move(impl_->waiters.front());
    impl_->waiters.erase(impl_->waiters.begin());
    // Posted under the lock: the context's shutdown, which takes it to detach this
    // Notify, cannot come between the take and the post.
    std::move(waiter).complete({});
}

void Notify::close() {
    const std::lock_guard lock(impl_->mutex);
    impl_->closed = true;
    // Posted under the lock, as a raise's.
    for (auto& waiter : impl_->waiters) std::move(waiter).complete({});
    impl_->waiters.clear();
}

asio::awaitable<void> Notify::wait() {
    // A cancelled wait completes with operation_aborted, which the handler throws here.
    // (The initiation captures a plain pointer: g++ 12 may destroy a temporary of a co_await
    // expression twice.)
    co_await async_wait(asio::use_awaitable);
}

}  // namespace kestrune::common::sync

/*
 * Runs coroutines as tasks whose results an owner collects, one at a time with select or all
 * together with join_all. spawn gives each task its own strand and lists it in the shared
 * RegistryState; when the coroutine finishes, on_task_end records the outcome, queues a listed
 * task as ready and wakes whoever waits. The outcome and the lists are guarded by the registry's
 * mutex, while the cancellation signal and its flags belong to the task's strand. A running task
 * holds both states by shared pointer, so it can outlive the registry.
 */
#include "common/task_registry/task_registry.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/logging/log.hpp"
#include "common/sync/notify.hpp"

namespace kestrune::common::task_registry {

namespace {
constexpr std::string_view kLogTarget = "kestrune_lib::common::task_registry";
}

namespace asio = boost::asio;
using errors::Error;
using errors::Result;

namespace detail {

enum class Outcome { Running, Completed, Panicked, Cancelled };

struct TaskState {
    explicit TaskState(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}

    // Runs the coroutine, its end handler and the abort requests one after another; a
    // cancellation_signal is not thread-safe, so it needs this.
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<void> value;  // where a typed registry's task stores its value

    // Touched only on the task's strand.
    asio::cancellation_signal signal;
    // Once set, request_abort leaves the signal alone.
    bool ended = false;
    // Lets on_task_end tell a failure that follows an abort from one of the task's own.
    bool abort_emitted = false;

    // Guarded by the registry's mutex.
    Outcome outcome = Outcome::Running;
    std::optional<std::string> panic_text;  // none when the thrown object had no text
    bool listed = false;                    // still held by the registry
    // The task's own place in RegistryState::tasks, so that select can erase it from the middle
    // without a search. Valid only while listed is true.
    std::list<std::shared_ptr<TaskState>>::iterator position;
    std::shared_ptr<sync::Notify> joiner;  // the pending join_task_timeout, if any
};

// Each task in ready is also still in tasks: finishing adds it to ready, and it leaves both lists
// when it is collected or the registry is destroyed. len() therefore counts finished tasks that
// nobody has collected yet.
struct RegistryState {
    std::mutex mutex;
    std::list<std::shared_ptr<TaskState>> tasks;   // oldest first
    std::deque<std::shared_ptr<TaskState>> ready;  // finished, in the order they finished
    std::shared_ptr<sync::Notify> selector;        // wakes the owner's select_task
};

}  // namespace detail

namespace {

using detail::Outcome;
using detail::RegistryState;
using detail::TaskState;

std::error_code cancellation_error() {
    const boost::system::error_code code = asio::error::operation_aborted;
    return code;
}

std::string demangle(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && readable != nullptr) ? readable : name;
    // The demangler allocates with malloc, so the buffer goes back through free, which accepts the
    // null pointer of a failed call.
    std::free(readable);  // NOLINT: memory handed out by the demangler
    return out;
}

// The text of what a task threw: what() for a standard exception; otherwise none,
// and the thrown type goes to the standard error output.
std::optional<std::string> describe_panic(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        // Gives the type of the exception being handled, so it has to be called inside the
        // handler.
        const std::type_info* type = abi::__cxa_current_exception_type();
        fmt::print(stderr, "task panicked with an exception of type '{}'\n",
                   type != nullptr ? demangle(type->name()) : std::string("<unknown>"));
        std::fflush(stderr);
        return std::nullopt;
    }
}

// Runs on the task's strand, once, right after the task's coroutine has finished.
void on_task_end(const std::shared_ptr<RegistryState>& registry, const std::shared_ptr<TaskState>& task,
                 const std::exception_ptr& failure) {
    task->ended = true;
    Outcome outcome = Outcome::Completed;
    std::optional<std::string> text;
    if (failure) {
        // After an emitted abort, whatever the task throws counts as its cancellation. A task that
        // still finishes normally has no failure and stays Completed.
        if (task->abort_emitted) {
            outcome = Outcome::Cancelled;
        } else {
            outcome = Outcome::Panicked;
            text = describe_panic(failure);
        }
    }
    // Copied under the lock and notified after it is released, so a woken waiter does not run into
    // a mutex still held here.
    std::shared_ptr<sync::Notify> selector;
    std::shared_ptr<sync::Notify> joiner;
    {
        const std::lock_guard lock(registry->mutex);
        task->outcome = outcome;
        task->panic_text = std::move(text);
        // A task already taken by join_all, or let go by the registry's destructor, must not enter
        // ready: select would erase it through a position that is no longer valid.
        if (task->listed) {
            registry->ready.push_back(task);
            selector = registry->selector;
        }
        joiner = task->joiner;
    }
    if (selector) selector->notify();
    if (joiner) joiner->notify();
    // The task's cancellation signal is still referenced while the coroutine machinery
    // unwinds after this call; the state is let go only after that.
    asio::post(task->strand, [task] {});
}

void request_abort(const std::shared_ptr<TaskState>& task) {
    // Going through the strand keeps the check of ended from racing with on_task_end and the
    // signal from firing in the middle of a step of the coroutine. Terminal is the kind of
    // cancellation that a spawned coroutine lets through by default.
    asio::post(task->strand, [task] {
        if (task->ended) return;
        task->abort_emitted = true;
        task->signal.emit(asio::cancellation_type::terminal);
    });
}

// Reads the task without the mutex. That holds because select takes it from ready under the lock,
// after its final outcome has been written.
Result<void> selection_result(const TaskState& task) {
    switch (task.outcome) {
        case Outcome::Completed:
            return {};
        case Outcome::Panicked:
            return std::unexpected(
                Error(fmt::format("Panic error: {}", task.panic_text.value_or("[N/A (see stderr)]")))
                    .context("Join failure on task selection"));
        case Outcome::Cancelled:
        case Outcome::Running:
            break;
    }
    return std::unexpected(Error(cancellation_error()).context("Join failure on task selection"));
}

// Called with the registry's mutex held. Unlike selection_result, it leaves the text of the thrown
// exception out of the error.
Result<void> join_result(const TaskState& task) {
    switch (task.outcome) {
        case Outcome::Completed:
            return {};
        case Outcome::Panicked:
            return std::unexpected(Error("task panicked").context("Task completed with a join error"));
        case Outcome::Cancelled:
        case Outcome::Running:
            break;
    }
    return std::unexpected(Error(cancellation_error()).context("Task completed with a join error"));
}

// Clears a task's joiner when its join ends, however it ends.
class JoinerListing {
public:
    JoinerListing(std::shared_ptr<RegistryState> registry, std::shared_ptr<TaskState> task)
        : registry_(std::move(registry)), task_(std::move(task)) {}
    JoinerListing(const JoinerListing&) = delete;
    JoinerListing& operator=(const JoinerListing&) = delete;
    // Takes the mutex itself, so a JoinerListing must not be destroyed while the same thread holds
    // that lock; join_task_timeout creates it outside its locked blocks.
    ~JoinerListing() {
        const std::lock_guard lock(registry_->mutex);
        task_->joiner.reset();
    }

private:
    std::shared_ptr<RegistryState> registry_;
    std::shared_ptr<TaskState> task_;
};

// Waits for one task for at most `timeout`. A task that has ended is reported with its
// own outcome even once the time is spent; only a task still running is aborted.
asio::awaitable<Result<void>> join_task_timeout(std::shared_ptr<RegistryState> registry,
                                                std::shared_ptr<TaskState> task,
                                                std::chrono::steady_clock::duration timeout) {
    const auto executor = co_await asio::this_coro::executor;
    // With no time left there is no wait, but the outcome is still read below before an abort is
    // considered.
    if (timeout > std::chrono::steady_clock::duration::zero()) {
        auto notify = std::make_shared<sync::Notify>(executor);
        bool ended = false;
        {
            // Reading the outcome and leaving the notifier happen under one lock. on_task_end
            // writes the outcome and reads the joiner under the same lock, so a task cannot end
            // unnoticed between the two.
            const std::lock_guard lock(registry->mutex);
            ended = task->outcome != Outcome::Running;
            if (!ended) task->joiner = notify;
        }
        if (!ended) {
            const JoinerListing listing(registry, task);
            // Whichever of the notification and the timer finishes first ends the wait. Its result
            // is dropped, because the outcome read afterwards decides.
            asio::steady_timer timer(executor, timeout);
            (void)co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, notify->wait(), asio::deferred), timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        }
    }
    {
        const std::lock_guard lock(registry->mutex);
        if (task->outcome != Outcome::Running) co_return join_result(*task);
    }
    // The abort is only requested; the join returns without waiting for the task to unwind, so the
    // task may still run for a while.
    request_abort(task);
    co_return std::unexpected(Error("Aborted task because of expired timeout"));
}

}  // namespace

void AbortHandle::abort() const {
    // Does nothing once the task's state is gone; for a task that has ended but is still held,
    // request_abort ignores the call.
    if (auto task = task_.lock()) request_abort(task);
}

namespace detail {

RegistryCore::RegistryCore(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<RegistryState>()) {}

RegistryCore::RegistryCore(RegistryCore&&) noexcept = default;

RegistryCore& RegistryCore::operator=(RegistryCore&& other) noexcept {
    // The old state moves into a local whose destructor lets it go on return, with the same
    // warning as any registry dropped with tasks.
    RegistryCore old(std::move(*this));
    executor_ = std::move(other.executor_);
    state_ = std::move(other.state_);
    return *this;
}

RegistryCore::~RegistryCore() {
    // A moved-from registry has no state left to let go of.
    if (!state_) return;
    bool holds_tasks = false;
    {
        const std::lock_guard lock(state_->mutex);
        // Also true for finished tasks that were not collected, since they stay in the list until
        // taken.
        holds_tasks = !state_->tasks.empty();
        for (const auto& task : state_->tasks) task->listed = false;
        state_->tasks.clear();
        state_->ready.clear();
        state_->selector.reset();
    }
    // The tasks go on alone; each one owns its state.
    if (holds_tasks) KLOG_WARN("Task Registry: drop with running tasks!");
}

std::shared_ptr<TaskState> RegistryCore::spawn(asio::awaitable<void> task, std::shared_ptr<void> value) {
    auto state = std::make_shared<TaskState>(executor_);
    state->value = std::move(value);
    {
        // The task is listed before it starts, so on_task_end finds listed and position set even
        // when the task finishes at once on another thread.
        const std::lock_guard lock(state_->mutex);
        state->listed = true;
        state->position = state_->tasks.insert(state_->tasks.end(), state);
    }
    // The handler's captures keep both states alive until the coroutine has ended. Spawning on the
    // strand also makes the handler run there, as on_task_end needs.
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(
                       state->signal.slot(), [registry = state_, state](const std::exception_ptr& failure) {
                           on_task_end(registry, state, failure);
                       }));
    return state;
}

std::size_t RegistryCore::len() const {
    const std::lock_guard lock(state_->mutex);
    return state_->tasks.size();
}

asio::awaitable<Finished> RegistryCore::select() {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<TaskState> task;
        std::shared_ptr<sync::Notify> selector;
        {
            const std::lock_guard lock(state_->mutex);
            if (!state_->ready.empty()) {
                task = std::move(state_->ready.front());
                state_->ready.pop_front();
                state_->tasks.erase(task->position);
                task->listed = false;
            } else if (!state_->tasks.empty()) {
                // Set under the same lock that found ready empty, so a task that ends after the
                // release finds it and notifies. It is created on first need and reused by later
                // calls.
                if (!state_->selector) state_->selector = std::make_shared<sync::Notify>(executor);
                selector = state_->selector;
            }
        }
        // Taking a task out and completing happen without a suspension in between, so a
        // cancelled select never loses one.
        if (task) co_return Finished{selection_result(*task), task->value};
        // Neither pointer set means the registry holds no task at all, so waiting could not bring
        // a result.
        if (!selector) co_return Finished{errors::fail("No task to select"), nullptr};
        // A wake-up carries no task; the loop goes back to look in ready.
        co_await selector->wait();
    }
}

asio::awaitable<std::vector<Finished>> RegistryCore::join_all(std::chrono::steady_clock::duration timeout) {
    std::vector<std::shared_ptr<TaskState>> taken;
    {
        const std::lock_guard lock(state_->mutex);
        taken.reserve(state_->tasks.size());
        // Takes finished and running tasks alike. Once unlisted, a task that ends no longer enters
        // ready but still wakes its joiner.
        for (auto& task : state_->tasks) {
            task->listed = false;
            taken.push_back(std::move(task));
        }
        state_->tasks.clear();
        state_->ready.clear();
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<Finished> results;
    results.reserve(taken.size());
    // Joins the newest task first, so results come in reverse order of spawning: A, B, C give C,
    // B, A.
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // All joins share one time budget. With a timeout of 5 s and 3 s spent on the first task,
        // the next gets 2 s; once the 5 s are used up, the rest get zero and those still running
        // are aborted without a wait.
        const auto remaining = elapsed < timeout ? timeout - elapsed : std::chrono::steady_clock::duration::zero();
        auto status = co_await join_task_timeout(state_, *it, remaining);
        results.push_back(Finished{std::move(status), (*it)->value});
    }
    co_return results;
}

}  // namespace detail

}  // namespace kestrune::common::task_registry

#include "common/lifecycle/task_registry/task_registry.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/logging/log.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/race.hpp"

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

    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<void> value;  // where a typed registry's task stores its value

    // Touched only on the task's strand.
    asio::cancellation_signal signal;
    bool ended = false;
    bool abort_emitted = false;

    // Guarded by the registry's mutex.
    Outcome outcome = Outcome::Running;
    std::optional<std::string> panic_text;  // none when the thrown object had no text
    bool listed = false;                    // still held by the registry
    std::list<std::shared_ptr<TaskState>>::iterator position;
    std::shared_ptr<sync::Notify> joiner;  // the pending join_all, if any
};

struct RegistryState {
    std::mutex mutex;
    std::list<std::shared_ptr<TaskState>> tasks;  // oldest first
    // Finished, in the order they finished. A list: every relayed session owns a registry that
    // mostly never sees a task finish, and a deque would take its first block as it is made.
    std::list<std::shared_ptr<TaskState>> ready;
    std::shared_ptr<sync::Notify> selector;  // wakes the owner's select_task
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
        if (task->abort_emitted) {
            outcome = Outcome::Cancelled;
        } else {
            outcome = Outcome::Panicked;
            text = describe_panic(failure);
        }
    }
    std::shared_ptr<sync::Notify> selector;
    std::shared_ptr<sync::Notify> joiner;
    {
        const std::lock_guard lock(registry->mutex);
        task->outcome = outcome;
        task->panic_text = std::move(text);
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
    asio::post(task->strand, [task] {
        if (task->ended) return;
        task->abort_emitted = true;
        task->signal.emit(asio::cancellation_type::terminal);
    });
}

Result<void> selection_result(const TaskState& task) {
    switch (task.outcome) {
        case Outcome::Completed: return {};
        case Outcome::Panicked:
            return std::unexpected(Error(fmt::format("Panic error: {}", task.panic_text.value_or("[N/A (see stderr)]")))
                                       .context("Join failure on task selection"));
        case Outcome::Cancelled:
        case Outcome::Running: break;
    }
    return std::unexpected(Error(cancellation_error()).context("Join failure on task selection"));
}

Result<void> join_result(const TaskState& task) {
    switch (task.outcome) {
        case Outcome::Completed: return {};
        case Outcome::Panicked:
            return std::unexpected(Error("task panicked").context("Task completed with a join error"));
        case Outcome::Cancelled:
        case Outcome::Running: break;
    }
    return std::unexpected(Error(cancellation_error()).context("Task completed with a join error"));
}

// Makes one wake-up the joiner of each task for as long as a join waits on them.
class Joining {
public:
    Joining(std::shared_ptr<RegistryState> registry, const std::vector<std::shared_ptr<TaskState>>& tasks,
            const std::shared_ptr<sync::Notify>& wake)
        : registry_(std::move(registry)), tasks_(tasks) {
        const std::lock_guard lock(registry_->mutex);
        for (const auto& task : tasks_) task->joiner = wake;
    }
    Joining(const Joining&) = delete;
    Joining& operator=(const Joining&) = delete;
    ~Joining() {
        const std::lock_guard lock(registry_->mutex);
        for (const auto& task : tasks_) task->joiner.reset();
    }

private:
    std::shared_ptr<RegistryState> registry_;
    const std::vector<std::shared_ptr<TaskState>>& tasks_;
};

bool all_ended(RegistryState& registry, const std::vector<std::shared_ptr<TaskState>>& tasks) {
    const std::lock_guard lock(registry.mutex);
    return std::all_of(tasks.begin(), tasks.end(), [](const auto& task) { return task->outcome != Outcome::Running; });
}

// Completes once every one of `tasks` has ended.
asio::awaitable<void> until_all_ended(std::shared_ptr<RegistryState> registry,
                                      const std::vector<std::shared_ptr<TaskState>>& tasks) {
    auto wake = std::make_shared<sync::Notify>(co_await asio::this_coro::executor);
    const Joining joining(registry, tasks, wake);
    while (!all_ended(*registry, tasks)) co_await wake->wait();
}

}  // namespace

void AbortHandle::abort() const {
    if (auto task = task_.lock()) request_abort(task);
}

namespace detail {

RegistryCore::RegistryCore(asio::any_io_executor executor, sync::Clock clock)
    : executor_(std::move(executor)), clock_(clock), state_(std::make_shared<RegistryState>()) {}

RegistryCore::RegistryCore(RegistryCore&&) noexcept = default;

RegistryCore& RegistryCore::operator=(RegistryCore&& other) noexcept {
    RegistryCore old(std::move(*this));
    executor_ = std::move(other.executor_);
    clock_ = other.clock_;
    state_ = std::move(other.state_);
    return *this;
}

RegistryCore::~RegistryCore() {
    if (!state_) return;
    bool holds_tasks = false;
    {
        const std::lock_guard lock(state_->mutex);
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
        const std::lock_guard lock(state_->mutex);
        state->listed = true;
        state->position = state_->tasks.insert(state_->tasks.end(), state);
    }
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [registry = state_, state](const std::exception_ptr& failure) {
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
                if (!state_->selector) state_->selector = std::make_shared<sync::Notify>(executor);
                selector = state_->selector;
            }
        }
        // Taking a task out and completing happen without a suspension in between, so a
        // cancelled select never loses one.
        if (task) co_return Finished{selection_result(*task), task->value};
        if (!selector) co_return Finished{errors::fail("No task to select"), nullptr};
        co_await selector->wait();
    }
}

asio::awaitable<std::vector<Finished>> RegistryCore::join_all(std::chrono::steady_clock::duration timeout) {
    std::vector<std::shared_ptr<TaskState>> taken;
    {
        const std::lock_guard lock(state_->mutex);
        taken.reserve(state_->tasks.size());
        for (auto& task : state_->tasks) {
            task->listed = false;
            taken.push_back(std::move(task));
        }
        state_->tasks.clear();
        state_->ready.clear();
    }
    // One limit for all of them: the wait ends when the last one has ended or the time is
    // spent. A task that has ended is then reported with its own outcome, however late.
    if (timeout > std::chrono::steady_clock::duration::zero() && !all_ended(*state_, taken)) {
        (void)co_await sync::with_timeout(until_all_ended(state_, taken), timeout, clock_);
    }
    std::vector<Finished> results;
    results.reserve(taken.size());
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        std::optional<Result<void>> ended;
        {
            const std::lock_guard lock(state_->mutex);
            if ((*it)->outcome != Outcome::Running) ended = join_result(**it);
        }
        if (!ended) {
            request_abort(*it);
            ended = std::unexpected(Error("Aborted task because of expired timeout"));
        }
        results.push_back(Finished{std::move(*ended), (*it)->value});
    }
    co_return results;
}

}  // namespace detail

}  // namespace kestrune::common::task_registry

#pragma once

// The tasks one owner has spawned and still answers for. The owner reacts to each task
// as it finishes (`select_task`), waits for all of them within one time limit when it
// stops (`join_all_tasks_timeout`), and is warned when it drops the registry while
// tasks still run (they go on alone and own their state).
//
// Each task runs on its own strand with its own cancellation slot; aborting it emits
// terminal cancellation there and does not wait. Finished tasks are queued in the
// order they finish, so taking the next one never looks at the others.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/errors/error.hpp"
#include "common/sync/clock.hpp"

namespace kestrune::common::task_registry {

namespace detail {

struct TaskState;
struct RegistryState;

// A task taken out of the registry: its outcome and the slot its value was stored in.
struct Finished {
    errors::Result<void> status;
    std::shared_ptr<void> value;
};

// The part of the registry that does not depend on the tasks' value type.
class RegistryCore {
public:
    RegistryCore(boost::asio::any_io_executor executor, sync::Clock clock);
    RegistryCore(RegistryCore&&) noexcept;
    RegistryCore& operator=(RegistryCore&&) noexcept;
    RegistryCore(const RegistryCore&) = delete;
    RegistryCore& operator=(const RegistryCore&) = delete;
    ~RegistryCore();

    std::shared_ptr<TaskState> spawn(boost::asio::awaitable<void> task, std::shared_ptr<void> value);
    [[nodiscard]] std::size_t len() const;
    boost::asio::awaitable<Finished> select();
    boost::asio::awaitable<std::vector<Finished>> join_all(std::chrono::steady_clock::duration timeout);

private:
    boost::asio::any_io_executor executor_;
    sync::Clock clock_;
    std::shared_ptr<RegistryState> state_;
};

}  // namespace detail

// Stops one task: emits terminal cancellation on its strand and returns at once.
// It has no effect once the task has ended, and does not keep the task alive.
class AbortHandle {
public:
    void abort() const;

private:
    template <class O>
    friend class TaskRegistry;
    explicit AbortHandle(std::weak_ptr<detail::TaskState> task) : task_(std::move(task)) {}
    std::weak_ptr<detail::TaskState> task_;
};

template <class O = void>
class TaskRegistry {
public:
    // Tasks are spawned on strands of `executor`; the time limit of a join runs on `clock`.
    explicit TaskRegistry(boost::asio::any_io_executor executor, sync::Clock clock = {})
        : core_(std::move(executor), clock) {}

    // Spawns the task now and keeps it until it is selected or joined.
    AbortHandle spawn_task(boost::asio::awaitable<O> future) {
        if constexpr (std::is_void_v<O>) {
            return AbortHandle(core_.spawn(std::move(future), nullptr));
        } else {
            auto slot = std::make_shared<std::optional<O>>();
            return AbortHandle(core_.spawn(store(std::move(future), slot), slot));
        }
    }

    // The tasks held, finished ones not yet taken included.
    [[nodiscard]] std::size_t len() const { return core_.len(); }
    [[nodiscard]] bool is_empty() const { return len() == 0; }

    // Waits for the next task to finish, takes it out and gives its value, or the error
    // "Join failure on task selection" over "Panic error: {}" (a task that threw) or
    // over Asio's operation_aborted (an aborted task). Tasks come in the order they
    // finished. Cancelling the wait takes nothing out. On an empty registry it fails
    // at once rather than wait for ever.
    boost::asio::awaitable<errors::Result<O>> select_task() { co_return typed(co_await core_.select()); }

    // Empties the registry and waits for its tasks within one overall limit; then gives
    // their outcomes, newest first: a task still running when the limit is spent is
    // aborted (newest first) and reported as "Aborted task because of expired timeout";
    // a task that has finished is always reported with its own outcome.
    boost::asio::awaitable<std::vector<errors::Result<O>>> join_all_tasks_timeout(
        std::chrono::steady_clock::duration timeout) {
        std::vector<errors::Result<O>> results;
        for (auto& finished : co_await core_.join_all(timeout)) results.push_back(typed(std::move(finished)));
        co_return results;
    }

private:
    static boost::asio::awaitable<void> store(boost::asio::awaitable<O> future,
                                              std::shared_ptr<std::optional<O>> slot) {
        slot->emplace(co_await std::move(future));
    }

    static errors::Result<O> typed(detail::Finished finished) {
        KESTRUNE_TRY(finished.status);
        if constexpr (std::is_void_v<O>) {
            return {};
        } else {
            return std::move(**std::static_pointer_cast<std::optional<O>>(finished.value));
        }
    }

    detail::RegistryCore core_;
};

}  // namespace kestrune::common::task_registry

#pragma once

// A coroutine started on its own, or a plain asynchronous operation started by itself, and
// the one handle its starter keeps: wait for its end, take its value, stop it. For work that
// must outlive one wait of its starter (a select whose other branches end while this one
// goes on) and still be waited for or stopped afterwards. A plain operation costs only its
// own state: no task, coroutine frame or spawn state.
//
// The task and its handle live on one executor that runs one handler at a time (a strand
// or a one-threaded context): the handle takes no lock. Whatever the task uses it owns,
// or it is kept alive by its starter until the task has ended (`wait` after `abort`),
// since an aborted task unwinds after `abort` returns.

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "common/sync/notify.hpp"

namespace kestrune::common::sync {

template <class T>
class JoinHandle {
public:
    // Starts `work` on `executor`; it first runs once the caller yields.
    [[nodiscard]] static JoinHandle spawn(const boost::asio::any_io_executor& executor,
                                          boost::asio::awaitable<T> work) {
        auto state = std::make_shared<State>(executor);
        boost::asio::co_spawn(executor, run(state, std::move(work)),
                              boost::asio::bind_cancellation_slot(state->signal.slot(), Ended{state}));
        return JoinHandle(std::move(state));
    }

    // Starts the deferred operation `op` on `executor`, as `spawn` starts a task: it first runs
    // once the caller yields. `op` completes with std::optional<T>: its value, or none once
    // stopped (terminal cancellation reaches it through its handler's slot).
    template <class Op>
    [[nodiscard]] static JoinHandle start(const boost::asio::any_io_executor& executor, Op op) {
        auto state = std::make_shared<State>(executor);
        boost::asio::post(executor, [state, executor, op = std::move(op)]() mutable {
            state->started = true;
            if (state->abort_requested) {
                Ended{state}(nullptr);
                return;
            }
            std::move(op)(boost::asio::bind_cancellation_slot(state->signal.slot(),
                                                              boost::asio::bind_executor(executor, Kept{state})));
        });
        return JoinHandle(std::move(state));
    }

    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&& other) noexcept {
        JoinHandle old(std::move(*this));
        state_ = std::move(other.state_);
        return *this;
    }
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;
    // A task nobody waits for any more is stopped.
    ~JoinHandle() { abort(); }

    // True once the task has ended and its frame is gone.
    [[nodiscard]] bool finished() const { return state_->done; }

    // Completes once the task has ended. Abandoning the wait takes nothing.
    boost::asio::awaitable<void> wait() {
        const std::shared_ptr<State> state = state_;
        while (!state->done) co_await state->ended.wait();
    }

    // The same wait as an asynchronous operation, for a race: completes with no error once
    // the task has ended, or with operation_aborted (a value, never thrown) when cancelled,
    // with no task or frame of its own. The handle outlives the wait.
    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [state = state_.get()](auto handler) {
                // The end is raised once; a wait that starts after it raises it again for itself.
                if (state->done) state->ended.notify();
                state->ended.async_wait(std::move(handler));
            },
            token);
    }

    // The task's value once it has ended; none when it was stopped (or the value was taken).
    // What else the task threw is thrown here: a broken invariant, not an outcome.
    [[nodiscard]] std::optional<T> take() {
        if (state_->failure) std::rethrow_exception(std::exchange(state_->failure, nullptr));
        return std::exchange(state_->value, std::nullopt);
    }

    // Stops the task: terminal cancellation reaches its current wait, and it unwinds on its
    // executor; `wait` tells when it has. No effect once it has ended.
    void abort() {
        if (!state_ || state_->done) return;
        // A coroutine cancelled before it first ran would throw out of the executor, and an
        // operation not started yet has no handler to cancel: either is told at its start.
        if (!state_->started) {
            state_->abort_requested = true;
            return;
        }
        state_->signal.emit(boost::asio::cancellation_type::terminal);
    }

private:
    struct State {
        explicit State(const boost::asio::any_io_executor& executor) : ended(executor) {}
        boost::asio::cancellation_signal signal;
        std::optional<T> value;
        std::exception_ptr failure;
        bool started = false;
        bool abort_requested = false;
        bool done = false;
        Notify ended;
    };

    struct Ended {
        std::shared_ptr<State> state;
        void operator()(const std::exception_ptr& /*unused*/) const {
            state->done = true;
            state->ended.notify();
        }
    };

    // A started operation's end: its value, if it has one, is kept for `take`.
    struct Kept {
        std::shared_ptr<State> state;
        void operator()(std::optional<T> value) const {
            state->value = std::move(value);
            Ended{state}(nullptr);
        }
    };

    static boost::asio::awaitable<void> run(std::shared_ptr<State> state, boost::asio::awaitable<T> work) {
        state->started = true;
        if (state->abort_requested) co_return;
        try {
            state->value.emplace(co_await std::move(work));
        } catch (const boost::system::system_error& error) {
            // The owner of the task: a stop is how it ends, not a failure.
            if (error.code() != boost::asio::error::operation_aborted) state->failure = std::current_exception();
        } catch (...) {
            state->failure = std::current_exception();
        }
    }

    explicit JoinHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

}  // namespace kestrune::common::sync

#pragma once

// An action done once a period for as long as its owner keeps it, as the completions of a
// timer's waits rather than as a task: a session that idles for hours holds one pending
// timer wait for its statistics, not a coroutine's frames, spawn and cancellation state.
// Ticks missed while the executor was busy are skipped (a SkippingTicker).

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "common/sync/clock.hpp"
#include "common/sync/ticker.hpp"

namespace kestrune::common::sync {

// Calls `action()` on `executor` at `first` and then once a `period`, until stop() or the
// destructor. The action is called on the executor only, never after stop().
template <class Action>
class Periodic {
public:
    Periodic(const boost::asio::any_io_executor& executor, Clock clock, Duration period, Instant first, Action action)
        : state_(std::make_shared<State>(executor, clock, period, first, std::move(action))) {
        arm(state_);
    }
    Periodic(Periodic&&) noexcept = default;
    Periodic& operator=(Periodic&& other) noexcept {
        if (this != &other) {
            stop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Periodic(const Periodic&) = delete;
    Periodic& operator=(const Periodic&) = delete;
    ~Periodic() { stop(); }

    // No call any more, not even for a tick that already fell due and waits for the executor.
    // The state lives on in the pending wait's completion until that has run, cancelled.
    void stop() {
        if (!state_) return;
        state_->stopped = true;
        state_->ticker.cancel();
        state_.reset();
    }

private:
    struct State {
        State(const boost::asio::any_io_executor& executor, Clock clock, Duration period, Instant first, Action act)
            : ticker(executor, clock, period, first), action(std::move(act)) {}
        SkippingTicker ticker;
        Action action;
        bool stopped = false;
    };

    // The wait for the next tick: its completion, on the ticker's executor, acts and waits again.
    static void arm(std::shared_ptr<State> state) {
        State& current = *state;
        current.ticker.wait()([state = std::move(state)](boost::system::error_code error) mutable {
            if (error || state->stopped) return;
            state->ticker.taken();
            state->action();
            if (!state->stopped) arm(std::move(state));  // the action may have stopped its owner
        });
    }

    std::shared_ptr<State> state_;
};

}  // namespace kestrune::common::sync

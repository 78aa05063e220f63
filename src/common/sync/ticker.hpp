#pragma once

// A periodic tick on a Clock's timer. What happens to ticks that fell due while the task
// did not wait is the caller's choice:
// - MissedTicks::Skip, for tasks that do one thing per period and need not make up for
//   lost time: after a late tick the next one is the first point of the original grid
//   that is still ahead;
// - MissedTicks::CatchUp, for tasks that owe one action per period (a ping per interval):
//   every point of the grid is delivered, late ones back to back.

#include <algorithm>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/deferred.hpp>

#include "common/sync/clock.hpp"

namespace kestrune::common::sync {

enum class MissedTicks { Skip, CatchUp };

template <MissedTicks kMissed>
class Ticker {
public:
    // The first tick is due at `first`, the next ones `period` apart (a zero period
    // counts as one tick of the clock).
    Ticker(const boost::asio::any_io_executor& executor, Clock clock, Duration period, Instant first)
        : timer_(executor, clock), period_(period > Duration::zero() ? period : Duration(1)), next_(first) {}
    // The first tick due at once.
    Ticker(const boost::asio::any_io_executor& executor, Clock clock, Duration period)
        : Ticker(executor, clock, period, clock.now()) {}

    // A deferred wait for the next tick; call taken() once it has completed.
    auto wait() {
        timer_.expires_at(next_);
        return timer_.async_wait(boost::asio::deferred);
    }

    // A deferred wait for the next tick or for `limit`, whichever comes first: a task that
    // keeps a deadline of its own beside the period waits on the one timer. due() then
    // tells a tick from the limit.
    auto wait_no_later_than(Instant limit) {
        timer_.expires_at(std::min(next_, limit));
        return timer_.async_wait(boost::asio::deferred);
    }

    // Whether the next tick has fallen due (after a wait, that it was the tick that ended it).
    [[nodiscard]] bool due() const { return timer_.clock().now() >= next_; }

    // Ends a pending wait with operation_aborted.
    void cancel() { timer_.cancel(); }

    // The executor its waits complete on, and the clock it keeps.
    [[nodiscard]] boost::asio::any_io_executor get_executor() noexcept { return timer_.get_executor(); }
    [[nodiscard]] Clock clock() const noexcept { return timer_.clock(); }

    void taken() {
        next_ += period_;
        if constexpr (kMissed == MissedTicks::Skip) {
            const auto now = timer_.clock().now();
            if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
        }
    }

private:
    Timer timer_;
    Duration period_;
    Instant next_;
};

using SkippingTicker = Ticker<MissedTicks::Skip>;
using CatchingUpTicker = Ticker<MissedTicks::CatchUp>;

}  // namespace kestrune::common::sync

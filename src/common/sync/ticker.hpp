#pragma once

// A periodic tick on a timer type (a steady timer in the program, a manual one in tests).
// What happens to ticks that fell due while the task did not wait is the caller's choice:
// - MissedTicks::Skip, for tasks that do one thing per period and need not make up for
//   lost time: after a late tick the next one is the first point of the original grid
//   that is still ahead;
// - MissedTicks::CatchUp, for tasks that owe one action per period (a ping per interval):
//   every point of the grid is delivered, late ones back to back.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/deferred.hpp>

namespace kestrune::common::sync {

enum class MissedTicks { Skip, CatchUp };

template <class Timer, MissedTicks kMissed>
class Ticker {
public:
    using clock_type = typename Timer::clock_type;
    using duration = typename clock_type::duration;
    using time_point = typename clock_type::time_point;

    // The first tick is due at `first`, the next ones `period` apart (a zero period
    // counts as one tick of the clock).
    Ticker(const boost::asio::any_io_executor& executor, duration period, time_point first)
        : timer_(executor), period_(period > duration::zero() ? period : duration(1)), next_(first) {}
    // The first tick due at once.
    Ticker(const boost::asio::any_io_executor& executor, duration period)
        : Ticker(executor, period, clock_type::now()) {}

    // A deferred wait for the next tick; call taken() once it has completed.
    auto wait() {
        timer_.expires_at(next_);
        return timer_.async_wait(boost::asio::deferred);
    }

    void taken() {
        next_ += period_;
        if constexpr (kMissed == MissedTicks::Skip) {
            const auto now = clock_type::now();
            if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
        }
    }

private:
    Timer timer_;
    duration period_;
    time_point next_;
};

template <class Timer>
using SkippingTicker = Ticker<Timer, MissedTicks::Skip>;
template <class Timer>
using CatchingUpTicker = Ticker<Timer, MissedTicks::CatchUp>;

}  // namespace kestrune::common::sync

#pragma once

// The one seam through which time reaches the code: a Clock to read the time and a Timer
// whose deadline can be moved, on that clock. The program runs on the steady clock (a
// default Clock: its readings are std::chrono::steady_clock's and its timers are Asio's
// steady timers, behind one test of a pointer). A test gives a Clock made from a source of
// its own, a clock that moves only when the test says so (tests/support/manual_timer.hpp),
// and so drives deadlines to the instant, without sleeping.
//
// Whatever reads the time or waits for it takes a Clock (by value: it is a pointer) and
// makes its timers on it.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace kestrune::common::sync {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// The waits of one timer on a clock other than the steady one.
class TimerWaits {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    TimerWaits() = default;
    TimerWaits(const TimerWaits&) = delete;
    TimerWaits& operator=(const TimerWaits&) = delete;
    virtual ~TimerWaits() = default;

    [[nodiscard]] virtual Instant expiry() const = 0;
    // Each ends a pending wait with operation_aborted; gives how many it ended.
    virtual std::size_t expires_at(Instant expiry) = 0;
    virtual std::size_t cancel() = 0;
    // Completes on the handler's executor once the expiry has come, or with
    // operation_aborted through the handler's cancellation slot.
    virtual void async_wait(Handler handler) = 0;
};

// A clock other than the steady one: its time and its timers.
class ClockSource {
public:
    [[nodiscard]] virtual Instant now() const = 0;
    [[nodiscard]] virtual std::unique_ptr<TimerWaits> timer(const boost::asio::any_io_executor& executor) const = 0;

protected:
    ClockSource() = default;
    ClockSource(const ClockSource&) = default;
    ClockSource& operator=(const ClockSource&) = default;
    ~ClockSource() = default;
};

class Clock {
public:
    // The steady clock.
    constexpr Clock() noexcept = default;
    // `source`'s time; the source outlives every Clock made from it.
    explicit constexpr Clock(const ClockSource& source) noexcept : source_(&source) {}

    [[nodiscard]] Instant now() const { return source_ == nullptr ? std::chrono::steady_clock::now() : source_->now(); }
    [[nodiscard]] bool is_steady() const noexcept { return source_ == nullptr; }

private:
    friend class Timer;
    const ClockSource* source_ = nullptr;
};

// An Asio waitable timer on a Clock: one wait at a time, a deadline moved at will (moving
// or cancelling it ends a pending wait with operation_aborted).
class Timer {
public:
    using executor_type = boost::asio::any_io_executor;

    Timer(const executor_type& executor, Clock clock);
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&&) noexcept = default;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() = default;

    [[nodiscard]] executor_type get_executor() noexcept { return steady_.get_executor(); }
    [[nodiscard]] Clock clock() const noexcept { return clock_; }
    [[nodiscard]] Instant expiry() const;
    std::size_t expires_at(Instant expiry);
    std::size_t expires_after(Duration after);
    std::size_t cancel();

    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                if (waits_) {
                    waits_->async_wait(TimerWaits::Handler(std::move(handler)));
                } else {
                    steady_.async_wait(std::move(handler));
                }
            },
            token);
    }

protected:
    // The waits of a timer on a source's clock; none on the steady clock.
    [[nodiscard]] TimerWaits* waits() const noexcept { return waits_.get(); }

private:
    Clock clock_;
    boost::asio::steady_timer steady_;
    std::unique_ptr<TimerWaits> waits_;
};

// Waits for `duration` on `clock`, on the calling coroutine's executor. A cancelled wait
// throws boost::system::system_error(operation_aborted).
boost::asio::awaitable<void> sleep(Clock clock, Duration duration);

// Waits like `sleep` for a wait whose usual end is its cancellation (the deadline of an
// operation that mostly finishes first): true once the time has passed. On the steady
// clock a cancelled wait gives false, sparing the exception that would unwind each
// coroutine above it; on a source's clock (a test's) it throws as it always does.
boost::asio::awaitable<bool> sleep_unless_cancelled(Clock clock, Duration duration);

}  // namespace kestrune::common::sync

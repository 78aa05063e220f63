#pragma once

// A clock that only moves when a test says so, and an Asio-style timer on it. A wait
// whose expiry has come is posted to the timer's executor by ManualClock::advance, so a
// test drives deadlines with advance() and io_context::poll(), never with sleeps. A wait
// also ends (operation_aborted) through its handler's cancellation slot, as a wait in a
// parallel group or a coroutine must. Single-threaded tests only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kestrune::testing {

class ManualClock {
public:
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ManualClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
    // Moves time forward and posts the wait of every timer whose expiry has come.
    static void advance(duration by);
    // Back to the epoch; for the start of a test.
    static void reset() noexcept;
};

class ManualTimer {
public:
    using clock_type = ManualClock;
    using duration = ManualClock::duration;
    using time_point = ManualClock::time_point;
    using executor_type = boost::asio::any_io_executor;
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    template <class Executor>
    explicit ManualTimer(const Executor& executor) : executor_(executor) {
        enroll();
    }
    ManualTimer(const ManualTimer&) = delete;
    ManualTimer& operator=(const ManualTimer&) = delete;
    // Drops a pending wait without running it.
    ~ManualTimer();

    [[nodiscard]] executor_type get_executor() const { return executor_; }
    [[nodiscard]] time_point expiry() const noexcept { return expiry_; }
    // Each cancels a pending wait (posted with operation_aborted); returns how many.
    std::size_t expires_at(time_point expiry);
    std::size_t expires_after(duration after) { return expires_at(ManualClock::now() + after); }
    std::size_t cancel();
    [[nodiscard]] bool waiting() const noexcept { return static_cast<bool>(pending_); }

    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { start_wait(Handler(std::move(handler))); }, token);
    }

    // Number of timers that have a wait pending, across the process.
    static std::size_t waits_pending();

private:
    friend class ManualClock;
    void enroll();
    void start_wait(Handler handler);
    // Posts the pending wait's completion; fire() first lets go of its cancellation slot.
    void fire(boost::system::error_code ec);
    void complete(boost::system::error_code ec);
    void release_slot();

    executor_type executor_;
    time_point expiry_{};
    Handler pending_;
};

// The manual clock read as a steady-clock instant, for code that takes its time from a
// function returning one.
inline std::chrono::steady_clock::time_point manual_steady_now() noexcept {
    return std::chrono::steady_clock::time_point(ManualClock::now().time_since_epoch());
}

// A sync::Sleep on the manual clock: waits on a ManualTimer on the calling coroutine's
// executor until the clock has moved `duration` on.
boost::asio::awaitable<void> manual_sleep(std::chrono::steady_clock::duration duration);

}  // namespace kestrune::testing

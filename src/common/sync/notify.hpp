#pragma once

// A wake-up signal for one waiting task that any thread may raise. Raising it never
// blocks; raises that arrive while nobody waits are coalesced into one pending
// wake-up, so a waiter always re-checks the state it waits on after waking.
// Abandoning a wait (per-operation cancellation) consumes nothing, and loses no raise
// that comes before the next wait: it leaves a wake-up pending for that wait, which may
// then find nothing changed.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kestrune::common::sync {

class Notify {
public:
    explicit Notify(boost::asio::any_io_executor executor);
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Thread-safe and non-blocking.
    void notify();

    // Completes once a wake-up is pending (taking it), or throws
    // boost::system::system_error(operation_aborted) when the wait is cancelled.
    // The Notify must outlive the wait.
    boost::asio::awaitable<void> wait();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::common::sync

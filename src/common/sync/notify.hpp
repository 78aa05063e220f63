#pragma once

// A wake-up signal for one waiting task that any thread may raise. Raising it never
// blocks; raises that arrive while nobody waits are coalesced into one pending
// wake-up, so a waiter always re-checks the state it waits on after waking.
// Abandoning a wait (per-operation cancellation) consumes nothing: a raise either
// completes a wait that is still pending or stays pending for the next one.
//
// A Notify may outlive the execution context it was made for (a channel's shared state
// whose last owner goes after the runtime): the context's shutdown detaches it, dropping
// a wait still pending then, and from then on raising it only marks it pending and
// destroying it touches nothing of the context.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kestrune::common::sync {

class Notify {
public:
    // `executor` names the execution context whose shutdown detaches this Notify; the
    // waits complete on their own executors.
    explicit Notify(const boost::asio::any_io_executor& executor);
    // A wait still pending ends with operation_aborted.
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Thread-safe and non-blocking.
    void notify();

    // Completes once a wake-up is pending (taking it), or throws
    // boost::system::system_error(operation_aborted) when the wait is cancelled.
    // The Notify must outlive the wait.
    boost::asio::awaitable<void> wait();

    struct Impl;

private:
    // Shared with the cancellation of a wait, which may come while this Notify goes.
    std::shared_ptr<Impl> impl_;
};

}  // namespace kestrune::common::sync

#pragma once

// A wake-up signal for one waiting task that any thread may raise. Raising it never
// blocks; raises that arrive while nobody waits are coalesced into one pending
// wake-up, so a waiter always re-checks the state it waits on after waking.
// Abandoning a wait (per-operation cancellation) consumes nothing: a raise either
// completes a wait that is still pending or stays pending for the next one. Closing it
// raises it for good: every wait, pending or later, completes.
//
// A Notify may outlive the execution context it was made for (a channel's shared state
// whose last owner goes after the runtime): the context's shutdown detaches it, dropping
// a wait still pending then, and from then on raising it only marks it pending and
// destroying it touches nothing of the context.

#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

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

    // Wakes every pending wait, and every later wait at once. Thread-safe and non-blocking.
    void close();

    // Completes once a wake-up is pending (taking it), or throws
    // boost::system::system_error(operation_aborted) when the wait is cancelled.
    // The Notify must outlive the wait.
    boost::asio::awaitable<void> wait();

    // The same wait as an asynchronous operation, completing on the handler's executor with
    // no error or, once cancelled, operation_aborted (a value, never thrown): a wait that
    // takes part in a race as it is, with no task of its own.
    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [notify = this](auto handler) {
                const auto slot = boost::asio::get_associated_cancellation_slot(handler);
                const boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
                start_wait(notify->impl_, Handler(std::move(handler)), executor, slot);
            },
            token);
    }

    struct Impl;

private:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    static void start_wait(const std::shared_ptr<Impl>& impl, Handler handler,
                           const boost::asio::any_io_executor& executor, boost::asio::cancellation_slot slot);

    // Shared with the cancellation of a wait, which may come while this Notify goes.
    std::shared_ptr<Impl> impl_;
};

}  // namespace kestrune::common::sync

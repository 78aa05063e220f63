#pragma once

// The wait of a service loop: its control stream and its own work, with the stream
// never starved by work that is always ready (a flood of connections, a failing accept).

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/lifecycle/signals/ctrl_message.hpp"
#include "common/logging/log.hpp"
#include "common/sync/race.hpp"

namespace kestrune::common::signals {

// A service's control stream as its loop watches it. The end of the stream is reported
// once, as "Signal stream ended - this should never happen" under the service's span;
// the stream is then no longer read.
class ControlWatch {
public:
    ControlWatch(CtrlMessageStream stream, logging::Span span);

    // True once the end of the stream was seen.
    [[nodiscard]] bool ended() const { return ended_; }

    // The message that is ready now, without waiting (one that `wait` took first); none
    // when nothing is, or once the stream has ended.
    std::optional<CtrlMessage> poll();

    // Completes once `poll` has a message: the next one is taken from the stream into
    // the watch at once, so a wait that loses a race after taking it loses no message.
    // Once the stream has ended, a wait that only the caller's cancellation ends. The
    // watch must outlive the wait.
    boost::asio::awaitable<void> wait();

private:
    void report_end();

    CtrlMessageStream stream_;
    logging::Span span_;
    std::optional<CtrlMessage> kept_;
    bool ended_ = false;
};

template <class Op>
using Event = std::variant<CtrlMessage, sync::result_of_t<Op>>;

namespace detail {

template <class Op>
boost::asio::awaitable<Event<Op>> next_event(ControlWatch& ctrl, Op op) {
    if (auto ready = ctrl.poll()) co_return Event<Op>(std::in_place_index<0>, std::move(*ready));
    if (ctrl.ended()) co_return Event<Op>(std::in_place_index<1>, co_await sync::await_operation(std::move(op)));
    auto raced = co_await sync::race(ctrl.wait(), std::move(op));
    if (raced.index() == 1) co_return Event<Op>(std::in_place_index<1>, std::move(std::get<1>(raced)));
    // The stream's side wins only with a message kept; value() throws if it ever did not.
    co_return Event<Op>(std::in_place_index<0>, std::move(ctrl.poll().value()));
}

}  // namespace detail

// The next event of a service loop: index 0, a control message; index 1, the result of
// `op` (see common/sync/race.hpp). A message that is ready already comes first, without
// starting `op`; otherwise the next message and `op` race, the loser cancelled (a message
// taken as `op` won comes with the next call). After the stream's end `op` is waited on
// alone. Throws operation_aborted when the calling task
// itself was cancelled.
template <class Op>
boost::asio::awaitable<Event<Op>> next_event(ControlWatch& ctrl, Op op) {
    return detail::next_event(ctrl, std::move(op));
}

// For a loop whose own work is ready again at once (a listener that still holds
// connections): lets the executor first run the other work that was ready, then gives
// the control message that is ready, if any (none: go on with the work). Nothing races:
// this costs one trip through the executor's queue, deferred as the task's continuation
// (no other thread is woken for it).
boost::asio::awaitable<std::optional<CtrlMessage>> poll_after_yield(ControlWatch& ctrl);

}  // namespace kestrune::common::signals

#pragma once

// The wait of a service loop: its control stream and its own work, with the stream
// never starved by work that is always ready (a flood of connections, a failing accept).

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/logging/log.hpp"
#include "common/signals/ctrl_message.hpp"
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

    // The message that is ready now, without waiting; none when nothing is, or once the
    // stream has ended.
    std::optional<CtrlMessage> poll();

    // The next message. Once the stream has ended, a wait that only the caller's
    // cancellation ends. Cancelling the wait loses no message. The watch must outlive it.
    boost::asio::awaitable<CtrlMessage> next();

private:
    void report_end();

    CtrlMessageStream stream_;
    logging::Span span_;
    bool ended_ = false;
};

template <class Op>
using Event = std::variant<CtrlMessage, sync::result_of_t<Op>>;

namespace detail {

template <class Op>
boost::asio::awaitable<Event<Op>> next_event(ControlWatch& ctrl, Op op) {
    if (auto ready = ctrl.poll()) co_return Event<Op>(std::in_place_index<0>, std::move(*ready));
    if (ctrl.ended()) co_return Event<Op>(std::in_place_index<1>, co_await sync::await_operation(std::move(op)));
    co_return co_await sync::race(ctrl.next(), std::move(op));
}

}  // namespace detail

// The next event of a service loop: index 0, a control message; index 1, the result of
// `op` (see common/sync/race.hpp). A message that is ready already comes first, without
// starting `op`; otherwise the next message and `op` race, the loser cancelled. After the
// stream's end `op` is waited on alone. Throws operation_aborted when the calling task
// itself was cancelled.
template <class Op>
boost::asio::awaitable<Event<Op>> next_event(ControlWatch& ctrl, Op op) {
    return detail::next_event(ctrl, std::move(op));
}

}  // namespace kestrune::common::signals

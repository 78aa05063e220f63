/*
 * Hands a service's control messages to its loop, either at once or after suspending. The two
 * paths meet in `kept_`: a wait parks the message it took there and the next poll hands it out,
 * while `ended_` keeps both from reading a finished stream again.
 */
#include "common/lifecycle/signals/next_event.hpp"

#include <string_view>

#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/sync/cancellation.hpp"

namespace kestrune::common::signals {

ControlWatch::ControlWatch(CtrlMessageStream stream, logging::Span span)
    : stream_(std::move(stream)), span_(std::move(span)) {}

void ControlWatch::report_end() {
    ended_ = true;
    KLOG_WARN(span_, "Signal stream ended - this should never happen");
}

std::optional<CtrlMessage> ControlWatch::poll() {
    if (kept_) return std::exchange(kept_, std::nullopt);
    if (ended_) return std::nullopt;
    auto ready = stream_.try_next();
    if (!ready) return std::nullopt;
    // The result has two layers: an empty outer one means nothing is ready yet, an empty inner one
    // is the end of the stream.
    if (!*ready) report_end();
    return std::move(*ready);
}

boost::asio::awaitable<void> ControlWatch::wait() {
    if (kept_) co_return;
    if (!ended_) {
        // Stored before anything else can run: the message is the watch's from here on.
        kept_ = co_await stream_.next();
        if (kept_) co_return;
        report_end();
    }
    // Completing here would let the stream's side win a race with no message kept.
    co_await sync::wait_until_cancelled();
}

boost::asio::awaitable<std::optional<CtrlMessage>> poll_after_yield(ControlWatch& ctrl) {
    co_await boost::asio::defer(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_return ctrl.poll();
}

}  // namespace kestrune::common::signals

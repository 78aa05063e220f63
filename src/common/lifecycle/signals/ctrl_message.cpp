/*
 * Gives each service its own queue of control messages from a shared broadcast sender, read by
 * waiting or by polling. Both reads hand out the stored first message before touching the
 * receiver, and both step over a gap left by lag and try again. The shutdown wait sits on top of
 * the waiting read.
 */
#include "common/lifecycle/signals/ctrl_message.hpp"

#include <string_view>
#include <utility>

#include "common/logging/log.hpp"
#include "common/sync/cancellation.hpp"

namespace kestrune::common::signals {

broadcast::Sender<CtrlMessage> make_ctrl_message_channel() {
    return broadcast::channel<CtrlMessage>(kCtrlMessageCapacity).first;
}

CtrlMessageStream::CtrlMessageStream(broadcast::Receiver<CtrlMessage> receiver, std::optional<CtrlMessage> first)
    : receiver_(std::move(receiver)), first_(std::move(first)) {}

// A moved-from optional still holds a value, so the exchange empties it and the message is
// delivered once.
std::optional<CtrlMessage> CtrlMessageStream::take_first() { return std::exchange(first_, std::nullopt); }

CtrlMessageStream CtrlMessageStream::subscribe(const broadcast::Sender<CtrlMessage>& sender) {
    return CtrlMessageStream(sender.subscribe());
}

boost::asio::awaitable<std::optional<CtrlMessage>> CtrlMessageStream::next() {
    if (auto first = take_first()) co_return first;
    for (;;) {
        auto received = co_await receiver_.recv();
        if (received) co_return std::move(*received);
        if (received.error().closed()) co_return std::nullopt;
        KLOG_DEBUG("Signal stream too slow. Skip {} items", received.error().skipped);
    }
}

std::optional<std::optional<CtrlMessage>> CtrlMessageStream::try_next() {
    if (auto first = take_first()) return std::optional<std::optional<CtrlMessage>>(std::in_place, std::move(first));
    for (;;) {
        auto received = receiver_.try_recv();
        if (!received) return std::nullopt;
        if (*received) return std::optional<CtrlMessage>(std::move(**received));
        // A filled outer optional with an empty inner one means the end; an empty outer one means
        // nothing yet.
        if (received->error().closed()) return std::optional<CtrlMessage>();
        KLOG_DEBUG("Signal stream too slow. Skip {} items", received->error().skipped);
    }
}

boost::asio::awaitable<void> wait_for_shutdown(CtrlMessageStream& ctrl, const logging::Span& span) {
    for (;;) {
        const auto message = co_await ctrl.next();
        if (!message) break;
        // A reload read here is consumed, so later reads of `ctrl` won't return it.
        if (std::holds_alternative<Shutdown>(*message)) co_return;
    }
    KLOG_WARN(span, "Signal stream ended - this should never happen");
    // Returning here would look like a received `Shutdown` to the caller.
    co_await sync::wait_until_cancelled();
}

}  // namespace kestrune::common::signals

/*
 * Reads a control stream so that its end is logged once and then remembered in `ended_`, which
 * both the polling and the waiting read check before touching the stream.
 */
#include "common/signals/next_event.hpp"

#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "common/sync/cancellation.hpp"

namespace kestrune::common::signals {

namespace {
constexpr std::string_view kLogTarget = "kestrune_lib::common::signals";
}

ControlWatch::ControlWatch(CtrlMessageStream stream, logging::Span span)
    : stream_(std::move(stream)), span_(std::move(span)) {}

void ControlWatch::report_end() {
    ended_ = true;
    KLOG_WARN(span_, "Signal stream ended - this should never happen");
}

std::optional<CtrlMessage> ControlWatch::poll() {
    if (ended_) return std::nullopt;
    auto ready = stream_.try_next();
    if (!ready) return std::nullopt;
    // Two nested optionals: an empty outer one means nothing is ready yet, an empty inner one
    // means the stream has ended, which the caller also sees as no message.
    if (!*ready) report_end();
    return std::move(*ready);
}

boost::asio::awaitable<CtrlMessage> ControlWatch::next() {
    if (!ended_) {
        if (auto message = co_await stream_.next()) co_return std::move(*message);
        report_end();
    }
    co_await sync::wait_until_cancelled();
    // A wait that never ends by itself has ended: treat it as the cancellation it must be.
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace kestrune::common::signals

#pragma once

// The control messages the signal task broadcasts to every service, and one
// service's stream of them.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/lifecycle/broadcast/broadcast.hpp"
#include "common/logging/log.hpp"

namespace kestrune::common::config {
struct Config;
}

namespace kestrune::common::signals {

// The target of the signal task's lines and of the services' control streams.
inline constexpr std::string_view kLogTarget = "kestrune_lib::common::signals";

// Stop accepting work, drain and end.
struct Shutdown {};

// A newly read and validated configuration; copies share the one `Config`.
struct ConfigReload {
    std::shared_ptr<const config::Config> config;
};

using CtrlMessage = std::variant<Shutdown, ConfigReload>;

// Unread messages a stream may hold before the oldest are overwritten.
inline constexpr std::size_t kCtrlMessageCapacity = 1024;

// The sending side of a new control-message channel. The receiver that comes with the
// channel is dropped: until the first subscription nobody listens.
[[nodiscard]] broadcast::Sender<CtrlMessage> make_ctrl_message_channel();

class CtrlMessageStream {
public:
    // `first`, when given, comes before everything the receiver gets (a message sent
    // before the stream existed that it must still see).
    explicit CtrlMessageStream(broadcast::Receiver<CtrlMessage> receiver,
                               std::optional<CtrlMessage> first = std::nullopt);
    CtrlMessageStream(CtrlMessageStream&&) noexcept = default;
    CtrlMessageStream& operator=(CtrlMessageStream&&) noexcept = default;

    // A stream that receives every message sent from now on.
    [[nodiscard]] static CtrlMessageStream subscribe(const broadcast::Sender<CtrlMessage>& sender);

    // The next message, or none once every sender is gone (and again on every later
    // call). A stream that fell behind logs how many messages it lost and goes on with
    // the oldest one still held. Cancelling the wait loses no message.
    boost::asio::awaitable<std::optional<CtrlMessage>> next();

    // What `next` would give at once, without waiting: none when nothing is ready yet,
    // otherwise the next message or the end. A loop whose other event is always ready
    // (a flood of connections, a failing accept) looks here first, so its control
    // messages are never starved.
    std::optional<std::optional<CtrlMessage>> try_next();

private:
    std::optional<CtrlMessage> take_first();

    broadcast::Receiver<CtrlMessage> receiver_;
    std::optional<CtrlMessage> first_;
};

// Waits for `Shutdown`, skipping reloads. An ended stream is warned about once and then
// no longer read: the wait goes on until the caller is cancelled.
boost::asio::awaitable<void> wait_for_shutdown(CtrlMessageStream& ctrl, const logging::Span& span);

}  // namespace kestrune::common::signals

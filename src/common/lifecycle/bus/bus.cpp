/*
 * Carries close notices down to a session's connections and closure reports back up, over one
 * shared map of named channels. The builder opens the standing report channel first; a connection
 * then goes from Unsubscribed through Subscribed to Notified, each step consuming the receiver
 * before it. A notice wakes next_wait, into_notified drops the subscription, and report_closed
 * sends the session id that the service reads through disconnection_notified.
 */
#include "common/lifecycle/bus/bus.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace kestrune::common::bus {

namespace {
constexpr std::string_view kLogTarget = detail::kLogTarget;
using errors::BusError;
using errors::SessionDisconnectionBusError;

std::unexpected<SessionDisconnectionBusError> wrapped(BusError error) {
    return std::unexpected(SessionDisconnectionBusError(SessionDisconnectionBusError::General{std::move(error)}));
}
}  // namespace

std::string session_channel(std::string_view session_id) {
    std::string name;
    // 8 is the length of "session:", so an id of 36 characters reserves 44 and the appends need no
    // second allocation.
    name.reserve(8 + session_id.size());
    name.append("session:").append(session_id);
    return name;
}

std::expected<void, SessionDisconnectionBusError> CloseConnectionSender::notify(std::string_view session_id) const {
    // Receivers look only at the arrival of a notice, never at its text.
    auto sent = bus_.send(session_channel(session_id), std::string());
    if (sent) {
        KLOG_DEBUG("Notified {} receivers for disconnecting session: {}", *sent, session_id);
        return {};
    }
    if (std::holds_alternative<BusError::BusNameDoesNotExist>(sent.error().value)) {
        return std::unexpected(SessionDisconnectionBusError(SessionDisconnectionBusError::SessionDoesNotExist{}));
    }
    return wrapped(std::move(sent.error()));
}

std::size_t CloseConnectionSender::session_id_subscribed_len() const {
    const std::size_t names = bus_.len();
    // The standing report channel is a name too and is not a session: 3 names mean 2 sessions,
    // however many connections each has. The zero case keeps the unsigned subtraction from
    // wrapping.
    return names == 0 ? 0 : names - 1;
}

boost::asio::awaitable<std::expected<std::string, SessionDisconnectionBusError>>
CloseConnectionSender::disconnection_notified() {
    auto received = co_await closed_receiver_.channel().recv();
    if (!received) co_return report_failure(received.error());
    co_return std::move(*received);
}

std::optional<std::expected<std::string, SessionDisconnectionBusError>>
CloseConnectionSender::try_disconnection_notified() {
    auto received = closed_receiver_.channel().try_recv();
    if (!received) return std::nullopt;
    if (!*received) return report_failure(received->error());
    // The first star opens the optional, the second the expected inside it.
    return std::move(**received);
}

std::unexpected<SessionDisconnectionBusError> CloseConnectionSender::report_failure(const broadcast::RecvError& error) {
    // Once set, the flag stays set; a lag leaves it as it was.
    reports_closed_ = reports_closed_ || error.closed();
    return wrapped(detail::recv_failure(error));
}

CloseConnectionBus CloseConnectionBusBuilder::build() {
    NamedBus<std::string> bus;
    // Subscribing here creates the channel before any connection can report; without it
    // report_closed would be refused. The first subscriber also fixes the capacity.
    auto closed = bus.subscribe(std::string(kConnectionClosed), kConnectionClosedCapacity);
    return {CloseConnectionSender(bus, std::move(closed)), bus};
}

CloseConnectionReceiver<Subscribed> CloseConnectionReceiver<Unsubscribed>::subscribe(std::string session_id) && {
    auto receiver = bus_.subscribe(session_channel(session_id));
    return {std::move(bus_), Subscribed{std::move(receiver), std::move(session_id)}};
}

boost::asio::awaitable<CloseConnectionReceiver<Notified>> CloseConnectionReceiver<Subscribed>::notified() && {
    // The state moves into the coroutine now, so the caller's object is consumed even
    // when the wait is never started.
    return wait(std::move(*this));
}

boost::asio::awaitable<CloseConnectionReceiver<Notified>> CloseConnectionReceiver<Subscribed>::wait(
    CloseConnectionReceiver self) {
    // The operation keeps a pointer to `self`, which lives in this coroutine's frame until the
    // wait ends.
    co_await self.async_arrived(boost::asio::use_awaitable);
    co_return std::move(self).into_notified();
}

sync::Notify* CloseConnectionReceiver<Subscribed>::next_wait(const boost::asio::any_io_executor& executor) {
    if (arrived_) return nullptr;
    if (!channel_closed_) {
        auto& channel = state_.receiver.channel();
        std::optional<broadcast::RecvResult<std::string>> received;
        while (!received) {
            // The waker registers under the channel's lock, so a send cannot slip in between the
            // look and the wait. A null waker means that a message, a lag or the close is ready to
            // be taken.
            if (sync::Notify* waker = channel.waker(executor)) return waker;
            received = channel.try_recv();
        }
        // A lag means notices came; only their arrival matters.
        if (*received || received->error().lagged()) {
            // Later calls return at once from here on, and further notices stay unread until the
            // subscription is released.
            arrived_ = true;
            return nullptr;
        }
        KLOG_WARN("Could not receive disconnect session notification: {}",
                  detail::recv_failure(received->error()).debug());
        // Remembered so that the next ask skips the channel and does not log the warning again.
        channel_closed_ = true;
    }
    // The connection goes on as if no notice had come; its subscription goes when the
    // receiver does.
    if (!never_) never_ = std::make_unique<sync::Notify>(executor);
    // Kept as a member because the pending wait refers to it after this call returns.
    return never_.get();
}

// The inner block destroys the subscription at once instead of leaving it to the caller's
// moved-from object. The session's count therefore falls before a report can be sent from the
// Notified state.
CloseConnectionReceiver<Notified> CloseConnectionReceiver<Subscribed>::into_notified() && {
    { auto released = std::move(state_.receiver); }
    return {std::move(bus_), Notified{std::move(state_.session_id)}};
}

std::expected<void, SessionDisconnectionBusError> CloseConnectionReceiver<Notified>::report_closed() && {
    // The report carries the bare session id without the channel prefix, and the id is given up
    // even when the send is refused.
    auto sent = bus_.send(kConnectionClosed, std::move(state_.session_id));
    if (!sent) return wrapped(std::move(sent.error()));
    return {};
}

}  // namespace kestrune::common::bus

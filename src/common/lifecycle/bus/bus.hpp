#pragma once

// Named broadcast channels in one shared map, and the close-connection bus built on them.
//
// A `NamedBus<T>` is a handle on a map from a name to one broadcast channel. A channel
// exists exactly while somebody listens on it: the first `subscribe` of a name creates
// it, the destruction of its last `BusReceiver` removes it (closing the channel), and a
// send to a name nobody listens on is refused. Every operation takes the map's mutex for
// one short section (a look-up plus one channel operation); none holds it across a wait.
//
// The close-connection bus carries "this session must close" from the close-connection
// service down to the connections of a session, and "my connection of this session has
// closed" back up on the standing channel "connection_closed". Session channels are kept
// under "session:" + id, so that no session id can name the standing channel or collide
// with it; only the bus's DEBUG lines show that prefix.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "common/errors/error.hpp"
#include "common/errors/runtime_errors.hpp"
#include "common/lifecycle/broadcast/broadcast.hpp"
#include "common/logging/log.hpp"

namespace kestrune::common::bus {

// Messages a channel holds for a receiver that has not read them yet.
inline constexpr std::size_t kDefaultCapacity = 100;

namespace detail {

inline constexpr std::string_view kLogTarget = "kestrune_lib::common::bus";

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

// The texts of a failed receive.
inline errors::BusError recv_failure(const broadcast::RecvError& error) {
    if (error.lagged()) {
        return errors::BusError::General{errors::Error(fmt::format("channel lagged by {} messages", error.skipped))};
    }
    return errors::BusError::General{errors::Error("channel closed")};
}

template <class T>
struct Subscription {
    broadcast::Sender<T> sender;  // the name's only sender: removing the entry closes the channel
    std::size_t receiver_count = 0;
};

template <class T>
struct Map {
    std::mutex mutex;
    std::unordered_map<std::string, Subscription<T>, NameHash, std::equal_to<>> entries;
};

}  // namespace detail

template <class T>
class NamedBus;

// One subscription to a name. Its destruction lowers the name's count and removes the
// channel after the last one.
template <class T>
class BusReceiver {
public:
    BusReceiver(BusReceiver&&) noexcept = default;
    BusReceiver& operator=(BusReceiver&& other) noexcept {
        BusReceiver old(std::move(*this));
        map_ = std::move(other.map_);
        name_ = std::move(other.name_);
        receiver_ = std::move(other.receiver_);
        return *this;
    }
    BusReceiver(const BusReceiver&) = delete;
    BusReceiver& operator=(const BusReceiver&) = delete;

    ~BusReceiver() {
        if (!map_) return;  // moved from
        using detail::kLogTarget;
        const auto span = logging::Span::create(logging::Level::Info, kLogTarget, "Bus Receiver Drop");
        KLOG_DEBUG(span, "Dropping BusReceiver for name: {}", name_);
        // The sender goes with the entry; it is destroyed after the unlock, as is this
        // receiver's own end of the channel (after the destructor body).
        std::optional<broadcast::Sender<T>> removed;
        {
            const std::lock_guard lock(map_->mutex);
            const auto found = map_->entries.find(name_);
            if (found == map_->entries.end()) {
                KLOG_ERROR(span, "Expected bus name but not found: {}", name_);
                return;
            }
            KLOG_DEBUG(span, "Dropping BusReceiver, name: {}, receiver count: {}", name_, found->second.receiver_count);
            if (--found->second.receiver_count == 0) {
                removed.emplace(std::move(found->second.sender));
                map_->entries.erase(found);
                KLOG_DEBUG(span, "Bus with name droped: {}", name_);
            }
        }
    }

    [[nodiscard]] const std::string& name() const { return name_; }

    // The next message; `BusError::General` with "channel lagged by {n} messages" when
    // this receiver fell further behind than the channel holds (the next receive goes on
    // with the oldest message still held), or "channel closed". Cancelling it loses no
    // message.
    boost::asio::awaitable<std::expected<T, errors::BusError>> receive() {
        auto received = co_await receiver_.recv();
        if (!received) co_return std::unexpected(detail::recv_failure(received.error()));
        co_return std::move(*received);
    }

    // A receive that never waits: none when nothing is ready.
    std::optional<std::expected<T, errors::BusError>> try_receive() {
        auto received = receiver_.try_recv();
        if (!received) return std::nullopt;
        if (!*received) return std::unexpected(detail::recv_failure(received->error()));
        return std::move(**received);
    }

    // The channel's own receiver, for callers that tell a lag from a closed channel.
    [[nodiscard]] broadcast::Receiver<T>& channel() { return receiver_; }

private:
    friend class NamedBus<T>;
    BusReceiver(std::shared_ptr<detail::Map<T>> map, std::string name, broadcast::Receiver<T> receiver)
        : map_(std::move(map)), name_(std::move(name)), receiver_(std::move(receiver)) {}

    std::shared_ptr<detail::Map<T>> map_;
    std::string name_;
    broadcast::Receiver<T> receiver_;
};

// A handle on one shared map of channels; copies share the map.
template <class T>
class NamedBus {
public:
    NamedBus() : map_(std::make_shared<detail::Map<T>>()) {}

    // Joins the channel of `name`, creating it with room for `capacity` unread messages
    // per receiver when nobody listens on it yet (a live channel keeps its capacity).
    [[nodiscard]] BusReceiver<T> subscribe(std::string name, std::size_t capacity = kDefaultCapacity) const {
        const std::lock_guard lock(map_->mutex);
        if (const auto found = map_->entries.find(name); found != map_->entries.end()) {
            ++found->second.receiver_count;
            return BusReceiver<T>(map_, std::move(name), found->second.sender.subscribe());
        }
        auto [sender, receiver] = broadcast::channel<T>(capacity);
        map_->entries.emplace(name, detail::Subscription<T>{std::move(sender), 1});
        return BusReceiver<T>(map_, std::move(name), std::move(receiver));
    }

    // Delivers `message` to every receiver of `name` and returns how many there are;
    // never waits. A name nobody listens on gives `BusNameDoesNotExist`.
    std::expected<std::size_t, errors::BusError> send(std::string_view name, T message) const {
        std::optional<broadcast::Sender<T>> removed;
        const std::lock_guard lock(map_->mutex);
        const auto found = map_->entries.find(name);
        if (found == map_->entries.end())
            return std::unexpected(errors::BusError(errors::BusError::BusNameDoesNotExist{std::string(name)}));
        auto sent = found->second.sender.send(std::move(message));
        if (sent) return *sent;
        // Not reached while the counts hold (a counted receiver is alive), kept as the
        // channel's own answer: a channel without receivers is no channel.
        using detail::kLogTarget;
        KLOG_WARN("Send failed: channel closed, removing named bus {}", name);
        removed.emplace(std::move(found->second.sender));
        map_->entries.erase(found);
        return std::unexpected(errors::BusError(errors::BusError::General{errors::Error("channel closed")}));
    }

    // The number of names with at least one receiver.
    [[nodiscard]] std::size_t len() const {
        const std::lock_guard lock(map_->mutex);
        return map_->entries.size();
    }

private:
    std::shared_ptr<detail::Map<T>> map_;
};

// ---------------------------------------------------------------------------------------
// The close-connection bus.

inline constexpr std::string_view kConnectionClosed = "connection_closed";
// Reports a confirmation may have to wait behind: a listing of hundreds of sessions
// comes back as at least as many reports while the service is busy confirming.
inline constexpr std::size_t kConnectionClosedCapacity = 4096;

// The channel name of a session's notices.
std::string session_channel(std::string_view session_id);

// The service's end: sends notices and reads the closure reports of "connection_closed",
// whose channel lives as long as this sender.
class CloseConnectionSender {
public:
    // Notifies every connection of the session that listens now. `SessionDoesNotExist`
    // when none does.
    std::expected<void, errors::SessionDisconnectionBusError> notify(std::string_view session_id) const;

    // Sessions with at least one listening connection.
    [[nodiscard]] std::size_t session_id_subscribed_len() const;

    // The next reported session id; a lag of the report channel is an error after which
    // the next call goes on with the oldest report still held.
    boost::asio::awaitable<std::expected<std::string, errors::SessionDisconnectionBusError>> disconnection_notified();

    // The same without waiting: none when no report is ready.
    std::optional<std::expected<std::string, errors::SessionDisconnectionBusError>> try_disconnection_notified();

    // True once a receive found the report channel closed: no report can come any more.
    // (A lag only lost reports.)
    [[nodiscard]] bool reports_closed() const { return reports_closed_; }

private:
    std::unexpected<errors::SessionDisconnectionBusError> report_failure(const broadcast::RecvError& error);

    friend class CloseConnectionBusBuilder;
    CloseConnectionSender(NamedBus<std::string> bus, BusReceiver<std::string> closed_receiver)
        : bus_(std::move(bus)), closed_receiver_(std::move(closed_receiver)) {}

    NamedBus<std::string> bus_;
    BusReceiver<std::string> closed_receiver_;
    bool reports_closed_ = false;
};

struct CloseConnectionBus {
    CloseConnectionSender sender;
    NamedBus<std::string> connections;  // the connections' side of the same bus
};

class CloseConnectionBusBuilder {
public:
    static CloseConnectionBus build();
};

// The states of a connection's receiver.
struct Unsubscribed {};
struct Subscribed {
    BusReceiver<std::string> receiver;
    std::string session_id;
};
struct Notified {
    std::string session_id;
};

template <class S>
class CloseConnectionReceiver;

template <>
class CloseConnectionReceiver<Unsubscribed> {
public:
    explicit CloseConnectionReceiver(NamedBus<std::string> bus) : bus_(std::move(bus)) {}

    // Listens for notices of `session_id` (the session's first connection opens its channel).
    [[nodiscard]] CloseConnectionReceiver<Subscribed> subscribe(std::string session_id) &&;

private:
    NamedBus<std::string> bus_;
};

template <>
class CloseConnectionReceiver<Subscribed> {
public:
    CloseConnectionReceiver(NamedBus<std::string> bus, Subscribed state)
        : bus_(std::move(bus)), state_(std::move(state)) {}

    [[nodiscard]] const std::string& session_id() const { return state_.session_id; }

    // Completes when a notice for the session arrives (several notices count as one; a
    // lag means notices came), releasing the subscription. When the channel closes
    // instead, WARN once and wait until the caller cancels: the connection goes on.
    [[nodiscard]] boost::asio::awaitable<CloseConnectionReceiver<Notified>> notified() &&;

    // The same wait, keeping the receiver, for a task that asks again in each of its
    // selects instead of keeping a task of its own for the wait: a notice that came is kept
    // here (a select that a notice lost still finds it on the next ask), an abandoned wait
    // takes nothing, and the WARN of a closed channel comes once. A plain asynchronous
    // operation completing with no error, or operation_aborted once cancelled: a select that
    // idles for a session's life holds no frame or task for it. The receiver must outlive
    // the wait. `into_notified` then releases the subscription.
    template <class Token>
    auto async_arrived(Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code)>(ArrivalWait{this}, token);
    }
    [[nodiscard]] CloseConnectionReceiver<Notified> into_notified() &&;

private:
    // The steps of async_arrived: each asks the receiver and completes, or waits on the
    // Notify it names and asks again. It never completes inside its initiating call.
    struct ArrivalWait {
        CloseConnectionReceiver* receiver;
        bool initiating = true;

        template <class Self>
        void operator()(Self& self, boost::system::error_code error = {}) {
            const bool first = std::exchange(initiating, false);
            if (error) {
                self.complete(error);
                return;
            }
            if (sync::Notify* notify = receiver->next_wait(boost::asio::get_associated_executor(self))) {
                notify->async_wait(std::move(self));
                return;
            }
            if (first) {
                boost::asio::post(std::move(self));
                return;
            }
            self.complete(boost::system::error_code{});
        }
    };

    // Takes a notice that is there (or learns that the channel closed, with its WARN); none
    // once a notice came, else the Notify to wait on for the next look. A closed channel's
    // wait is on a Notify nothing raises, which only the caller's cancellation ends.
    sync::Notify* next_wait(const boost::asio::any_io_executor& executor);
    static boost::asio::awaitable<CloseConnectionReceiver<Notified>> wait(CloseConnectionReceiver self);

    NamedBus<std::string> bus_;
    Subscribed state_;
    bool arrived_ = false;
    bool channel_closed_ = false;
    std::unique_ptr<sync::Notify> never_;  // made when the channel closed
};

template <>
class CloseConnectionReceiver<Notified> {
public:
    // Only for Asio, whose spawned waits need a default result; it reports to no service.
    CloseConnectionReceiver() = default;
    CloseConnectionReceiver(NamedBus<std::string> bus, Notified state)
        : bus_(std::move(bus)), state_(std::move(state)) {}

    [[nodiscard]] const std::string& session_id() const { return state_.session_id; }
    [[nodiscard]] const NamedBus<std::string>& bus() const { return bus_; }

    // Reports on "connection_closed" that this connection of the session has closed.
    // Refused with the wrapped `BusNameDoesNotExist` once the service is gone.
    std::expected<void, errors::SessionDisconnectionBusError> report_closed() &&;

private:
    NamedBus<std::string> bus_;
    Notified state_;
};

}  // namespace kestrune::common::bus

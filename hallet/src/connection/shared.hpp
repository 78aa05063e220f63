#pragma once

// The shared object of one connection: the protocol connection and everything waiting on it
// behind the connection lock, the channel the endpoint driver feeds it through, and the
// connection driver. `Connecting`, `Connection` and both stream halves hold a `ConnectionRef`
// to it; the driver keeps it alive on its own until the protocol connection is drained, or
// until the runtime's execution context shuts down (runtime/drivers.hpp).
//
// The driver is a coalesced kick: any number of kicks before it runs make one run on its
// strand. A run applies at most 256 events of the inbox, builds up to 20 datagrams under the
// lock and sends them after releasing it, runs the timer, hands the protocol's events on to
// the endpoint and to the waiting operations, and kicks itself again only when it stopped at
// one of its limits; everything else wakes it (a user operation, a datagram, the timer, the
// socket turning writable).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "common/logging/log.hpp"
#include "common/thread_stock/thread_stock.hpp"
#include "hallet/connection/park.hpp"
#include "hallet/endpoint/events.hpp"
#include "hallet/runtime/drivers.hpp"
#include "hallet/runtime/runtime.hpp"
#include "hallet/runtime/udp_state.hpp"
#include "hallet_proto/connection/connection.hpp"
#include "hallet_proto/connection/events.hpp"
#include "hallet_proto/endpoint/endpoint.hpp"
#include "hallet_proto/shared.hpp"
#include "hallet_proto/util/bytes.hpp"
#include "hallet_proto/util/sorted_table.hpp"
#include "hallet_proto/varint.hpp"

namespace hallet::connection {

using ConnectionError = hallet_proto::connection::ConnectionError;
using ConnectionEvent = hallet_proto::connection::ConnectionEvent;
using ConnectionHandle = hallet_proto::endpoint::ConnectionHandle;
using StreamId = hallet_proto::StreamId;
using VarInt = hallet_proto::VarInt;

// The target of the lines of a connection, its driver and its handles.
inline constexpr std::string_view kLogTarget = "hallet::connection";

// Datagrams a connection's inbox holds at most; more are dropped as the network would drop
// them, so a flood to one known id cannot grow memory. New ids are never dropped.
inline constexpr std::size_t kInboxDatagrams = 1024;
// Inbox events one driver run applies before it yields and kicks itself again.
inline constexpr std::size_t kInboxEventsPerRun = 256;
// Datagrams (each segment of a batch counted) one driver run sends before it yields.
inline constexpr std::size_t kDatagramsPerRun = 20;

// The place of `dir` in what the shared object keeps by direction.
[[nodiscard]] constexpr std::size_t dir_index(hallet_proto::Dir dir) { return static_cast<std::size_t>(dir); }

// The connection-event channel, fed by the endpoint driver. Its lock is a leaf: nothing else
// is taken while it is held.
class ConnectionInbox {
public:
    // `wake` kicks the connection driver; it runs without the inbox lock. Set once, before
    // the endpoint holds a sender.
    void set_wake(std::function<void()> wake) {
        std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
    }

    // False when a datagram was dropped because the inbox is full.
    bool send(ConnectionEvent event);
    // Whether a datagram sent now would be queued: the endpoint asks before it copies one,
    // for every datagram it can name the connection of. A refusal counts as a drop (and is
    // logged as one); a closed inbox that is full refuses what it would discard anyway.
    [[nodiscard]] bool admits_datagram();
    // The only sender is gone: the receiver sees that once it took every queued event.
    void close();

    struct Received {
        std::optional<ConnectionEvent> event;
        bool closed = false;  // nothing queued and no sender left
    };
    [[nodiscard]] Received try_recv();
    [[nodiscard]] std::size_t size() const;
    // The endpoint has no user handle left: it will close its socket as soon as its
    // connections are gone, so one that only drains has no reason to wait any longer.
    void endpoint_unused();
    [[nodiscard]] bool is_endpoint_unused() const;

private:
    mutable std::mutex mutex_;
    // A queue whose storage stays between bursts: events from `head_` on are pending, and
    // the vector is cleared (keeping its capacity) whenever the driver took them all.
    std::vector<ConnectionEvent> events_;
    std::size_t head_ = 0;
    std::atomic<std::size_t> datagrams_{0};  // changed under the lock, read without it too
    bool closed_ = false;
    bool endpoint_unused_ = false;
    std::function<void()> wake_;
    runtime::LogLimit drop_log_;

    void wake();
    // False, with the drop logged, when the inbox holds its most datagrams.
    bool has_datagram_room();
};

// The endpoint's end of an inbox: releasing it closes the channel.
class ConnectionEventSender {
public:
    explicit ConnectionEventSender(std::shared_ptr<ConnectionInbox> inbox) : inbox_(std::move(inbox)) {}
    ConnectionEventSender(const ConnectionEventSender&) = delete;
    ConnectionEventSender& operator=(const ConnectionEventSender&) = delete;
    ~ConnectionEventSender() { inbox_->close(); }
    bool send(ConnectionEvent event) { return inbox_->send(std::move(event)); }
    [[nodiscard]] bool admits_datagram() { return inbox_->admits_datagram(); }
    void endpoint_unused() { inbox_->endpoint_unused(); }

private:
    std::shared_ptr<ConnectionInbox> inbox_;
};

// What became of a send half whose handle is alive, for `SendStream::acknowledged`.
struct SendOutcome {
    bool finished = false;          // every byte and the FIN acknowledged
    std::optional<VarInt> stopped;  // the peer's STOP_SENDING code
    bool reset_locally = false;     // the application reset it
};

// What a connection keeps for each of its streams that an operation waits on or a send half
// is open on. A relayed connection holds one or two streams; a `WaiterList` moved by an
// entry added or erased before it takes its parked operations along (park.hpp).
template <class T>
using StreamTable = hallet_proto::util::SortedTable<hallet_proto::StreamId, T>;

class ConnectionShared final : public std::enable_shared_from_this<ConnectionShared>, public runtime::Driver {
public:
    struct Deferred {
        Wakeups wakeups;
        bool kick = false;
    };

    ConnectionShared(ConnectionHandle handle, std::unique_ptr<hallet_proto::connection::Connection> connection,
                     std::shared_ptr<endpoint::EndpointEventQueue> endpoint_events,
                     std::shared_ptr<runtime::AsyncUdpSocket> socket, std::shared_ptr<runtime::Runtime> runtime);
    ConnectionShared(const ConnectionShared&) = delete;
    ConnectionShared& operator=(const ConnectionShared&) = delete;

    // Spawns the driver (once, right after creation).
    void start_driver();
    // The runtime shut down: wakes nobody and ends, every parked operation dropped unresumed.
    void abandon(std::vector<std::shared_ptr<void>>& keep) override;
    // Makes the driver run soon; any thread, any lock.
    void kick();
    void after_unlock(Deferred&& deferred);

    // ---- under `mutex` ----
    // Ends the connection with `reason` (the first reason stays) and wakes every waiter.
    void terminate(ConnectionError reason, Deferred& deferred);
    // The application's close: CONNECTION_CLOSE with `code` and `reason`, then LocallyClosed.
    void close_locally(VarInt code, hallet_proto::util::Bytes reason, Deferred& deferred);
    // The 0-RTT flag of a half made now: a client still handshaking.
    [[nodiscard]] bool zero_rtt_now() const;
    // A client whose 0-RTT data the server did not take.
    [[nodiscard]] bool zero_rtt_rejected() const;

    std::mutex mutex;
    std::unique_ptr<hallet_proto::connection::Connection> inner;
    ConnectionHandle handle;
    bool connected = false;
    std::optional<ConnectionError> error;
    std::uint64_t ref_count = 0;  // user handles
    WaiterList connected_waiters;
    WaiterList handshake_waiters;
    // By stream: an entry is made by the first wait (or the send half's creation) and goes
    // with the stream's half.
    StreamTable<WaiterList> read_waiters;
    StreamTable<WaiterList> write_waiters;
    StreamTable<WaiterList> ack_waiters;
    StreamTable<SendOutcome> send_outcomes;
    std::array<WaiterList, 2> stream_budget;   // by direction
    std::array<WaiterList, 2> stream_arrived;  // by direction
    WaiterList datagram_arrived;
    // A local close whose CONNECTION_CLOSE the driver has not yet handed to the socket, and
    // who waits for that: a process that exits right after a close still tells its peer.
    bool close_unsent = false;
    WaiterList close_sent_waiters;
    std::unique_ptr<runtime::AsyncTimer> timer;
    std::optional<runtime::Instant> timer_deadline;

    // ---- set at creation ----
    const std::shared_ptr<ConnectionInbox> inbox;
    const std::shared_ptr<endpoint::EndpointEventQueue> endpoint_events;
    const std::shared_ptr<runtime::AsyncUdpSocket> socket;
    const std::shared_ptr<runtime::Runtime> runtime;

private:
    // One built datagram or batch, waiting for the socket.
    struct Outgoing {
        hallet_proto::Transmit transmit;
        hallet_proto::util::BytesMut buffer;
    };
    // The thread's spare lists of built transmits: a quiet connection holds none (shared.cpp).
    static constexpr std::size_t kSpareOutgoingLists = 8;
    struct SpareOutgoingListsTag {};
    using SpareOutgoingLists =
        kestrune::common::thread_stock::ThreadStock<SpareOutgoingListsTag, std::vector<Outgoing>, kSpareOutgoingLists>;

    void drive();
    // Under the lock: applies one protocol event.
    void apply(hallet_proto::connection::Event event, Deferred& deferred);
    // Under the lock: builds transmits into `outgoing_` up to the step's datagram count;
    // true when it stopped at the count.
    bool build_transmits();
    // Under the lock: true when the timer fired (more work).
    bool poll_timer();
    // Without the lock: sends what was built, in order; false on an I/O error (in `error`).
    bool send_built(std::error_code& error);
    void end_driver(std::optional<std::error_code> io_error);

    DriverKick kick_;
    std::shared_ptr<runtime::Waker> waker_;
    // The driver's logging span, "drive" with the connection's id.
    kestrune::common::logging::Span span_;
    // Driver-owned (only the driver's strand touches them, or the runtime's shutdown once no
    // thread runs the strand).
    runtime::DriverRegistry* registry_ = nullptr;
    std::shared_ptr<ConnectionShared> driver_self_;
    bool driver_done_ = false;
    std::unique_ptr<runtime::UdpPoller> writable_waiter_;
    std::vector<Outgoing> outgoing_;
    std::size_t outgoing_built_ = 0;
    std::size_t outgoing_sent_ = 0;
};

// A counted reference: each user handle (Connecting, Connection, a stream half) holds one.
// Releasing the last closes the connection with code 0 and an empty reason, unless it is
// closed already.
class ConnectionRef {
public:
    ConnectionRef() = default;
    // Takes a reference the caller counted already, under the lock (`ref_count` raised).
    static ConnectionRef adopt_locked(std::shared_ptr<ConnectionShared> shared) {
        ++shared->ref_count;
        ConnectionRef ref;
        ref.shared_ = std::move(shared);
        return ref;
    }
    ConnectionRef(const ConnectionRef& other);
    ConnectionRef& operator=(const ConnectionRef& other);
    ConnectionRef(ConnectionRef&& other) noexcept = default;
    ConnectionRef& operator=(ConnectionRef&& other) noexcept;
    ~ConnectionRef() { reset(); }

    void reset();
    [[nodiscard]] explicit operator bool() const noexcept { return shared_ != nullptr; }
    [[nodiscard]] ConnectionShared* operator->() const noexcept { return shared_.get(); }
    [[nodiscard]] ConnectionShared& operator*() const noexcept { return *shared_; }
    [[nodiscard]] const std::shared_ptr<ConnectionShared>& shared() const noexcept { return shared_; }

private:
    std::shared_ptr<ConnectionShared> shared_;
};

using Lock = Locked<ConnectionShared>;

}  // namespace hallet::connection

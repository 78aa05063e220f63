#include "hallet/connection/shared.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "common/logging/log.hpp"
#include "common/thread_stock/thread_stock.hpp"
#include "hallet_proto/transport_error.hpp"

namespace hallet::connection {

namespace asio = boost::asio;
namespace proto_events = hallet_proto::connection::events;
namespace stream_event = hallet_proto::connection::streams::state::event;

namespace {

// What one `poll_transmit` may batch, whatever the socket could take.
constexpr std::size_t kDatagramsPerTransmit = 10;
// How many taken events the inbox lets pile up at its front before it moves the rest down.
constexpr std::size_t kCompactAfter = 64;

// A transmit buffer is needed only from the build of a transmit to its send, which a drive
// does at once unless the socket is full: sent buffers go back to a stock of the thread's,
// so that a quiet connection holds none and the next drive on the thread reuses them.
// Bounded by what one drive builds.
constexpr std::size_t kSpareTransmitBuffers = kDatagramsPerRun;

struct SpareTransmitBuffersTag {};
using SpareTransmitBuffers = kestrune::common::thread_stock::ThreadStock<
    SpareTransmitBuffersTag, hallet_proto::util::BytesMut, kSpareTransmitBuffers>;

// The storage of an inbox's queue and of a driver's list of built transmits is needed only
// while a burst passes: drained, it goes to a stock of the thread's, so that a quiet
// connection holds neither and the next burst on the thread takes one without allocating.
constexpr std::size_t kSpareQueues = 8;
struct SpareInboxQueuesTag {};
using SpareInboxQueues =
    kestrune::common::thread_stock::ThreadStock<SpareInboxQueuesTag, std::vector<ConnectionEvent>, kSpareQueues>;

// Takes a spare of `Stock` into `storage` when it has none of its own.
template <class Stock, class T>
void take_spare(std::vector<T>& storage) {
    if (storage.capacity() != 0) return;
    if (auto spare = Stock::take()) storage = std::move(*spare);
}

// Gives `storage`, emptied, to `Stock`, or frees it when the stock is full. An inbox is
// filled on the endpoint's thread and drained on its driver's, which may be another: kept
// storage would pile up in the drainer's full stock's stead, one queue on every quiet
// connection.
template <class Stock, class T>
void give_spare(std::vector<T>& storage) {
    storage.clear();
    if (storage.capacity() != 0) (void)Stock::give(storage);
    storage = std::vector<T>();
}

}  // namespace

// ---- the inbox ----

bool ConnectionInbox::has_datagram_room() {
    if (datagrams_.load(std::memory_order_relaxed) < kInboxDatagrams) return true;
    if (drop_log_.allow(runtime::Clock::now())) {
        KLOG_DEBUG("connection inbox full ({} datagrams): dropping datagram", kInboxDatagrams);
    }
    return false;
}

bool ConnectionInbox::send(ConnectionEvent event) {
    const bool datagram = std::holds_alternative<hallet_proto::connection::events::DatagramConnectionEvent>(
        event.value);
    {
        std::lock_guard lock(mutex_);
        if (closed_) return true;
        if (datagram && !has_datagram_room()) return false;
        if (datagram) datagrams_.fetch_add(1, std::memory_order_relaxed);
        take_spare<SpareInboxQueues>(events_);
        events_.push_back(std::move(event));
    }
    wake();
    return true;
}

// Without the lock: only the endpoint adds datagrams, so a count read below the cap stays
// below it until the endpoint's own `send`; one read at the cap may be stale by what the
// driver took meanwhile, which loses a datagram the next read would have let in.
bool ConnectionInbox::admits_datagram() { return has_datagram_room(); }

void ConnectionInbox::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    wake();
}

void ConnectionInbox::wake() {
    // Set before the endpoint could send (under the endpoint lock, which every send holds).
    if (wake_) wake_();
}

ConnectionInbox::Received ConnectionInbox::try_recv() {
    std::lock_guard lock(mutex_);
    if (head_ == events_.size()) return Received{std::nullopt, closed_};
    Received got{std::move(events_[head_]), false};
    ++head_;
    if (head_ == events_.size()) {
        give_spare<SpareInboxQueues>(events_);
        head_ = 0;
    } else if (head_ >= kCompactAfter && 2 * head_ >= events_.size()) {
        // A driver that never empties the queue still reuses its front.
        events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    if (std::holds_alternative<hallet_proto::connection::events::DatagramConnectionEvent>(got.event->value))
        datagrams_.fetch_sub(1, std::memory_order_relaxed);
    return got;
}

void ConnectionInbox::endpoint_unused() {
    {
        std::lock_guard lock(mutex_);
        endpoint_unused_ = true;
    }
    wake();
}

bool ConnectionInbox::is_endpoint_unused() const {
    std::lock_guard lock(mutex_);
    return endpoint_unused_;
}

std::size_t ConnectionInbox::size() const {
    std::lock_guard lock(mutex_);
    return events_.size() - head_;
}

// ---- the shared object ----

ConnectionShared::ConnectionShared(ConnectionHandle handle_,
                                   std::unique_ptr<hallet_proto::connection::Connection> connection,
                                   std::shared_ptr<endpoint::EndpointEventQueue> events,
                                   std::shared_ptr<runtime::AsyncUdpSocket> socket_,
                                   std::shared_ptr<runtime::Runtime> runtime_)
    : inner(std::move(connection)),
      handle(handle_),
      inbox(std::make_shared<ConnectionInbox>()),
      endpoint_events(std::move(events)),
      socket(std::move(socket_)),
      runtime(std::move(runtime_)),
      kick_(runtime->executor()),
      writable_waiter_(socket->create_io_poller()) {}

void ConnectionShared::start_driver() {
    registry_ = &runtime::DriverRegistry::of(runtime->executor());
    if (registry_->add(*this)) {
        driver_self_ = shared_from_this();
    } else {
        // The runtime is gone already: nothing would ever run the driver.
        kick_.stop();
        driver_done_ = true;
    }
    span_ = kestrune::common::logging::Span::create(kestrune::common::logging::Level::Debug, kLogTarget, "drive",
                                                    {{"id", handle.value}});
    waker_ = runtime::make_waker(kicker(weak_from_this()));
    inbox->set_wake(kicker(weak_from_this()));
    kick();
}

void ConnectionShared::kick() {
    kick_(weak_from_this(), [](ConnectionShared& self) { self.drive(); });
}

void ConnectionShared::after_unlock(Deferred&& deferred) {
    resume_all(deferred.wakeups);
    if (deferred.kick) kick();
}

void ConnectionShared::terminate(ConnectionError reason, Deferred& deferred) {
    if (!error) error = std::move(reason);
    auto& wakeups = deferred.wakeups;
    handshake_waiters.wake_all(wakeups);
    for (auto& entry : write_waiters) entry.value.wake_all(wakeups);
    for (auto& entry : read_waiters) entry.value.wake_all(wakeups);
    for (auto& entry : ack_waiters) entry.value.wake_all(wakeups);
    stream_budget[dir_index(hallet_proto::Dir::Uni)].wake_all(wakeups);
    stream_budget[dir_index(hallet_proto::Dir::Bi)].wake_all(wakeups);
    stream_arrived[dir_index(hallet_proto::Dir::Uni)].wake_all(wakeups);
    stream_arrived[dir_index(hallet_proto::Dir::Bi)].wake_all(wakeups);
    datagram_arrived.wake_all(wakeups);
    connected_waiters.wake_all(wakeups);
}

void ConnectionShared::close_locally(VarInt code, hallet_proto::util::Bytes reason, Deferred& deferred) {
    // A connection closed or drained already sends no CONNECTION_CLOSE for this one.
    if (!inner->state.is_closed()) close_unsent = true;
    inner->close(runtime::to_core(runtime->now()), code, std::move(reason));
    terminate(ConnectionError{proto_events::error::LocallyClosed{}}, deferred);
    deferred.kick = true;
}

bool ConnectionShared::zero_rtt_now() const {
    return inner->side() == hallet_proto::Side::Client && inner->is_handshaking();
}

bool ConnectionShared::zero_rtt_rejected() const {
    return inner->side() == hallet_proto::Side::Client && !inner->is_handshaking() && !inner->accepted_0rtt();
}

// ---- the driver ----

void ConnectionShared::drive() {
    if (driver_done_) return;
    auto self = shared_from_this();
    std::error_code io_error;
    // What the socket refused last time goes first, so nothing is reordered.
    const bool flushed = send_built(io_error);
    if (io_error) {
        end_driver(io_error);
        return;
    }
    bool more = false;
    bool finished = false;
    // A close the run builds (all sent before it, so its packet is among this run's).
    bool close_built = false;
    {
        Lock lock(*this);
        std::size_t applied = 0;
        for (; applied < kInboxEventsPerRun; ++applied) {
            auto got = inbox->try_recv();
            if (!got.event) {
                if (got.closed) {
                    terminate(
                        proto_events::transport(hallet_proto::transport_error::Error(
                            hallet_proto::transport_error::Code::INTERNAL_ERROR, "endpoint driver future was dropped")),
                        lock.deferred);
                    finished = true;
                }
                break;
            }
            inner->handle_event(std::move(*got.event));
        }
        if (applied == kInboxEventsPerRun) more = true;
        if (!finished) {
            close_built = close_unsent && flushed;
            if (flushed) more |= build_transmits();
            more |= poll_timer();
            while (auto event = inner->poll_endpoint_events()) endpoint_events->send(handle, std::move(*event));
            while (auto event = inner->poll()) apply(std::move(*event), lock.deferred);
            if (inner->is_drained()) {
                if (!error) KLOG_FATAL("drained connections always have an error");
                finished = true;
            } else if (inner->state.is_draining() && inbox->is_endpoint_unused()) {
                // The peer closed and nothing is ever sent again: the draining period only
                // keeps late packets from being answered, and once the unused endpoint's
                // socket is closed nobody answers them anyway. The endpoint forgets the
                // connection now instead of some PTOs later.
                if (!error) KLOG_FATAL("draining connections always have an error");
                endpoint_events->send(handle,
                                      hallet_proto::connection::EndpointEvent{proto_events::endpoint_event::Drained{}});
                finished = true;
            }
        }
    }
    if (finished) {
        end_driver(std::nullopt);
        return;
    }
    const bool all_sent = send_built(io_error);
    if (io_error) {
        end_driver(io_error);
        return;
    }
    if (close_built && all_sent) {
        Lock lock(*this);
        close_unsent = false;
        close_sent_waiters.wake_all(lock.deferred.wakeups);
    }
    if (more) kick();
}

bool ConnectionShared::build_transmits() {
    if (outgoing_sent_ < outgoing_built_) return false;  // the socket is still full
    outgoing_built_ = 0;
    outgoing_sent_ = 0;
    const auto now = runtime::to_core(runtime->now());
    const std::size_t limit = std::clamp<std::size_t>(socket->max_transmit_segments(), 1, kDatagramsPerTransmit);
    std::size_t count = 0;
    take_spare<SpareOutgoingLists>(outgoing_);
    while (count < kDatagramsPerRun) {
        if (outgoing_.size() == outgoing_built_) outgoing_.emplace_back();
        Outgoing& slot = outgoing_[outgoing_built_];
        if (slot.buffer.capacity() == 0) {
            if (auto spare = SpareTransmitBuffers::take()) slot.buffer = std::move(*spare);
        }
        slot.buffer.clear();
        slot.buffer.reserve(std::size_t{inner->max_datagram_size()} * limit);
        auto transmit = inner->poll_transmit(now, limit, slot.buffer);
        if (!transmit) return false;
        if (transmit->segment_size) {
            if (*transmit->segment_size == 0) KLOG_FATAL("a batch with segment size 0");
            count += (transmit->size + *transmit->segment_size - 1) / *transmit->segment_size;
        } else {
            count += 1;
        }
        slot.transmit = *transmit;
        ++outgoing_built_;
    }
    return true;
}

bool ConnectionShared::send_built(std::error_code& error_out) {
    while (outgoing_sent_ < outgoing_built_) {
        auto writable = writable_waiter_->poll_writable(waker_);
        if (!writable) return false;  // the waiter kicks the driver when the socket drains
        if (!*writable) {
            error_out = writable->error();
            return false;
        }
        const Outgoing& out = outgoing_[outgoing_sent_];
        auto sent = socket->try_send(runtime::to_udp_transmit(out.transmit, out.buffer.span()));
        if (!sent) {
            if (runtime::is_would_block(sent.error())) continue;  // the next poll waits for the edge
            error_out = sent.error();
            return false;
        }
        ++outgoing_sent_;
    }
    for (Outgoing& slot : outgoing_) {
        if (slot.buffer.capacity() == 0) continue;
        slot.buffer.clear();
        (void)SpareTransmitBuffers::give(slot.buffer);
        slot.buffer = hallet_proto::util::BytesMut();  // freed here when the stock is full
    }
    give_spare<SpareOutgoingLists>(outgoing_);
    outgoing_built_ = 0;
    outgoing_sent_ = 0;
    return true;
}

bool ConnectionShared::poll_timer() {
    const auto deadline = inner->poll_timeout();
    if (!deadline) {
        timer_deadline.reset();
        return false;
    }
    const auto at = runtime::from_core(*deadline);
    if (!timer) {
        timer = runtime->new_timer(at);
    } else if (timer_deadline != at) {
        timer->reset(at);
    }
    timer_deadline = at;
    if (!timer->poll(waker_)) return false;
    inner->handle_timeout(runtime::to_core(runtime->now()));
    timer_deadline.reset();
    return true;
}

void ConnectionShared::apply(hallet_proto::connection::Event event, Deferred& deferred) {
    auto& wakeups = deferred.wakeups;
    auto wake_stream = [&](StreamTable<WaiterList>& waiters, StreamId id) {
        if (auto* list = waiters.find(id)) list->wake_all(wakeups);
    };
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, proto_events::event::HandshakeDataReady>) {
                handshake_waiters.wake_all(wakeups);
            } else if constexpr (std::is_same_v<E, proto_events::event::Connected>) {
                connected = true;
                connected_waiters.wake_all(wakeups);
            } else if constexpr (std::is_same_v<E, proto_events::event::ConnectionLost>) {
                terminate(std::move(e.reason), deferred);
            } else if constexpr (std::is_same_v<E, proto_events::event::Stream>) {
                std::visit(
                    [&](auto& s) {
                        using S = std::decay_t<decltype(s)>;
                        if constexpr (std::is_same_v<S, stream_event::Readable>) {
                            wake_stream(read_waiters, s.id);
                        } else if constexpr (std::is_same_v<S, stream_event::Writable>) {
                            wake_stream(write_waiters, s.id);
                        } else if constexpr (std::is_same_v<S, stream_event::Stopped>) {
                            wake_stream(write_waiters, s.id);
                            if (auto* outcome = send_outcomes.find(s.id)) outcome->stopped = s.code;
                            wake_stream(ack_waiters, s.id);
                        } else if constexpr (std::is_same_v<S, stream_event::Finished>) {
                            if (auto* outcome = send_outcomes.find(s.id)) outcome->finished = true;
                            wake_stream(ack_waiters, s.id);
                        } else if constexpr (std::is_same_v<S, stream_event::Opened>) {
                            stream_arrived[dir_index(s.dir)].wake_all(wakeups);
                        } else if constexpr (std::is_same_v<S, stream_event::Available>) {
                            stream_budget[dir_index(s.dir)].wake_all(wakeups);
                        }
                    },
                    e.event);
            } else if constexpr (std::is_same_v<E, proto_events::event::DatagramReceived>) {
                datagram_arrived.wake_all(wakeups);
            }
            // Nothing waits for a datagram send to be unblocked: sends drop the oldest instead.
        },
        event);
}

void ConnectionShared::end_driver(std::optional<std::error_code> io_error) {
    if (io_error) {
        KLOG_ERROR(span_, "I/O error: {}", io_error->message());
        // Nobody drives the connection any more: it ends here, every waiter wakes, and the
        // endpoint forgets it as if it had drained.
        Lock lock(*this);
        terminate(ConnectionError{proto_events::error::LocallyClosed{}}, lock.deferred);
        endpoint_events->send(handle, hallet_proto::connection::EndpointEvent{proto_events::endpoint_event::Drained{}});
    }
    {
        // Nothing is sent any more: whoever waits for the close's departure waits no longer.
        Lock lock(*this);
        close_unsent = false;
        close_sent_waiters.wake_all(lock.deferred.wakeups);
    }
    driver_done_ = true;
    outgoing_.clear();
    registry_->remove(*this);
    auto self = std::move(driver_self_);
}

void ConnectionShared::abandon(std::vector<std::shared_ptr<void>>& keep) {
    kick_.stop();
    driver_done_ = true;
    {
        // Resuming would post to the executor that is going away: the woken operations are
        // handed over whole, and destroying them destroys their handlers, as the context
        // destroys every handler it still holds.
        std::lock_guard lock(mutex);
        Deferred deferred;
        terminate(ConnectionError{proto_events::error::LocallyClosed{}}, deferred);
        for (auto& waiter : deferred.wakeups) keep.push_back(std::move(waiter));
    }
    keep.push_back(std::move(driver_self_));
}

// ---- references ----

ConnectionRef::ConnectionRef(const ConnectionRef& other) : shared_(other.shared_) {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->ref_count;
}

ConnectionRef& ConnectionRef::operator=(const ConnectionRef& other) {
    if (this != &other) *this = ConnectionRef(other);
    return *this;
}

ConnectionRef& ConnectionRef::operator=(ConnectionRef&& other) noexcept {
    if (this != &other) {
        reset();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

void ConnectionRef::reset() {
    auto shared = std::move(shared_);
    if (!shared) return;
    Lock lock(*shared);
    if (shared->ref_count > 0) --shared->ref_count;
    if (shared->ref_count == 0 && !shared->inner->is_closed()) {
        shared->close_locally(VarInt(0), hallet_proto::util::Bytes(), lock.deferred);
    }
}

}  // namespace hallet::connection

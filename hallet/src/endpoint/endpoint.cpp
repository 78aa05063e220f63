#include "hallet/endpoint/endpoint.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging/log.hpp"
#include "common/thread_stock/thread_stock.hpp"
#include "hallet/incoming/incoming.hpp"
#include "hallet_proto_tls/crypto/primitives.hpp"

namespace hallet::endpoint {

namespace asio = boost::asio;
namespace datagram_event = hallet_proto::endpoint::datagram_event;
using connection::Attempt;

namespace {

constexpr std::string_view kLogTarget = "hallet::endpoint";

std::error_code last_error() { return {errno, std::generic_category()}; }

// The slots one driver run receives into: 32 of a whole datagram each (of up to 64
// coalesced ones where the kernel coalesces). Kept per endpoint, they would cost a client
// endpoint, which serves one connection, as much as a server's for as long as it lives, busy
// or idle. They are used only between the receive and the hand-over to the protocol endpoint,
// within one run on one thread, so each thread lends one batch to whichever endpoint it
// drives. A batch keeps the largest size asked of it and carves its slots afresh for each
// endpoint; its bytes are left unwritten until a datagram lands there, so room that no
// datagram reached costs no memory.
class ReceiveBatch {
public:
    // The thread's spare batch carved into slots of `slot_size` bytes, or a new one.
    [[nodiscard]] static ReceiveBatch lend(std::size_t slot_size) {
        auto batch = Stock::take().value_or(ReceiveBatch{});
        batch.carve(slot_size);
        return batch;
    }
    // Back to the thread for the next run (freed when the thread keeps one already).
    static void give_back(ReceiveBatch& batch) noexcept { (void)Stock::give(batch); }

    [[nodiscard]] std::span<const std::span<std::uint8_t>> slots() const { return slots_; }
    [[nodiscard]] std::span<runtime::RecvMeta> meta() { return meta_; }

private:
    struct StockTag;
    // One per thread: a driver run holds its batch only until it returns.
    using Stock = kestrune::common::thread_stock::ThreadStock<StockTag, ReceiveBatch, 1>;

    void carve(std::size_t slot_size) {
        // Most threads drive endpoints of one slot size: the slots of the last run serve.
        if (slot_size == carved_for_) return;
        carved_for_ = slot_size;
        const std::size_t needed = slot_size * runtime::kBatchSize;
        if (needed > capacity_) {
            bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(needed);
            capacity_ = needed;
        }
        if (meta_.empty()) meta_.resize(runtime::kBatchSize);
        slots_.clear();
        for (std::size_t i = 0; i < runtime::kBatchSize; ++i)
            slots_.emplace_back(bytes_.get() + i * slot_size, slot_size);
    }

    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_ = 0;
    std::size_t carved_for_ = 0;  // the slot size `slots_` are cut to
    std::vector<std::span<std::uint8_t>> slots_;
    std::vector<runtime::RecvMeta> meta_;
};

}  // namespace

// ---- ConnectionSet ----

connection::Connecting ConnectionSet::insert(ConnectionHandle handle,
                                             std::unique_ptr<hallet_proto::connection::Connection> connection,
                                             const std::shared_ptr<runtime::AsyncUdpSocket>& socket,
                                             const std::shared_ptr<runtime::Runtime>& runtime) {
    auto shared = std::make_shared<connection::ConnectionShared>(handle, std::move(connection), sender, socket,
                                                                 runtime);
    connection::ConnectionRef ref;
    {
        // The only place where the two locks nest: endpoint lock (held by the caller) first.
        std::lock_guard lock(shared->mutex);
        ref = connection::ConnectionRef::adopt_locked(shared);
    }
    shared->start_driver();
    senders.insert_or_assign(handle.value, std::make_unique<connection::ConnectionEventSender>(shared->inbox));
    return connection::Connecting(std::move(ref));
}

// ---- EndpointInner ----

EndpointInner::EndpointInner(std::shared_ptr<runtime::AsyncUdpSocket> socket_,
                             std::unique_ptr<hallet_proto::endpoint::Endpoint> endpoint, bool ipv6_,
                             std::size_t slot_size, std::shared_ptr<runtime::Runtime> runtime_)
    : socket(std::move(socket_)),
      inner(std::move(endpoint)),
      ipv6(ipv6_),
      runtime(std::move(runtime_)),
      kick_(runtime->executor()),
      slot_size_(slot_size),
      limiter_(kReceiveCycle, [rt = runtime] { return rt->now(); }) {}

EndpointInner::~EndpointInner() {
    // The driver refused every queued attempt when it ended; whatever is left here never
    // reached a running driver and goes without an answer.
    while (!incoming.empty()) {
        inner->ignore(std::move(incoming.front()));
        incoming.pop_front();
    }
}

void EndpointInner::start_driver() {
    registry_ = &runtime::DriverRegistry::of(runtime->executor());
    if (registry_->add(*this)) {
        driver_self_ = shared_from_this();
    } else {
        // The runtime is gone already: nothing would ever run the driver.
        kick_.stop();
        driver_done_ = true;
        driver_lost = true;
    }
    connections.sender = std::make_shared<EndpointEventQueue>(connection::kicker(weak_from_this()));
    waker_ = runtime::make_waker(connection::kicker(weak_from_this()));
    kick();
}

void EndpointInner::kick() {
    kick_(weak_from_this(), [](EndpointInner& self) { self.drive(); });
}

void EndpointInner::after_unlock(Deferred&& deferred) {
    // Stateless answers never wait for the socket: one try each, dropped when it is full.
    for (const auto& response : deferred.responses) {
        (void)socket->try_send(runtime::to_udp_transmit(response.transmit, response.buffer.span()));
    }
    connection::resume_all(deferred.wakeups);
    if (deferred.kick) kick();
}

void EndpointInner::release_locked(Deferred& deferred) {
    if (ref_count > 0) --ref_count;
    if (ref_count == 0) deferred.kick = true;
}

std::expected<connection::Connecting, hallet_proto::connection::ConnectionError> EndpointInner::accept(
    hallet_proto::endpoint::Incoming attempt, Deferred& deferred) {
    Response response;
    auto accepted = inner->accept(std::move(attempt), runtime::to_core(runtime->now()), response.buffer);
    if (!accepted) {
        if (accepted.error().response) {
            response.transmit = *accepted.error().response;
            deferred.responses.push_back(std::move(response));
        }
        return std::unexpected(std::move(accepted.error().cause));
    }
    ++stats.accepted_handshakes;
    return connections.insert(accepted->first, std::move(accepted->second), socket, runtime);
}

void EndpointInner::refuse(hallet_proto::endpoint::Incoming attempt, Deferred& deferred) {
    ++stats.refused_handshakes;
    Response response;
    response.transmit = inner->refuse(std::move(attempt), response.buffer);
    deferred.responses.push_back(std::move(response));
}

void EndpointInner::refuse_queued(Deferred& deferred) {
    while (!incoming.empty()) {
        auto attempt = std::move(incoming.front());
        incoming.pop_front();
        refuse(std::move(attempt), deferred);
    }
}

std::optional<hallet_proto::endpoint::Incoming> EndpointInner::retry(hallet_proto::endpoint::Incoming attempt,
                                                                     Deferred& deferred) {
    Response response;
    auto retried = inner->retry(std::move(attempt), response.buffer);
    if (!retried) return std::move(retried.error());
    response.transmit = *retried;
    deferred.responses.push_back(std::move(response));
    return std::nullopt;
}

void EndpointInner::handle_datagram(hallet_proto::util::Instant now, const runtime::RecvMeta& meta,
                                    std::span<const std::uint8_t> bytes, Deferred& deferred) {
    // A connection's cap on queued datagrams is applied before the datagram is copied and
    // decoded: for a connection whose driver has fallen behind, a flood would otherwise cost a
    // copy and an allocation per datagram only to be dropped at the full inbox, while the
    // other connections' datagrams wait in the socket behind it.
    if (const auto handle = inner->short_header_connection(bytes)) {
        const auto it = connections.senders.find(handle->value);
        if (it != connections.senders.end() && !it->second->admits_datagram()) return;
    }
    Response response;
    auto outcome = inner->handle(now, meta.addr, meta.dst_ip, meta.ecn,
                                 hallet_proto::util::BytesMut::copy_datagram(bytes), response.buffer);
    if (!outcome) return;
    std::visit(
        [&](auto& event) {
            using E = std::decay_t<decltype(event)>;
            if constexpr (std::is_same_v<E, datagram_event::NewIncoming>) {
                incoming.push_back(std::move(event.incoming));
            } else if constexpr (std::is_same_v<E, datagram_event::ToConnection>) {
                const auto it = connections.senders.find(event.handle.value);
                if (it == connections.senders.end())
                    KLOG_FATAL("a datagram for connection {} without an inbox", event.handle.value);
                (void)it->second->send(std::move(event.event));
            } else {
                response.transmit = event.transmit;
                deferred.responses.push_back(std::move(response));
            }
        },
        *outcome);
}

void EndpointInner::drive() {
    if (driver_done_) return;
    auto self = shared_from_this();
    const auto now = runtime::to_core(runtime->now());
    limiter_.start_cycle();
    bool exhausted = false;
    std::optional<std::error_code> failure;
    // The socket fills the thread's batch; the endpoint lock is taken only to hand what came
    // to the protocol endpoint.
    auto batch = ReceiveBatch::lend(slot_size_);
    const auto slots = batch.slots();
    const auto metas = batch.meta();
    // Set once the budget is spent on a batch that emptied the socket's queue: one more look
    // goes on here, mostly to arm the readiness wait. Yielding instead queued a run of this
    // driver only to arm it, and on a loop of several threads another worker was woken for
    // that run, on about every relayed packet of a quiet session.
    bool past_budget = false;
    for (;;) {
        auto received = socket->poll_recv(waker_, slots, metas);
        if (!received) break;
        if (!*received) {
            if (runtime::is_reset_kind(received->error())) continue;
            failure = received->error();
            break;
        }
        const std::size_t messages = **received;
        limiter_.record_work(messages);
        {
            connection::Locked<EndpointInner> lock(*this);
            for (std::size_t i = 0; i < messages; ++i) {
                const runtime::RecvMeta& meta = metas[i];
                auto bytes = std::span<const std::uint8_t>(slots[i]).first(std::min(meta.len, slots[i].size()));
                const std::size_t stride = meta.stride == 0 ? bytes.size() : meta.stride;
                while (!bytes.empty()) {
                    const std::size_t len = std::min(stride, bytes.size());
                    handle_datagram(now, meta, bytes.first(len), lock.deferred);
                    bytes = bytes.subspan(len);
                }
            }
        }
        if (!past_budget && limiter_.allow_work()) continue;
        // The look past the budget found more, or a full batch may have left some queued: the
        // socket is busy, and the driver yields to the loop.
        if (past_budget || messages == slots.size()) {
            exhausted = true;
            break;
        }
        past_budget = true;
    }
    ReceiveBatch::give_back(batch);
    limiter_.finish_cycle();
    if (failure) {
        end_driver(failure);
        return;
    }

    bool more_events = false;
    bool finished = false;
    {
        connection::Locked<EndpointInner> lock(*this);
        std::size_t applied = 0;
        while (applied < kEventsPerRun) {
            auto next = events()->try_recv();
            if (!next) break;
            ++applied;
            auto [handle, event] = std::move(*next);
            if (event.is_drained()) connections.senders.erase(handle.value);
            if (auto reply = inner->handle_event(handle, std::move(event))) {
                const auto it = connections.senders.find(handle.value);
                if (it != connections.senders.end()) (void)it->second->send(std::move(*reply));
            }
        }
        more_events = applied == kEventsPerRun;
        // With no user handle left nobody can take a queued attempt: refuse it now rather
        // than keep the client waiting until the remaining connections drain.
        if (ref_count == 0) {
            refuse_queued(lock.deferred);
            // No connection can be added any more: tell those left once that the endpoint
            // waits only for them.
            if (!unused_announced_) {
                unused_announced_ = true;
                for (auto& [handle, sender] : connections.senders) sender->endpoint_unused();
            }
        }
        if (!incoming.empty()) accept_waiters.wake_all(lock.deferred.wakeups);
        finished = ref_count == 0 && connections.senders.empty();
    }
    if (finished) {
        end_driver(std::nullopt);
        return;
    }
    if (exhausted || more_events) kick();
}

void EndpointInner::end_driver(std::optional<std::error_code> io_error) {
    if (io_error) KLOG_ERROR("I/O error: {}", io_error->message());
    std::unordered_map<std::size_t, std::unique_ptr<connection::ConnectionEventSender>> senders;
    {
        connection::Locked<EndpointInner> lock(*this);
        driver_lost = true;
        // Attempts still queued are refused, as a released undecided `Incoming` is.
        refuse_queued(lock.deferred);
        accept_waiters.wake_all(lock.deferred.wakeups);
        // Every inbox closes: each connection driver ends its connection.
        senders = std::move(connections.senders);
        connections.senders.clear();
    }
    senders.clear();
    driver_done_ = true;
    registry_->remove(*this);
    auto self = std::move(driver_self_);
}

void EndpointInner::abandon(std::vector<std::shared_ptr<void>>& keep) {
    kick_.stop();
    driver_done_ = true;
    {
        std::lock_guard lock(mutex);
        driver_lost = true;
        connection::Wakeups accepts;
        accept_waiters.wake_all(accepts);
        for (auto& waiter : accepts) keep.push_back(std::move(waiter));
    }
    keep.push_back(std::move(driver_self_));
}

// ---- Endpoint ----

std::expected<Endpoint, IoError> Endpoint::client(const SocketAddress& local) {
    const bool v6 = local.family == SocketAddress::Family::V6;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(IoError{last_error(), {}});
    if (v6) {
        const int off = 0;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            KLOG_DEBUG("unable to make socket dual-stack: {}", last_error().message());
        }
    }
    ::sockaddr_storage address{};
    const ::socklen_t len = runtime::to_sockaddr(local, v6, address);
    if (::bind(fd, reinterpret_cast<const ::sockaddr*>(&address), len) != 0) {
        const auto error = last_error();
        ::close(fd);
        return std::unexpected(IoError{error, {}});
    }
    auto rt = runtime::default_runtime();
    if (!rt) {
        ::close(fd);
        return std::unexpected(IoError{std::make_error_code(std::errc::io_error), std::string(runtime::kNoRuntime)});
    }
    // Receive offload as on a listener's socket: a server sending a window in segmented batches
    // reaches a client one batch per message rather than one datagram each. The receive
    // batches are the thread's, not the endpoint's, so the larger slots cost nothing per client.
    auto socket = rt->wrap_udp_socket(fd, runtime::SocketOptions{});
    if (!socket) return std::unexpected(IoError{socket.error(), {}});
    return with_socket(std::make_shared<hallet_proto::config::EndpointConfig>(
                           hallet_proto_tls::crypto::primitives::HmacSha256Key::random()),
                       nullptr, std::move(*socket), std::move(rt));
}

std::expected<Endpoint, IoError> Endpoint::create(
    std::shared_ptr<const hallet_proto::config::EndpointConfig> config,
    std::shared_ptr<const hallet_proto::config::ServerConfig> server_config, int bound_fd,
    std::shared_ptr<runtime::Runtime> runtime) {
    auto socket = runtime->wrap_udp_socket(bound_fd, runtime::SocketOptions{});
    if (!socket) return std::unexpected(IoError{socket.error(), {}});
    if (server_config) {
        // What the kernel granted tells whether the buffers could be raised past the system's
        // ceiling (net.core.rmem_max) on this host.
        const runtime::SocketBuffers buffers = (*socket)->buffers();
        KLOG_DEBUG("UDP socket buffers of the listener on {}: {} bytes to receive, {} bytes to send",
                   (*socket)->local_addr().value_or(SocketAddress{}), buffers.receive, buffers.send);
    }
    return with_socket(std::move(config), std::move(server_config), std::move(*socket), std::move(runtime));
}

std::expected<Endpoint, IoError> Endpoint::with_socket(
    std::shared_ptr<const hallet_proto::config::EndpointConfig> config,
    std::shared_ptr<const hallet_proto::config::ServerConfig> server_config,
    std::shared_ptr<runtime::AsyncUdpSocket> socket, std::shared_ptr<runtime::Runtime> runtime) {
    auto local = socket->local_addr();
    if (!local) return std::unexpected(IoError{local.error(), {}});
    const bool mtu_discovery = !socket->may_fragment();
    const std::size_t payload = std::min<std::size_t>(config->max_udp_payload_size().into_inner(), 65536);
    const std::size_t segments = socket->max_receive_segments();
    // A server's datagrams may come behind a PROXY v2 header: its slots make room for one.
    const std::size_t slot = server_config ? runtime::server_slot_size(payload, segments) : payload * segments;
    auto endpoint = std::make_unique<hallet_proto::endpoint::Endpoint>(std::move(config), std::move(server_config),
                                                                       mtu_discovery);
    auto inner = std::make_shared<EndpointInner>(std::move(socket), std::move(endpoint),
                                                 local->family == SocketAddress::Family::V6, slot, std::move(runtime));
    inner->ref_count = 1;
    inner->start_driver();
    return Endpoint(std::move(inner));
}

Endpoint::Endpoint(const Endpoint& other) : inner_(other.inner_), default_client_config_(other.default_client_config_) {
    if (!inner_) return;
    std::lock_guard lock(inner_->mutex);
    ++inner_->ref_count;
}

Endpoint& Endpoint::operator=(const Endpoint& other) {
    if (this != &other) *this = Endpoint(other);
    return *this;
}

Endpoint& Endpoint::operator=(Endpoint&& other) noexcept {
    if (this != &other) {
        release();
        inner_ = std::move(other.inner_);
        default_client_config_ = std::move(other.default_client_config_);
    }
    return *this;
}

Endpoint::~Endpoint() { release(); }

void Endpoint::release() {
    auto inner = std::move(inner_);
    if (!inner) return;
    connection::Locked<EndpointInner> lock(*inner);
    inner->release_locked(lock.deferred);
}

namespace {

asio::awaitable<std::optional<incoming::Incoming>> accept_on(std::shared_ptr<EndpointInner> shared) {
    using R = std::optional<incoming::Incoming>;
    auto attempt = [shared](EndpointInner::Deferred& /*deferred*/) -> Attempt<R> {
        if (shared->driver_lost) return Attempt<R>::done(R());
        if (shared->incoming.empty()) return Attempt<R>::wait(shared->accept_waiters);
        auto attempt_ = std::move(shared->incoming.front());
        shared->incoming.pop_front();
        ++shared->ref_count;  // the Incoming's reference, counted here under the lock
        return Attempt<R>::done(R(std::in_place, shared, std::move(attempt_)));
    };
    auto executor = co_await asio::this_coro::executor;
    auto result = co_await connection::async_attempt<R>(shared, std::move(executor), std::move(attempt),
                                                        asio::use_awaitable);
    co_return std::move(*result);
}

}  // namespace

// The endpoint is taken now, so the wait needs nothing of this handle once it runs.
asio::awaitable<std::optional<incoming::Incoming>> Endpoint::accept() const { return accept_on(inner_); }

std::expected<connection::Connecting, ConnectError> Endpoint::connect(const SocketAddress& remote,
                                                                      std::string_view server_name) const {
    if (!default_client_config_) {
        return std::unexpected(ConnectError{hallet_proto::endpoint::connect_error::NoDefaultClientConfig{}});
    }
    return connect_with(*default_client_config_, remote, server_name);
}

std::expected<connection::Connecting, ConnectError> Endpoint::connect_with(
    const hallet_proto::config::ClientConfig& config, const SocketAddress& remote, std::string_view server_name) const {
    namespace ce = hallet_proto::endpoint::connect_error;
    connection::Locked<EndpointInner> lock(*inner_);
    if (inner_->driver_lost) return std::unexpected(ConnectError{ce::EndpointStopping{}});
    SocketAddress to = remote;
    if (remote.family == SocketAddress::Family::V6 && !inner_->ipv6) {
        return std::unexpected(ConnectError{ce::InvalidRemoteAddress{remote}});
    }
    if (remote.family == SocketAddress::Family::V4 && inner_->ipv6) {
        std::array<std::uint8_t, 16> mapped{};
        mapped[10] = 0xff;
        mapped[11] = 0xff;
        std::copy_n(remote.ip.begin(), 4, mapped.begin() + 12);
        to = SocketAddress::v6(mapped, remote.port);
    }
    auto connected = inner_->inner->connect(runtime::to_core(inner_->runtime->now()), config, to, server_name);
    if (!connected) return std::unexpected(std::move(connected.error()));
    ++inner_->stats.outgoing_handshakes;
    return inner_->connections.insert(connected->first, std::move(connected->second), inner_->socket, inner_->runtime);
}

void Endpoint::set_default_client_config(hallet_proto::config::ClientConfig config) {
    default_client_config_ = std::move(config);
}

void Endpoint::set_server_config(std::shared_ptr<const hallet_proto::config::ServerConfig> server_config) const {
    std::lock_guard lock(inner_->mutex);
    inner_->inner->set_server_config(std::move(server_config));
}

std::expected<SocketAddress, std::error_code> Endpoint::local_addr() const { return inner_->socket->local_addr(); }

std::size_t Endpoint::open_connections() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->inner->open_connections();
}

EndpointStats Endpoint::stats() const {
    EndpointStats stats;
    {
        std::lock_guard lock(inner_->mutex);
        stats = inner_->stats;
    }
    stats.receive_buffer_drops = inner_->socket->receive_drops();
    return stats;
}

}  // namespace hallet::endpoint

#include "http/listener/tcp_listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/admission/throttler/throttler.hpp"
#include "common/lifecycle/accept_errors/accept_errors.hpp"
#include "common/lifecycle/accept_errors/accept_queue.hpp"
#include "common/observability/metrics/emit.hpp"
#include "common/sync/join_handle.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/race.hpp"
#include "http/listener/listener.hpp"
#include "http/server/server.hpp"
#include "ppv2_parser/tcp.hpp"

namespace kestrune::http::listener {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::config::Config;
using common::connection_peer::ConnectionPeer;
using common::connection_tracker::ConnectionTracker;
using common::errors::Error;
using common::errors::Result;
using common::logging::Span;
using common::metrics::Metric;
using common::metrics::ProtocolType;
using common::signals::CtrlMessage;

Result<Trackers> build_trackers(const Config& config) {
    const auto& gateway = config.gateway;
    const auto& experimentals = config.experimentals;
    const auto tracker = [&](const common::config::ThrottlerConfig& settings, std::optional<ProtocolType> label,
                             const char* context) -> Result<std::shared_ptr<ConnectionTracker>> {
        auto throttler = common::throttler::ThrottlerBuilder::build(settings);
        if (!throttler) {
            if (context != nullptr) return std::unexpected(std::move(throttler.error()).context(context));
            return std::unexpected(std::move(throttler.error()));
        }
        return std::make_shared<ConnectionTracker>(std::move(*throttler), experimentals.enable_ip_heavy_hitters,
                                                   experimentals.throttle_after_connect, label);
    };
    auto fallback = tracker(common::throttler::tcp_throttler_config(gateway), std::nullopt, nullptr);
    KESTRUNE_TRY(fallback);
    Trackers trackers{*fallback, *fallback};
    if (gateway.http_throttler) {
        KESTRUNE_TRY_ASSIGN(
            trackers.http, tracker(*gateway.http_throttler, ProtocolType::Http, "error while building http_throttler"));
    }
    if (gateway.websocket_throttler) {
        KESTRUNE_TRY_ASSIGN(trackers.websocket, tracker(*gateway.websocket_throttler, ProtocolType::WebSocket,
                                                        "error while building websocket_throttler"));
    }
    return trackers;
}

namespace {

// The HTTP front end behind the loop: each connection runs the server's own task.
class HttpServer final : public ConnectionServer {
public:
    explicit HttpServer(std::shared_ptr<server::Server> server) : server_(std::move(server)) {}
    // The server's own task, with no frame of its own around it: the task takes every part
    // of the connection into its frame before this returns.
    asio::awaitable<void> connection_task(Connection connection) override {
        return server_->connection_task(std::move(connection.socket), std::move(connection.watch),
                                        connection.trackers.websocket, connection.trackers.http,
                                        std::move(connection.peer), std::move(connection.close_bus),
                                        std::move(connection.span));
    }
    void reject_websocket_connections() override { server_->reject_websocket_connections(); }

private:
    std::shared_ptr<server::Server> server_;
};

asio::awaitable<Result<std::shared_ptr<ConnectionServer>>> make_http_server(std::shared_ptr<const Config> config,
                                                                            asio::any_io_executor blocking_pool) {
    auto server = co_await server::Server::create(std::move(config), std::move(blocking_pool));
    KESTRUNE_CO_TRY(server);
    co_return std::make_shared<HttpServer>(std::move(*server));
}

}  // namespace

ServerFactory http_server_factory(asio::any_io_executor blocking_pool) {
    return [pool = std::move(blocking_pool)](std::shared_ptr<const Config> config) {
        auto executor = pool;
        return make_http_server(std::move(config), std::move(executor));
    };
}

// The accepted sockets of every listener, one task per listener, merged into one
// channel. A task hands over one socket at a time, so a busy listener never holds up
// another; a failure that ends the loop travels as the error of an empty socket.
struct AcceptFeed {
    // An empty socket without an error only wakes the loop (a control message is waiting).
    using Channel = asio::experimental::channel<void(boost::system::error_code, std::optional<tcp::socket>)>;

    AcceptFeed(const asio::any_io_executor& executor, std::vector<tcp::acceptor> listening,
               asio::any_io_executor sockets_on)
        : channel(executor), listeners(std::move(listening)), socket_executor(std::move(sockets_on)) {}

    // Stops every accept task: the listening sockets close (a pending wait ends) and a
    // socket on its way to the loop is closed.
    void close() {
        closed = true;
        for (auto& listener : listeners) {
            boost::system::error_code ignored;
            listener.close(ignored);
        }
        channel.close();
    }

    Channel channel;
    std::vector<tcp::acceptor> listeners;
    asio::any_io_executor socket_executor;
    bool closed = false;
};

namespace {

// An accepted descriptor as a socket of the connection tasks' executor, with TCP_NODELAY
// (close-on-exec came with the accept). Nagle's delay would hold back the small frames
// of an interactive session. A listener with TCP_NODELAY passes it on to what it accepts:
// `inherited` says so, and the socket is then not asked again.
Result<tcp::socket> adopt_accepted(common::accept_errors::Accepted accepted, const asio::any_io_executor& executor,
                                   bool inherited) {
    tcp::socket socket(executor);
    auto error = common::accept_errors::adopt(accepted, socket);
    if (error) return common::errors::fail(std::error_code(error));
    if (inherited) return socket;
    tcp::no_delay no_delay;
    socket.get_option(no_delay, error);
    if (!error && !no_delay.value()) socket.set_option(tcp::no_delay(true), error);
    if (error) return common::errors::fail(std::error_code(error));
    return socket;
}

// Whether the listener's accepted sockets come with TCP_NODELAY already.
bool passes_no_delay(tcp::acceptor& listener) {
    tcp::no_delay no_delay;
    boost::system::error_code error;
    listener.get_option(no_delay, error);
    return !error && no_delay.value();
}

// A connection's own strand. Over the I/O context's executor it fits in the inline storage
// of any_io_executor; over an any_io_executor it would live on the heap, its count of
// owners updated at every copy of a handler's executor. An I/O context made to run on one
// thread (a gateway pinned to one processor) runs no two handlers at once: its executor
// serves as it is, without a strand's queue and count at every handler.
asio::any_io_executor connection_strand(const asio::any_io_executor& executor) {
    if (const auto* context = executor.target<asio::io_context::executor_type>()) {
        if (asio::use_service<asio::detail::io_context_impl>(context->context()).concurrency_hint() == 1) {
            return *context;
        }
        return asio::make_strand(*context);
    }
    return asio::make_strand(executor);
}

// One listener's accept task. A shortage (descriptors, buffers) logs one ERROR and
// pauses this listener alone for a second; a network error of one pending connection is
// retried at once; any other failure goes to the loop, which ends.
asio::awaitable<void> feed_from(std::shared_ptr<AcceptFeed> feed, std::size_t index, Span span,
                                common::sync::Clock clock) {
    namespace accept_errors = common::accept_errors;
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    auto& listener = feed->listeners[index];
    const bool no_delay_inherited = passes_no_delay(listener);
    // The reactor reports arrivals, not connections already queued: after a failure the
    // queue is looked at again before waiting.
    bool maybe_queued = false;
    while (!feed->closed) {
        boost::system::error_code failure;
        if (!std::exchange(maybe_queued, false)) {
            auto [waited] = co_await listener.async_wait(tcp::acceptor::wait_read, token);
            failure = waited;
        }
        while (!failure && !feed->closed) {
            std::optional<accept_errors::Accepted> taken;
            const auto turn = accept_errors::accept_queued(
                listener, 1, [&](accept_errors::Accepted one) { taken = std::move(one); });
            failure = turn.error;
            if (!taken) break;
            // Each connection gets a strand of its own as its socket's executor: its task runs
            // there, and so does what the stream's layers start by themselves (idle timers,
            // the WebSocket layer's pongs).
            auto socket = adopt_accepted(std::move(*taken), connection_strand(feed->socket_executor),
                                         no_delay_inherited);
            if (!socket) {
                KLOG_WARN(span, "Incoming connection discarded: {}", socket.error().alternate());
                continue;
            }
            auto [closed] = co_await feed->channel.async_send({}, std::move(*socket), token);
            if (closed) co_return;
        }
        if (!failure || feed->closed) continue;
        maybe_queued = true;
        if (accept_errors::is_retry_at_once_accept_error(failure)) {
            KLOG_DEBUG(span, "Accept failed, retrying: {}", failure.message());
        } else if (accept_errors::is_transient_accept_error(failure)) {
            KLOG_ERROR(span, "Cannot accept a new incoming connection: {}", failure.message());
            co_await common::sync::sleep(clock, accept_errors::kAcceptFailurePause);
        } else {
            co_await feed->channel.async_send(failure, std::nullopt, token);
            co_return;
        }
    }
}

// What a connection's task starts with, all taken when it was accepted.
struct ConnectionStart {
    tcp::socket socket;
    tcp::endpoint remote;
    std::uint64_t id;
    common::lifeguard::LifeSpanWatch watch;
    std::shared_ptr<ConnectionServer> server;
    Trackers trackers;
    common::bus::NamedBus<std::string> close_bus;
    bool tcp_enable_ppv2;
    common::sync::Clock clock{};
    Span parent;
};

void count(Metric metric) {
    const common::metrics::Label labels[] = {common::metrics::protocol_label(ProtocolType::WebSocket)};
    common::metrics::increment_counter(metric, labels);
}

// The peer step's outcome line and counter, then the connection span; none when the
// connection is dropped.
std::optional<Span> announce(const Result<ConnectionPeer>& peer, std::uint64_t id, const Span& parent) {
    using common::logging::Field;
    using common::logging::Level;
    if (!peer) {
        KLOG_WARN(parent, "Incoming connection discarded: {}", peer.error().alternate());
        count(Metric::ProxyProtocolv2ParseErrorCount);
        return std::nullopt;
    }
    if (peer->is_ppv2_local()) {
        KLOG_WARN(parent, "Unexpected local PPv2 connection from proxy, connection discarder");
        return std::nullopt;
    }
    const std::string tcp_peer = peer->tcp_peer_address().to_string();
    if (const auto forwarded = peer->forwarded_address()) {
        const std::string client = forwarded->to_string();
        const auto vpc = peer->private_link_vpc_id();
        const auto vpce = peer->private_link_vpce_id();
        const auto account = peer->private_link_frell_account_id();
        std::vector<Field> fields{Field{"proxy_address", tcp_peer}, Field{"remote_client_address", client}};
        if (vpc) fields.push_back(Field{"private_link_vpc_id", *vpc});
        if (vpce) fields.push_back(Field{"private_link_vpce_id", *vpce});
        if (account) fields.push_back(Field{"private_link_frell_account_id", *account});
        static common::logging::CallSite site{Level::Info, kLogTarget};
        if (site.enabled()) {
            common::logging::emit_fields(site, &parent, std::span<const Field>(fields), "PPv2 Proxy Connection");
        }
        count(Metric::ProxyProtocolv2ParseSuccessCount);
        return Span::create(Level::Info, kLogTarget, "Splicer Connection",
                            {{"id", id},
                             {"client_address", std::string_view(tcp_peer)},
                             {"forwarded_address", std::string_view(client)},
                             {"region", std::nullopt}},
                            parent);
    }
    KLOG_INFO(parent, {{"client_address", std::string_view(tcp_peer)}}, "Direct Connection");
    count(Metric::ProxyProtocolv2DisabledCount);
    return Span::create(Level::Info, kLogTarget, "Splicer Connection",
                        {{"id", id}, {"client_address", std::string_view(tcp_peer)}, {"region", std::nullopt}}, parent);
}

// A connection's own task: its peer (the PROXY v2 header within its deadline), the
// outcome line, then the server's pipeline inside the connection span.
asio::awaitable<void> run_connection(ConnectionStart start) {
    // Without PROXY v2 the peer is the TCP peer, known already: no wait, no task frame.
    auto peer = ConnectionPeer::create(ppv2_parser::SocketAddress::from_endpoint(start.remote), std::nullopt);
    if (start.tcp_enable_ppv2) {
        peer = co_await Gateway<Running>::connection_peer(start.socket, start.remote, true, start.clock);
    }
    auto span = announce(peer, start.id, start.parent);
    if (!span) co_return;
    Connection connection{std::move(start.socket), std::move(start.watch),     std::move(start.trackers),
                          std::move(*peer),        std::move(start.close_bus), std::move(*span)};
    co_await start.server->connection_task(std::move(connection));
}

}  // namespace

asio::awaitable<Result<Gateway<Running>>> Gateway<Running>::create(std::shared_ptr<const Config> config,
                                                                   std::vector<tcp::acceptor> listeners,
                                                                   common::signals::CtrlMessageStream ctrl_stream,
                                                                   common::bus::NamedBus<std::string> close_bus,
                                                                   Span span, GatewayOptions options) {
    Gateway gateway;
    gateway.state_.lifeguard.emplace();
    auto server_config = config;
    auto server = co_await options.make_server(std::move(server_config));
    KESTRUNE_CO_TRY(server);
    gateway.state_.server = std::move(*server);
    gateway.tcp_enable_ppv2_ = config->gateway.tcp_enable_ppv2;
    const auto executor = co_await asio::this_coro::executor;
    gateway.state_.listeners = std::make_shared<AcceptFeed>(executor, std::move(listeners),
                                                            options.connection_executor.value_or(executor));
    log_listen_endpoints(config->gateway.web_listen_endpoints, span);
    auto trackers = build_trackers(*config);
    KESTRUNE_CO_TRY(trackers);
    gateway.trackers_ = std::move(*trackers);
    gateway.state_.config = std::move(config);
    gateway.state_.ctrl_stream.emplace(std::move(ctrl_stream), span);
    gateway.state_.close_connection_bus.emplace(std::move(close_bus));
    gateway.span_ = std::move(span);
    gateway.options_ = std::move(options);
    co_return gateway;
}

Gateway<Running>::~Gateway() {
    if (state_.listeners) state_.listeners->close();
}

asio::awaitable<Result<void>> Gateway<Running>::run(Gateway gateway) {
    auto result = co_await gateway.accept_and_splice();
    auto& state = gateway.state_;
    std::optional<common::lifeguard::WatchesGone> connections;
    if (state.lifeguard) connections = state.lifeguard->watches_gone();
    state.lifeguard.reset();
    state.server.reset();
    state.config.reset();
    if (state.listeners) std::exchange(state.listeners, nullptr)->close();
    state.ctrl_stream.reset();
    state.close_connection_bus.reset();
    auto stopped = Gateway<ShuttingDown>(
        std::move(gateway.trackers_), gateway.tcp_enable_ppv2_,
        ShuttingDown{std::move(result), std::move(connections), gateway.options_.clock, gateway.span_});
    co_return co_await std::move(stopped).cleanup();
}

asio::awaitable<Result<void>> Gateway<ShuttingDown>::cleanup() && {
    if (state_.connections) {
        auto& connections = *state_.connections;
        auto finished = co_await common::sync::with_timeout(connections.wait(), kConnectionsShutdownBound,
                                                            state_.clock);
        if (!finished) {
            KLOG_WARN(state_.span, "Connections still shutting down after {} seconds: {} left",
                      kConnectionsShutdownBound.count(), connections.left());
        }
    }
    trackers_.websocket.reset();
    trackers_.http.reset();
    co_return std::move(state_.result);
}

asio::awaitable<Result<ConnectionPeer>> Gateway<Running>::connection_peer(tcp::socket& socket, tcp::endpoint remote,
                                                                          bool tcp_enable_ppv2,
                                                                          common::sync::Clock clock) {
    const auto address = ppv2_parser::SocketAddress::from_endpoint(remote);
    if (!tcp_enable_ppv2) co_return ConnectionPeer::create(address, std::nullopt);
    auto extracted = co_await common::sync::with_timeout(ppv2_parser::tcp_try_extract_header_length(socket),
                                                         kPpv2Deadline, clock);
    if (!extracted) co_return common::errors::fail("Timeout expired while extracting ppv2 header");
    if (!*extracted) {
        co_return common::errors::fail("Unable to parse PPv2 header lenght: " + extracted->error().display());
    }
    const std::vector<std::uint8_t>& header = **extracted;
    co_return ConnectionPeer::create(address, std::span<const std::uint8_t>(header));
}

asio::awaitable<void> Gateway<Running>::handle_config_reload(std::shared_ptr<const Config> config) {
    KLOG_INFO(span_, "New configuration reload");
    const auto& gateway = config->gateway;
    const auto fallback = common::throttler::tcp_throttler_config(gateway);
    trackers_.http->reload_config(gateway.http_throttler.value_or(fallback));
    trackers_.websocket->reload_config(gateway.websocket_throttler.value_or(fallback));
    auto server_config = config;
    auto server = co_await options_.make_server(std::move(server_config));
    if (!server) {
        KLOG_ERROR(span_, "Error while reinitializing server from new config: {}", server.error().display());
        co_return;
    }
    state_.server = std::move(*server);
    state_.config = std::move(config);
}

void Gateway<Running>::start_drain(std::chrono::steady_clock::time_point& deadline) {
    const auto timeout = state_.config->gateway.graceful_shutdown_timeout;
    KLOG_INFO(span_, "Received shutdown signal, scheduling shutdown timer ({} seconds)", timeout.count());
    state_.server->reject_websocket_connections();
    deadline = common::config::deadline_after(options_.clock.now(), common::config::to_steady(timeout));
}

void Gateway<Running>::spawn_connection(tcp::socket socket) {
    // The peer's address is read once, here; the connection's task is handed it.
    boost::system::error_code error;
    const auto remote = socket.remote_endpoint(error);
    if (error) {
        KLOG_WARN(span_, "Incoming connection discarded because cannot retrieve remote address: {}", error.message());
        return;
    }
    ++connection_id_;
    KLOG_INFO(span_, "New incoming connection from {} | Splicer Connection ID: {}",
              ppv2_parser::SocketAddress::from_endpoint(remote).to_string(), connection_id_);
    const auto strand = socket.get_executor();
    ConnectionStart start{std::move(socket),
                          remote,
                          connection_id_,
                          state_.lifeguard->watch(),
                          state_.server,
                          trackers_,
                          *state_.close_connection_bus,
                          tcp_enable_ppv2_,
                          options_.clock,
                          span_};
    // Each connection runs on its socket's strand: its operations and the races between
    // them (a channel, a TLS stream) never run on two pool threads at once.
    asio::co_spawn(strand, run_connection(std::move(start)), asio::detached);
}

// The loop's control stream, watched by one wait that stays pending across accepts (a
// wait raced against each accept would be cancelled, and would unwind, at every
// connection). Once a message is kept in the watch, the watcher marks it ready, wakes the
// loop through the feed's channel and waits until the loop has taken it; the loop looks
// at `ready` before each socket it hands on.
struct ControlWaiter {
    explicit ControlWaiter(const asio::any_io_executor& executor) : taken(executor) {}
    bool ready = false;
    common::sync::Notify taken;
};

namespace {

asio::awaitable<std::monostate> watch_control(common::signals::ControlWatch& ctrl,
                                              std::shared_ptr<ControlWaiter> waiter, std::shared_ptr<AcceptFeed> feed) {
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        co_await ctrl.wait();
        waiter->ready = true;
        auto [closed] = co_await feed->channel.async_send({}, std::nullopt, token);
        if (closed) co_return std::monostate{};
        while (waiter->ready) co_await waiter->taken.wait();
    }
}

bool is_cancellation(const boost::system::error_code& error) {
    return error == asio::experimental::error::channel_cancelled || error == asio::error::operation_aborted;
}

}  // namespace

asio::awaitable<Result<void>> Gateway<Running>::accept_and_splice() {
    auto feed = state_.listeners;
    if (!feed || feed->listeners.empty()) {
        KLOG_INFO(span_, "TCP listening is disabled");
        co_return Result<void>{};
    }
    const auto executor = co_await asio::this_coro::executor;
    auto control = std::make_shared<ControlWaiter>(executor);
    // The watcher first: a message waiting already is seen before the first socket.
    auto watcher_feed = feed;
    auto watcher_control = control;
    auto watcher = common::sync::JoinHandle<std::monostate>::spawn(
        executor, watch_control(*state_.ctrl_stream, std::move(watcher_control), std::move(watcher_feed)));
    for (std::size_t i = 0; i < feed->listeners.size(); ++i) {
        asio::co_spawn(executor, feed_from(feed, i, span_, options_.clock), asio::detached);
    }
    auto result = co_await accept_until_drained(*control);
    watcher.abort();
    co_await watcher.wait();
    co_return result;
}

asio::awaitable<Result<void>> Gateway<Running>::accept_until_drained(ControlWaiter& control) {
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    auto feed = state_.listeners;
    // A socket received and not yet handed on (a control message came first).
    std::optional<std::pair<boost::system::error_code, std::optional<tcp::socket>>> kept;
    const auto receive = [&]() -> asio::awaitable<void> {
        auto [error, socket] = co_await feed->channel.async_receive(token);
        // A receive that lost its race was cancelled and took nothing.
        if (is_cancellation(error)) co_return;
        kept.emplace(error, std::move(socket));
    };
    auto& ctrl = *state_.ctrl_stream;
    std::optional<std::chrono::steady_clock::time_point> drain_deadline;
    for (;;) {
        if (!kept) {
            // A socket already handed over by its accept task is taken without a wait.
            (void)feed->channel.try_receive([&](boost::system::error_code error, std::optional<tcp::socket> socket) {
                kept.emplace(error, std::move(socket));
            });
        }
        if (!drain_deadline) {
            // Control messages come first: a flood of connections never hides a shutdown.
            std::optional<CtrlMessage> message;
            if (control.ready) {
                message = ctrl.poll();
                control.ready = false;
                control.taken.notify();
            }
            if (message) {
                if (auto* reload = std::get_if<common::signals::ConfigReload>(&*message)) {
                    auto config = std::move(reload->config);
                    co_await handle_config_reload(std::move(config));
                } else {
                    start_drain(drain_deadline.emplace());
                }
                continue;
            }
            if (!kept) {
                // The only wait of the loop: a socket, or the watcher's wake-up (an empty one).
                auto [error, socket] = co_await feed->channel.async_receive(token);
                if (is_cancellation(error)) throw boost::system::system_error(asio::error::operation_aborted);
                kept.emplace(error, std::move(socket));
                continue;
            }
        } else {
            const auto now = options_.clock.now();
            if (now >= *drain_deadline) {
                KLOG_INFO(span_, "Connection drain timer expired, initiating shutdown");
                co_return Result<void>{};
            }
            if (!kept) {
                auto raced = co_await common::sync::race(receive(),
                                                         common::sync::sleep(options_.clock, *drain_deadline - now));
                if (raced.index() == 1) continue;
            }
        }
        if (!kept) continue;
        auto [error, socket] = std::move(*std::exchange(kept, std::nullopt));
        if (error) {
            co_return std::unexpected(Error(std::error_code(error)).context("Cannot accept a new incoming connection"));
        }
        if (socket) spawn_connection(std::move(*socket));
    }
}

asio::awaitable<Result<void>> serve(std::vector<tcp::acceptor> listeners, std::shared_ptr<const Config> config,
                                    common::signals::CtrlMessageStream ctrl,
                                    common::bus::NamedBus<std::string> close_bus, Span span,
                                    asio::any_io_executor blocking_pool) {
    GatewayOptions options;
    options.make_server = http_server_factory(std::move(blocking_pool));
    // Connections run on the whole pool, not on the strand the services share.
    const auto executor = co_await asio::this_coro::executor;
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
        options.connection_executor = strand->get_inner_executor();
    }
    auto gateway = co_await Gateway<Running>::create(std::move(config), std::move(listeners), std::move(ctrl),
                                                     std::move(close_bus), std::move(span), std::move(options));
    KESTRUNE_CO_TRY(gateway);
    co_return co_await Gateway<Running>::run(std::move(*gateway));
}

}  // namespace kestrune::http::listener

/*
 * Runs the QUIC gateway from its bound sockets to its last connection task. `serve` creates the
 * running gateway and passes it to `run`, which makes the acceptor, stays in the accept loop until
 * shutdown or failure, then releases the acceptor, the running state and finally joins the tasks.
 * The loop waits on control messages, accepts and finished tasks together, and what it gets from
 * an accept becomes a task in the registry. That order of release matters: tasks see the lifeguard
 * go before the cleanup starts to wait for them.
 */
#include "quic/listener/quic_listener.hpp"

#include <string>
#include <utility>
#include <variant>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/admission/throttler/throttler.hpp"
#include "common/observability/metrics/emit.hpp"
#include "common/sync/race.hpp"
#include "common/text_utils/ip_text.hpp"
#include "quic/splicer/splicer_task.hpp"

namespace kestrune::quic::listener {

namespace {
constexpr std::string_view kLogTarget = "kestrune_lib::quic::gateway";
}  // namespace

namespace asio = boost::asio;
using common::config::Config;
using common::errors::Error;
using common::errors::Result;
using common::logging::Level;
using common::logging::Span;
using common::metrics::ProtocolType;
using common::signals::CtrlMessage;

namespace {

std::string address_text(const asio::ip::udp::endpoint& endpoint) {
    return common::text_utils::format_socket_address(endpoint.address(), endpoint.port());
}

// Forwards each call to the acceptor it owns, so the loop depends on the virtual interface alone
// and can run over another implementation.
class HalletAcceptorAdapter final : public Acceptor {
public:
    explicit HalletAcceptorAdapter(hallet_binding::HalletAcceptor acceptor) : acceptor_(std::move(acceptor)) {}
    asio::awaitable<transport::Outcome<HalletConnecting>> accept() override { return acceptor_.accept(); }
    [[nodiscard]] transport::Outcome<std::vector<asio::ip::udp::endpoint>> local_addresses() const override {
        return acceptor_.local_addresses();
    }
    transport::Outcome<void> reload_config(const Config& config) override { return acceptor_.reload_config(config); }

private:
    hallet_binding::HalletAcceptor acceptor_;
};

}  // namespace

std::unique_ptr<Acceptor> adapt(hallet_binding::HalletAcceptor acceptor) {
    return std::make_unique<HalletAcceptorAdapter>(std::move(acceptor));
}

AcceptorFactory hallet_acceptor() {
    return [](const Config& config, std::vector<UdpSocketFd> sockets) -> transport::Outcome<std::unique_ptr<Acceptor>> {
        auto acceptor = hallet_binding::HalletAcceptor::create(config, std::move(sockets));
        KESTRUNE_TRY(acceptor);
        // Success without an acceptor means there were no sockets. It is passed on as a null
        // pointer, not an error, and `run` takes it as listening being disabled.
        if (!*acceptor) return nullptr;
        return adapt(std::move(**acceptor));
    };
}

SplicerTask default_splicer_task(asio::any_io_executor blocking_pool) {
    // The lambda is no coroutine itself: it moves the arguments on and returns the splicer's
    // awaitable. `pool` stays in the closure, since the same function object is called for every
    // connection.
    return [pool = std::move(blocking_pool)](SplicerTaskArgs args) -> asio::awaitable<void> {
        return splicer::splicer_task(std::move(args.connecting), std::move(args.config), std::move(args.resolver),
                                     std::move(args.lifespan_watch), std::move(args.close_connection_bus),
                                     std::move(args.connection_tracker), std::move(args.span), pool);
    };
}

void handle_splicer_join(const Span& span, const Result<void>& joined) {
    if (joined) return;
    KLOG_WARN(span, "Splicer connection closed with join error: {}", joined.error().alternate());
}

// Works from the given configuration alone and touches no gateway state, so `create` and a reload
// can both use it, and a failed reload leaves the resolver in use as it was.
Result<std::shared_ptr<const common::resolver::Resolver>> Gateway<GatewayRunning>::build_resolver(
    const Config& config) {
    auto resolver = common::resolver::Resolver::create(config.resolver);
    if (!resolver) return std::unexpected(resolver.error().to_error().context("Cannot build the resolver"));
    return std::shared_ptr<const common::resolver::Resolver>(std::move(*resolver));
}

Result<Gateway<GatewayRunning>> Gateway<GatewayRunning>::create(std::shared_ptr<const Config> config,
                                                                common::signals::CtrlMessageStream ctrl_stream,
                                                                common::bus::NamedBus<std::string> close_connection_bus,
                                                                Span span, GatewayOptions options,
                                                                asio::any_io_executor tasks_on) {
    // The steps that can fail come first, so an error returns before any running state exists.
    auto resolver = build_resolver(*config);
    KESTRUNE_TRY(resolver);
    auto throttler = common::throttler::ThrottlerBuilder::build(
        common::throttler::quic_throttler_config(config->gateway));
    KESTRUNE_TRY(throttler);
    // The two experimental switches are given to the tracker here; a reload hands it the throttler
    // settings only.
    auto tracker = std::make_shared<common::connection_tracker::ConnectionTracker>(
        std::move(*throttler), config->experimentals.enable_ip_heavy_hitters,
        config->experimentals.throttle_after_connect, ProtocolType::Quic);
    // `config` is moved here, so everything derived from it has to be computed above. `span` is
    // still copied for the control watch and moved only in the return.
    GatewayRunning state{
        .config = std::move(config),
        .ctrl_stream = common::signals::ControlWatch(std::move(ctrl_stream), span),
        .connection_tracker = std::move(tracker),
        .resolver = std::move(*resolver),
        .lifeguard = common::lifeguard::LifeSpanGuard(),
        .close_connection_bus = std::move(close_connection_bus),
        .connection_counter = 0,
    };
    // Reads the clock from `options` before the return moves them, so the registry's time and the
    // drain's come from the same source.
    SplicerTasks tasks(std::move(tasks_on), options.clock);
    return Gateway(std::move(state), std::move(tasks), std::move(span), std::move(options));
}

// Takes the gateway by value, so the coroutine's frame owns it for the whole run. Every outcome, a
// failed acceptor included, passes through the same release and cleanup before the result is
// returned.
asio::awaitable<Result<void>> Gateway<GatewayRunning>::run(Gateway gateway, std::vector<UdpSocketFd> sockets) {
    Result<void> result;
    {
        auto acceptor = gateway.options_.make_acceptor(*gateway.state_.config, std::move(sockets));
        if (!acceptor) {
            result = std::unexpected(acceptor.error().to_error());
        } else if (!*acceptor) {
            // `result` keeps its initial success here.
            KLOG_INFO(gateway.span_, "QUIC listening is disabled");
        } else {
            result = co_await gateway.accept_and_splice(**acceptor);
        }
        // The acceptor goes here, with its endpoints and the attempts still waiting there.
    }
    // Then the running state: the lifeguard's release ends every relay at once.
    { const GatewayRunning released = std::move(gateway.state_); }
    // Only the registry, the span and the result go on. `stopped` is a named local because it must
    // live until the awaited cleanup has finished.
    Gateway<GatewayCleanup> stopped(GatewayCleanup{std::move(result)}, std::move(gateway.tasks_), gateway.span_);
    co_return co_await std::move(stopped).cleanup();
}

Result<void> Gateway<GatewayRunning>::log_listen_endpoints(const Acceptor& acceptor) const {
    auto addresses = acceptor.local_addresses();
    if (!addresses) return std::unexpected(addresses.error().to_error());
    const std::size_t total = addresses->size();
    for (std::size_t i = 0; i < total; ++i) {
        KLOG_INFO(span_, "Listening on '{}' ({}/{})", address_text((*addresses)[i]), i + 1, total);
    }
    return {};
}

// Runs on the loop without suspending, so the counter needs no lock while attempts are numbered.
void Gateway<GatewayRunning>::handle_new_incoming_connection(HalletConnecting connecting) {
    // Incremented before use: the first connection gets id 1, and 0 is not given out by this loop.
    const std::uint64_t id = ++state_.connection_counter;
    const common::metrics::Label labels[] = {common::metrics::protocol_label(ProtocolType::Quic)};
    common::metrics::increment_counter(common::metrics::Metric::NetworkConnectionRequestCount, labels);
    // Read now, because `connecting` is moved into the task's arguments below.
    const std::string remote = address_text(connecting.remote_address());
    KLOG_INFO(span_, "New incoming connection from {} | Splicer Connection ID: {}", remote, id);
    auto span = Span::create(Level::Info, kLogTarget, "Splicer Connection",
                             {{"id", id},
                              {"session_id", std::nullopt},
                              {"client_address", std::string_view(remote)},
                              {"tags", std::nullopt},
                              {"region", std::nullopt},
                              {"forwarded_address", std::nullopt}},
                             span_);
    // The configuration and resolver are shared pointers taken at this moment, so a later reload
    // replaces the gateway's pointers while this task keeps its own. The bus and the tracker are
    // the ones all connections share. The lifeguard must still be held, which is so until `run`
    // releases the state.
    SplicerTaskArgs args{
        .connecting = std::move(connecting),
        .config = state_.config,
        .resolver = state_.resolver,
        .lifespan_watch = state_.lifeguard->watch(),
        .close_connection_bus = state_.close_connection_bus,
        .connection_tracker = state_.connection_tracker,
        .span = std::move(span),
    };
    // The task's outcome is not kept here; the loop, the drain or the cleanup gets it from the
    // registry later.
    auto task = options_.splicer_task(std::move(args));
    (void)tasks_.spawn_task(std::move(task));
}

void Gateway<GatewayRunning>::handle_config_reload(std::shared_ptr<const Config> config, Acceptor& acceptor) {
    KLOG_INFO(span_, "New configuration reload");
    // Does everything that can fail before the gateway's state is changed. The resolver is built
    // first because it has no effect until stored; the acceptor comes last because its success is
    // already visible to new attempts. Swapped, a resolver failure would leave new endpoints'
    // settings beside the old configuration.
    const auto applied = [&]() -> Result<std::shared_ptr<const common::resolver::Resolver>> {
        auto resolver = build_resolver(*config);
        KESTRUNE_TRY(resolver);
        auto installed = acceptor.reload_config(*config);
        if (!installed) return std::unexpected(installed.error().to_error());
        return std::move(*resolver);
    }();
    if (!applied) {
        KLOG_ERROR(span_, "Cannot reload config (new config not applied): {}", applied.error().debug());
        return;
    }
    // From here nothing reports failure. The tracker reads `config` before the pointer is moved
    // into the state.
    state_.connection_tracker->reload_config(common::throttler::quic_throttler_config(config->gateway));
    state_.resolver = *applied;
    state_.config = std::move(config);
}

// Each turn either handles one stored outcome or waits for the next event. A new wait starts only
// when both `accepted` and `joined` are empty, so a stored outcome is never overwritten.
asio::awaitable<Result<void>> Gateway<GatewayRunning>::accept_and_splice(Acceptor& acceptor) {
    KESTRUNE_CO_TRY(log_listen_endpoints(acceptor));
    // What an accept or a task wait got as it lost its race (both were ready at once): kept
    // for the next turn, so that no attempt and no task outcome is lost.
    std::optional<transport::Outcome<HalletConnecting>> accepted;
    std::optional<Result<void>> joined;
    // Both lambdas are named locals: a coroutine lambda reaches its captures through the closure,
    // which must outlive the coroutine.
    const auto accept = [&]() -> asio::awaitable<void> {
        auto attempt = co_await acceptor.accept();
        accepted.emplace(std::move(attempt));
    };
    const auto join = [&]() -> asio::awaitable<void> {
        auto outcome = co_await tasks_.select_task();
        joined.emplace(std::move(outcome));
    };
    auto& ctrl = state_.ctrl_stream;
    for (;;) {
        if (accepted) {
            auto attempt = std::move(*std::exchange(accepted, std::nullopt));
            if (!attempt) {
                // A failed accept ends the loop without the graceful drain; tasks still running
                // get only the cleanup's time.
                co_return std::unexpected(
                    attempt.error().to_error().context("Cannot accept a new incoming connection"));
            }
            handle_new_incoming_connection(std::move(*attempt));
            continue;
        }
        if (joined) {
            handle_splicer_join(span_, *std::exchange(joined, std::nullopt));
            continue;
        }
        std::optional<CtrlMessage> message;
        // With no task there is nothing to join, so the accept alone is raced against the control
        // messages. The check is made anew each turn, as the previous one may have started or
        // reaped a task.
        if (tasks_.is_empty()) {
            auto event = co_await common::signals::next_event(ctrl, accept());
            if (event.index() == 0) message = std::move(std::get<0>(event));
        } else {
            // Accept and join share the second place of the outer race. Which of them finished is
            // not read from the event but from the optional it filled.
            auto event = co_await common::signals::next_event(ctrl, common::sync::race(accept(), join()));
            if (event.index() == 0) message = std::move(std::get<0>(event));
        }
        // No message means an accept or a join ended the wait; the next turn finds its outcome at
        // the top. If a reload came together with an attempt, the reload is applied first and the
        // attempt then starts under the configuration in force.
        if (!message) continue;
        if (auto* reload = std::get_if<common::signals::ConfigReload>(&*message)) {
            handle_config_reload(std::move(reload->config), acceptor);
            continue;
        }
        // Whatever is not a reload is taken as a shutdown.
        KLOG_INFO(span_, "Received a shutdown control message");
        co_await graceful_shutdown();
        co_return Result<void>{};
    }
}

asio::awaitable<void> Gateway<GatewayRunning>::graceful_shutdown() {
    // Comes from the configuration last applied, so a reload can change the drain's length up to
    // the shutdown.
    const auto timeout = state_.config->gateway.graceful_shutdown_timeout;
    if (tasks_.is_empty()) co_return;
    KLOG_INFO(span_, "Waiting for '{}' connections (timeout: {} seconds)...", tasks_.len(), timeout.count());
    // One deadline is fixed for all tasks, so a finishing task does not extend the wait: with 30 s
    // allowed and a task ending after 10 s, the next sleep is at most 20 s.
    const auto deadline = common::config::deadline_after(options_.clock.now(), common::config::to_steady(timeout));
    std::optional<Result<void>> joined;
    const auto join = [&]() -> asio::awaitable<void> {
        auto outcome = co_await tasks_.select_task();
        joined.emplace(std::move(outcome));
    };
    while (!tasks_.is_empty()) {
        const auto now = options_.clock.now();
        if (now >= deadline) {
            KLOG_INFO(span_, "Timeout expired");
            KLOG_INFO(span_, "Forcing closing {} connections...", tasks_.len());
            // Nothing is closed at this point. The remaining tasks stay in the registry, and `run`
            // ends them by releasing the lifeguard and then joining.
            co_return;
        }
        (void)co_await common::sync::race(join(), common::sync::sleep(options_.clock, deadline - now));
        // Empty when the sleep won; the next turn then sees the deadline reached. A stored outcome
        // is handled in the same turn, before another join could replace it.
        if (joined) handle_splicer_join(span_, *std::exchange(joined, std::nullopt));
    }
}

// Callable on an expiring gateway only, since it gives the stored result away. Failed joins are
// logged and do not alter that result.
asio::awaitable<Result<void>> Gateway<GatewayCleanup>::cleanup() && {
    if (!tasks_.is_empty()) {
        for (const auto& joined : co_await tasks_.join_all_tasks_timeout(kCleanupBudget)) {
            handle_splicer_join(span_, joined);
        }
    }
    co_return std::move(state_.result);
}

asio::awaitable<Result<void>> serve(std::vector<UdpSocketFd> sockets, std::shared_ptr<const Config> config,
                                    common::signals::CtrlMessageStream ctrl,
                                    common::bus::NamedBus<std::string> close_bus, Span span, GatewayOptions options) {
    // Connections run on the whole pool, not on the strand the services share.
    auto executor = co_await asio::this_coro::executor;
    // The target is null unless the executor holds exactly this strand type, and then it is used
    // as it is. The inner executor is returned by value, so overwriting the variable that holds
    // the strand is fine.
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
        executor = strand->get_inner_executor();
    }
    auto gateway = Gateway<GatewayRunning>::create(std::move(config), std::move(ctrl), std::move(close_bus),
                                                   std::move(span), std::move(options), std::move(executor));
    KESTRUNE_CO_TRY(gateway);
    co_return co_await Gateway<GatewayRunning>::run(std::move(*gateway), std::move(sockets));
}

// An ordinary function, not a coroutine: it fills in the options, leaving the acceptor and clock
// at their defaults, and returns the other overload's awaitable. The arguments are moved into that
// call, so nothing refers to this frame afterwards.
asio::awaitable<Result<void>> serve(std::vector<UdpSocketFd> sockets, std::shared_ptr<const Config> config,
                                    common::signals::CtrlMessageStream ctrl,
                                    common::bus::NamedBus<std::string> close_bus, Span span,
                                    asio::any_io_executor blocking_pool) {
    GatewayOptions options;
    options.splicer_task = default_splicer_task(std::move(blocking_pool));
    return serve(std::move(sockets), std::move(config), std::move(ctrl), std::move(close_bus), std::move(span),
                 std::move(options));
}

}  // namespace kestrune::quic::listener

#pragma once

// The QUIC listener service. Its sockets become one acceptor; one loop takes each accepted
// attempt, numbers it and starts its connection task, reaps finished tasks, applies
// reloads and, after `Shutdown`, drains: no accept any more, a wait of
// `graceful-shutdown-timeout` for the connections, then the lifeguard's release (every
// relay ends its connection) and a join of what is left within kCleanupBudget, the rest
// aborted. The loop never waits for a connection: each runs in its own task.
//
// The gateway's state is a type parameter: `Gateway<GatewayRunning>` accepts, reloads and
// drains; `Gateway<GatewayCleanup>` exists once the loop has ended and only joins.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/admission/connection_tracker/connection_tracker.hpp"
#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/lifecycle/bus/bus.hpp"
#include "common/lifecycle/lifeguard/lifeguard.hpp"
#include "common/lifecycle/signals/ctrl_message.hpp"
#include "common/lifecycle/signals/next_event.hpp"
#include "common/lifecycle/task_registry/task_registry.hpp"
#include "common/logging/log.hpp"
#include "common/resolver/resolver.hpp"
#include "common/sync/clock.hpp"
#include "quic/hallet_binding/acceptor.hpp"
#include "quic/transport/interfaces.hpp"

namespace kestrune::quic::listener {

using hallet_binding::HalletConnecting;
using hallet_binding::UdpSocketFd;

// What one connection's task is handed: the attempt, the configuration and resolver in
// force when it was accepted, its watch on the service's lifeguard, the shared bus and
// tracker, and its span "Splicer Connection" (id and client_address set).
struct SplicerTaskArgs {
    HalletConnecting connecting;
    std::shared_ptr<const common::config::Config> config;
    std::shared_ptr<const common::resolver::Resolver> resolver;
    common::lifeguard::LifeSpanWatch lifespan_watch;
    common::bus::NamedBus<std::string> close_connection_bus;
    std::shared_ptr<common::connection_tracker::ConnectionTracker> connection_tracker;
    common::logging::Span span;
};

// The life of one accepted connection; it reports its own outcome and gives nothing.
using SplicerTask = std::function<boost::asio::awaitable<void>(SplicerTaskArgs)>;

// The running program's connection task; its host-name lookups run on `blocking_pool`.
SplicerTask default_splicer_task(boost::asio::any_io_executor blocking_pool);

// What the loop needs of the acceptor: the running program's is the QUIC layer's
// HalletAcceptor (hallet_acceptor below).
class Acceptor {
public:
    virtual ~Acceptor() = default;
    // The next accepted attempt of any endpoint. Safe to abandon before it completes.
    virtual boost::asio::awaitable<transport::Outcome<HalletConnecting>> accept() = 0;
    // The endpoints' local addresses, in the order of the sockets.
    [[nodiscard]] virtual transport::Outcome<std::vector<boost::asio::ip::udp::endpoint>> local_addresses() const = 0;
    // The new server configuration for attempts that arrive from now on; on failure
    // every endpoint keeps the one it had.
    virtual transport::Outcome<void> reload_config(const common::config::Config& config) = 0;
};

// Builds the acceptor over the bound sockets (which it then owns); none when there are
// no sockets (the server configuration is still built and checked).
using AcceptorFactory = std::function<transport::Outcome<std::unique_ptr<Acceptor>>(const common::config::Config&,
                                                                                    std::vector<UdpSocketFd>)>;

// The QUIC layer's acceptor behind the loop's interface.
std::unique_ptr<Acceptor> adapt(hallet_binding::HalletAcceptor acceptor);

AcceptorFactory hallet_acceptor();

// Where the gateway takes its acceptor, its connection tasks and its time. The defaults
// are the running program's; tests put fakes and a manual clock here.
struct GatewayOptions {
    AcceptorFactory make_acceptor = hallet_acceptor();
    // Required; the running program's is default_splicer_task (what `serve` without options uses).
    SplicerTask splicer_task;
    // The drain timer and the cleanup's budget.
    common::sync::Clock clock{};
};

// How long the cleanup waits for the connection tasks left after the drain, together.
inline constexpr std::chrono::seconds kCleanupBudget{5};

// The running state; released as a whole when the loop has ended, which drops the
// lifeguard and so tells every connection to stop.
struct GatewayRunning {
    std::shared_ptr<const common::config::Config> config;
    common::signals::ControlWatch ctrl_stream;
    std::shared_ptr<common::connection_tracker::ConnectionTracker> connection_tracker;
    std::shared_ptr<const common::resolver::Resolver> resolver;
    std::optional<common::lifeguard::LifeSpanGuard> lifeguard;
    common::bus::NamedBus<std::string> close_connection_bus;
    // Accepted attempts so far: the next connection's id is one more. Never reset.
    std::uint64_t connection_counter = 0;
};

// What is left once the loop has ended: how it ended.
struct GatewayCleanup {
    common::errors::Result<void> result;
};

template <class State>
class Gateway;

using SplicerTasks = common::task_registry::TaskRegistry<void>;

// A finished connection task's outcome: an error (a task that threw, was cancelled or
// aborted) is one WARN line; a success says nothing, for the task logged its own end.
void handle_splicer_join(const common::logging::Span& span, const common::errors::Result<void>& joined);

template <>
class Gateway<GatewayRunning> {
public:
    // The resolver, the tracker with its throttler and a new lifeguard; nothing logged.
    // The connection tasks run on strands of `tasks_on`.
    static common::errors::Result<Gateway> create(std::shared_ptr<const common::config::Config> config,
                                                  common::signals::CtrlMessageStream ctrl_stream,
                                                  common::bus::NamedBus<std::string> close_connection_bus,
                                                  common::logging::Span span, GatewayOptions options,
                                                  boost::asio::any_io_executor tasks_on);

    // The acceptor, the loop, the release of the acceptor and of the running state, then
    // the cleanup. Without sockets: "QUIC listening is disabled" and success.
    static boost::asio::awaitable<common::errors::Result<void>> run(Gateway gateway, std::vector<UdpSocketFd> sockets);

    // Until the drain is over (success), or an accept or a listen address fails.
    boost::asio::awaitable<common::errors::Result<void>> accept_and_splice(Acceptor& acceptor);

    // Numbers the attempt, counts and logs it and starts its task; never fails or waits.
    void handle_new_incoming_connection(HalletConnecting connecting);

    // "Listening on '{}' ({}/{})" per endpoint; nothing when an address cannot be read.
    [[nodiscard]] common::errors::Result<void> log_listen_endpoints(const Acceptor& acceptor) const;

    // A new resolver, the new server configuration on every endpoint, the tracker's new
    // throttling settings; when either of the first two fails nothing changes.
    void handle_config_reload(std::shared_ptr<const common::config::Config> config, Acceptor& acceptor);

    [[nodiscard]] static common::errors::Result<std::shared_ptr<const common::resolver::Resolver>> build_resolver(
        const common::config::Config& config);

    // Waits up to `graceful-shutdown-timeout` for the connection tasks, reaping them;
    // control messages are not read any more.
    boost::asio::awaitable<void> graceful_shutdown();

    [[nodiscard]] std::size_t tasks() const { return tasks_.len(); }

    Gateway(Gateway&&) noexcept = default;
    Gateway& operator=(Gateway&&) noexcept = default;
    ~Gateway() = default;

private:
    Gateway(GatewayRunning state, SplicerTasks tasks, common::logging::Span span, GatewayOptions options)
        : tasks_(std::move(tasks)), state_(std::move(state)), span_(std::move(span)), options_(std::move(options)) {}

    // Declared first so that it goes last: when the service is dropped where it stands the
    // running state (and its lifeguard) goes first, then the registry warns of the tasks
    // it leaves running.
    SplicerTasks tasks_;
    GatewayRunning state_;
    common::logging::Span span_;
    GatewayOptions options_;
};

template <>
class Gateway<GatewayCleanup> {
public:
    Gateway(GatewayCleanup state, SplicerTasks tasks, common::logging::Span span)
        : tasks_(std::move(tasks)), state_(std::move(state)), span_(std::move(span)) {}

    // Joins the remaining tasks within kCleanupBudget (the rest aborted), logs each
    // failed one and gives the loop's result.
    boost::asio::awaitable<common::errors::Result<void>> cleanup() &&;

private:
    SplicerTasks tasks_;
    GatewayCleanup state_;
    common::logging::Span span_;
};

// The QUIC gateway service's body: builds the gateway and runs it until its drain after
// `Shutdown` is over, or until it fails. "Ended" is the caller's to log. The connections'
// host-name lookups run on `blocking_pool`.
boost::asio::awaitable<common::errors::Result<void>> serve(std::vector<UdpSocketFd> sockets,
                                                           std::shared_ptr<const common::config::Config> config,
                                                           common::signals::CtrlMessageStream ctrl,
                                                           common::bus::NamedBus<std::string> close_bus,
                                                           common::logging::Span span,
                                                           boost::asio::any_io_executor blocking_pool);

// The same with the acceptor, the connection tasks and the time given.
boost::asio::awaitable<common::errors::Result<void>> serve(std::vector<UdpSocketFd> sockets,
                                                           std::shared_ptr<const common::config::Config> config,
                                                           common::signals::CtrlMessageStream ctrl,
                                                           common::bus::NamedBus<std::string> close_bus,
                                                           common::logging::Span span, GatewayOptions options);

}  // namespace kestrune::quic::listener

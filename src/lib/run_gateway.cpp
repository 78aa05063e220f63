/*
 * Takes the gateway from a parsed configuration to the end of its run, one step after another, and
 * stops at the first step that fails. `run_after_config` owns a `StartupState` and awaits
 * `run_steps`, which records in it whatever must be undone later. Because the state lives in the
 * outer coroutine, its destructor runs after the locals of `run_steps` are gone, on success and
 * failure alike. `exit_status` then turns the result into a process status, and the two signal
 * functions keep SIGHUP and SIGPIPE from ending the process by default.
 */
#include "lib/run_gateway.hpp"

#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "common/lifecycle/signals/handlers.hpp"
#include "common/lifecycle/signals/signals.hpp"
#include "common/logging/log.hpp"
#include "common/tls/system_root_tls_certificates.hpp"
#include "lib/gateway.hpp"

namespace kestrune::lib {

namespace asio = boost::asio;
using common::config::Config;
using common::errors::Error;
using common::errors::Result;

namespace {

// An absent setting stays absent, which disables the statistics; a setting of zero stays a present
// value.
metric_lists::StatsPeriod period(const std::optional<common::config::Seconds>& seconds) {
    if (!seconds) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(common::config::to_steady(*seconds));
}

// What start-up made, released in reverse order whatever the outcome.
struct StartupState {
    std::shared_ptr<void> metrics_guard;
    std::function<void()> flush_logs;

    // The order matters: the log flush comes last so that lines written while the exporter stops
    // are still drained. Both members may be empty when start-up failed early, and are then
    // skipped.
    ~StartupState() {
        metrics_guard.reset();  // stops and joins the exporter
        common::logging::set_root_span({});
        ignore_sighup();
        if (flush_logs) flush_logs();
    }
};

asio::awaitable<Result<void>> run_steps(std::shared_ptr<const Config> config, std::string config_path,
                                        StartupHooks hooks, asio::any_io_executor executor,
                                        asio::any_io_executor blocking_pool, StartupState& state) {
    // Logs.
    auto update_filter = hooks.init_logging(config->log);
    KESTRUNE_CO_TRY_CONTEXT(update_filter, "Error in logs initialization");
    // Set only once the logs are open, so a failed log set-up leaves nothing to flush.
    state.flush_logs = hooks.flush_logs;

    // Start-up lines; the root span is entered only for the run.
    auto root_span = setup_log_span(config->log.root_tags);
    log_banner();
    log_system_info(hooks.system_info_files);
    log_config_hints(*config);

    // Self-signed certificate.
    auto environment = hooks.self_signed_environment;
    // Given a copy of the environment, since the reload services below need the one in `hooks`
    // again.
    auto certificate = co_await common::self_signed::generate_self_cert_if_needed(
        config->gateway, blocking_pool, std::move(environment), common::logging::Span());
    KESTRUNE_CO_TRY_CONTEXT(certificate, "Error in self-signed certificate renewal");

    // Metrics.
    const auto plan = metric_lists::build_metric_plan(metric_switches(*config));
    if (hooks.init_metrics) {
        // Stored in `state` at once, so that a failure in any later step still releases the guard.
        KESTRUNE_CO_TRY_ASSIGN(state.metrics_guard, hooks.init_metrics(*config, plan));
    }

    // Signal manager.
    common::signals::handlers::ReloadServices reload{
        .read_config = hooks.read_config,
        .update_log_filter = *update_filter,
        .reload_system_roots = hooks.reload_system_roots,
        .self_signed_environment = hooks.self_signed_environment,
    };
    auto reload_handler = std::make_unique<common::signals::handlers::ConfigReloadHandler>(
        std::move(config_path), std::move(reload), blocking_pool);
    // Each registration consumes the builder and gives the next one inside a result, which must be
    // checked before it is moved from.
    auto with_hup = common::signals::SignalsManagerBuilder(executor).register_handler(
        common::signals::SignalKind::SigHup, std::move(reload_handler));
    KESTRUNE_CO_TRY(with_hup);
    auto with_term = std::move(*with_hup).register_handler(
        common::signals::SignalKind::SigTerm, std::make_unique<common::signals::handlers::ShutdownHandler>());
    KESTRUNE_CO_TRY(with_term);
    auto manager = std::move(*with_term).build();

    // Root certificates and the gateway object.
    auto roots = hooks.init_system_roots ? hooks.init_system_roots()
                                         : common::tls_root_certs::SystemRootTlsCertificates::process().init();
    KESTRUNE_CO_TRY(roots);
    auto gateway = ORBELGateway::create(config, std::move(manager), executor, blocking_pool);
    KESTRUNE_CO_TRY(gateway);

    // The run, inside the root span.
    common::logging::set_root_span(root_span);
    // By now the root span is set, and `service_span` reads it when called, so a service span
    // created earlier would not have it as parent.
    co_return co_await ORBELGateway::run(std::move(*gateway));
}

}  // namespace

metric_lists::MetricSwitches metric_switches(const Config& config) {
    return metric_lists::MetricSwitches{
        .send_login_notifications = config.resolver.send_login_notifications,
        .enable_ip_heavy_hitters = config.experimentals.enable_ip_heavy_hitters,
        .gateway_quic_connections_stats_period = period(config.gateway.quic_connections_stats_period),
        .orbel_quic_connections_stats_period = period(config.orbel.quic_connections_stats_period),
        .gateway_tcp_connections_stats_period = period(config.gateway.tcp_connections_stats_period),
        .orbel_tcp_connections_stats_period = period(config.orbel.tcp_connections_stats_period),
        .enable_detailed_metrics = config.gateway.enable_detailed_metrics,
        .control_conduit_enabled = config.control_conduit.enabled,
        .include_tenant_dimension = config.metrics_reporter_statsd.include_tenant_dimension,
    };
}

asio::awaitable<Result<void>> run_after_config(std::shared_ptr<const Config> config, std::string config_path,
                                               StartupHooks hooks, asio::any_io_executor executor,
                                               asio::any_io_executor blocking_pool) {
    // Must outlive the awaited `run_steps`, which holds it by reference.
    StartupState state;
    co_return co_await run_steps(std::move(config), std::move(config_path), std::move(hooks), std::move(executor),
                                 std::move(blocking_pool), state);
}

// Writes the report by its length and not as a format string, so a percent sign in an error
// message is printed as it is.
int exit_status(const Result<void>& outcome) {
    if (outcome) return 0;
    const auto report = common::errors::format_report(outcome.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
}

namespace {
// Only a signal left to its default action is set to ignored: one the runtime still
// handles (the signal manager's registrations keep an ignored SIGHUP caught) must keep
// its handler, or the runtime's later registrations would never see it.
void ignore_unless_handled(int signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) return;
    // The flag is tested first because `sa_handler` is meaningful only without `SA_SIGINFO`. A
    // signal already ignored also returns here.
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}
}  // namespace

// Run again by `~StartupState`, when the signal manager may have given the signal back.
void ignore_sighup() { ignore_unless_handled(SIGHUP); }

void ignore_sigpipe() { ignore_unless_handled(SIGPIPE); }

}  // namespace kestrune::lib

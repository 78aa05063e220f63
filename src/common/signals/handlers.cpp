/*
 * Turns a delivered signal into the control message that is sent to the services. Shutdown is
 * answered at once. A reload passes through fixed steps: read the configuration on the blocking
 * pool, apply its log filter, check the self-signed certificate, then reload the system roots on
 * the pool. The first step that fails ends the chain with its error and yields no message, but
 * earlier steps are not undone: a new log filter stays in force when the root reload fails.
 */
#include "common/signals/handlers.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/tls_root_certs/system_root_tls_certificates.hpp"

namespace kestrune::common::signals::handlers {

namespace asio = boost::asio;
using errors::Error;
using errors::Result;

namespace {

// Runs a blocking job on the pool. A job that cannot complete gives the description
// of what stopped it as the error.
template <class T, class Job>
asio::awaitable<std::expected<T, std::string>> on_blocking_pool(asio::any_io_executor pool, Job job) {
    try {
        // The captured job lives in the closure, not in the coroutine frame, so the closure itself
        // is handed to co_spawn, which keeps it alive while the body runs.
        auto body = [job = std::move(job)]() -> asio::awaitable<T> { co_return job(); };
        co_return co_await asio::co_spawn(pool, std::move(body), asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

asio::awaitable<Result<CtrlMessage>> ShutdownHandler::handle(logging::Span) const { co_return CtrlMessage{Shutdown{}}; }

ConfigReloadHandler::ConfigReloadHandler(std::string config_path, ReloadServices services,
                                         asio::any_io_executor blocking_pool)
    : config_path_(std::move(config_path)), services_(std::move(services)), blocking_pool_(std::move(blocking_pool)) {}

asio::awaitable<Result<CtrlMessage>> ConfigReloadHandler::handle(logging::Span span) const {
    using ConfigResult = Result<std::shared_ptr<const config::Config>>;

    // The job owns copies of the reader and the path, so it refers to nothing in the handler while
    // it runs on the pool.
    auto read_job = [read = services_.read_config, path = config_path_] { return read(path); };
    auto read = co_await on_blocking_pool<ConfigResult>(blocking_pool_, std::move(read_job));
    if (!read) {
        // A lost read is reported as such, as at start-up; what stopped it is not part of
        // the chain.
        co_return std::unexpected(
            Error("background task failed")
                .context(fmt::format("Cannot read the configuration file '{}'", config_path_))
                .context(fmt::format("Error parsing the config file '{}'", errors::debug_quote(config_path_))));
    }
    // Two layers of result: the outer one, checked above, says whether the job completed; this
    // inner one is the reader's own error, passed on without added context.
    if (!*read) co_return std::unexpected(std::move(read->error()));
    std::shared_ptr<const config::Config> config = std::move(**read);

    if (services_.update_log_filter) {
        if (auto updated = services_.update_log_filter(config->log); !updated) {
            co_return std::unexpected(std::move(updated.error()).context("Error when updating log level"));
        }
    }

    auto environment = services_.self_signed_environment;
    auto checked = co_await self_signed::generate_self_cert_if_needed(config->gateway, blocking_pool_, std::move(environment), span);
    if (!checked) co_return std::unexpected(std::move(checked.error()).context("Error in self-signed certificate renewal"));

    // A supplied reload function replaces the reload of the process-wide certificates.
    auto reload_job = [reload = services_.reload_system_roots]() -> Result<void> {
        if (reload) return reload();
        return tls_root_certs::SystemRootTlsCertificates::process().reload_certs();
    };
    auto reloaded = co_await on_blocking_pool<Result<void>>(blocking_pool_, std::move(reload_job));
    if (!reloaded) co_return std::unexpected(Error(reloaded.error()).context("Error in system root certificates"));
    if (!*reloaded) co_return std::unexpected(std::move(reloaded->error()));

    co_return CtrlMessage{ConfigReload{std::move(config)}};
}

}  // namespace kestrune::common::signals::handlers

#include "common/lifecycle/signals/handlers.hpp"

#include <cstddef>
#include <utility>

#include <malloc.h>

#include <fmt/format.h>

#include "common/sync/blocking_pool.hpp"
#include "common/tls/system_root_tls_certificates.hpp"

// The control entry of jemalloc, the release build's allocator; null when the program
// runs on another one (the sanitizer and test builds).
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_length, void* new_value,
                       std::size_t new_length) __attribute__((weak));

namespace kestrune::common::signals::handlers {

namespace asio = boost::asio;
using errors::Error;
using errors::Result;

namespace {

// Hands the pages that a reload freed back to the system. A reload parses the whole
// file on whichever blocking-pool thread is free, and the allocator keeps freed pages
// in the arena that served them: without this, resident memory would settle at the
// largest parse each arena ever saw, and grow with every reload that happens to use
// another arena. Blocking (it walks every arena), so it runs on the blocking pool.
// Under a sanitizer the allocator is the sanitizer's own, and nothing is done.
void release_free_memory() {
    if (mallctl != nullptr) {
        // "arena.<MALLCTL_ARENAS_ALL>.purge": every arena's unused dirty pages at once.
        (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
        return;
    }
#if !defined(__SANITIZE_ADDRESS__)
    (void)::malloc_trim(0);
#endif
}

}  // namespace

asio::awaitable<Result<CtrlMessage>> ShutdownHandler::handle(logging::Span) const { co_return CtrlMessage{Shutdown{}}; }

ConfigReloadHandler::ConfigReloadHandler(std::string config_path, ReloadServices services,
                                         asio::any_io_executor blocking_pool)
    : config_path_(std::move(config_path)), services_(std::move(services)), blocking_pool_(std::move(blocking_pool)) {}

asio::awaitable<Result<CtrlMessage>> ConfigReloadHandler::handle(logging::Span span) const {
    auto outcome = co_await read_and_apply(span);
    // A refused file was parsed too: its memory goes back as well.
    auto release_job = [] {
        release_free_memory();
        return true;
    };
    (void)co_await sync::run_blocking(blocking_pool_, std::move(release_job));
    co_return outcome;
}

asio::awaitable<Result<CtrlMessage>> ConfigReloadHandler::read_and_apply(logging::Span span) const {
    auto read_job = [read = services_.read_config, path = config_path_] { return read(path); };
    auto read = co_await sync::run_blocking(blocking_pool_, std::move(read_job));
    if (!read) {
        // A lost read is reported as such, as at start-up; what stopped it is not part of
        // the chain.
        co_return std::unexpected(
            Error("background task failed")
                .context(fmt::format("Cannot read the configuration file '{}'", config_path_))
                .context(fmt::format("Error parsing the config file '{}'", errors::debug_quote(config_path_))));
    }
    KESTRUNE_CO_TRY(*read);
    std::shared_ptr<const config::Config> config = std::move(**read);

    if (services_.update_log_filter) {
        KESTRUNE_CO_TRY_CONTEXT(services_.update_log_filter(config->log), "Error when updating log level");
    }

    auto environment = services_.self_signed_environment;
    auto checked = co_await self_signed::generate_self_cert_if_needed(config->gateway, blocking_pool_,
                                                                      std::move(environment), span);
    KESTRUNE_CO_TRY_CONTEXT(checked, "Error in self-signed certificate renewal");

    auto reload_job = [reload = services_.reload_system_roots]() -> Result<void> {
        if (reload) return reload();
        return tls_root_certs::SystemRootTlsCertificates::process().reload_certs();
    };
    auto reloaded = co_await sync::run_blocking(blocking_pool_, std::move(reload_job));
    KESTRUNE_CO_TRY_CONTEXT(reloaded, "Error in system root certificates");
    KESTRUNE_CO_TRY(*reloaded);

    co_return CtrlMessage{ConfigReload{std::move(config)}};
}

}  // namespace kestrune::common::signals::handlers

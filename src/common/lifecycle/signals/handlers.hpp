#pragma once

// What the signal task runs for each delivered signal: SIGHUP re-reads the
// configuration and applies its process-wide parts before the services get it;
// SIGTERM asks every service to drain.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/lifecycle/signals/ctrl_message.hpp"
#include "common/logging/log.hpp"
#include "common/tls/self_signed/self_signed.hpp"

namespace kestrune::common::signals::handlers {

using signals::ConfigReload;
using signals::CtrlMessage;
using signals::Shutdown;

// One signal's handler. Handlers run one at a time inside the signal task; a failure
// is logged by the task and nothing is broadcast.
class SignalHandler {
public:
    virtual ~SignalHandler() = default;
    // `span` is the signal task's: the handler's own lines go under it.
    virtual boost::asio::awaitable<errors::Result<CtrlMessage>> handle(logging::Span span) const = 0;
};

class ShutdownHandler final : public SignalHandler {
public:
    boost::asio::awaitable<errors::Result<CtrlMessage>> handle(logging::Span span) const override;
};

// What a reload needs of the configuration reader, the logs and the trust store.
struct ReloadServices {
    // Reads and validates the configuration file; blocking, so it runs on the blocking
    // pool. Its error is the whole chain an operator sees, starting with
    // "Error parsing the config file '{}'" (the same chain as at start-up).
    std::function<errors::Result<std::shared_ptr<const config::Config>>(const std::string& path)> read_config;
    // Rebuilds the text log's level filter from the new log section and installs it.
    std::function<errors::Result<void>(const config::LogConfig& log)> update_log_filter;
    // Loads the system trust store again; blocking. Empty: the process-wide store.
    std::function<errors::Result<void>()> reload_system_roots;
    // Host name and clock of the self-signed check.
    self_signed::Environment self_signed_environment = self_signed::Environment::system();
};

class ConfigReloadHandler final : public SignalHandler {
public:
    // `config_path` exactly as the command line gave it; a relative path is resolved
    // against the working directory at each reload.
    ConfigReloadHandler(std::string config_path, ReloadServices services, boost::asio::any_io_executor blocking_pool);

    // Reads and validates the file, installs the new log filter, re-checks the
    // self-signed certificate and reloads the system roots, in that order, stopping at
    // the first failure; then gives the new configuration to broadcast. Whatever the
    // outcome, the memory the reload freed is then handed back to the system.
    boost::asio::awaitable<errors::Result<CtrlMessage>> handle(logging::Span span) const override;

private:
    boost::asio::awaitable<errors::Result<CtrlMessage>> read_and_apply(logging::Span span) const;

    std::string config_path_;
    ReloadServices services_;
    boost::asio::any_io_executor blocking_pool_;
};

}  // namespace kestrune::common::signals::handlers
